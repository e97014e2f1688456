#include "error_monitoring/redaction.hpp"

#include <algorithm>
#include <array>

#include "util/hex.hpp"
#include "util/socket_address.hpp"
#include "util/text_trim.hpp"
#include "util/utf8.hpp"

namespace tolv::error_monitoring {
namespace {

constexpr std::string_view kTokenMarker = "[redacted-token]";
constexpr std::string_view kUrlMarker = "[redacted-url]";
constexpr std::string_view kPathMarker = "[redacted-path]";
constexpr std::string_view kIpMarker = "[redacted-ip]";
constexpr std::string_view kEmailMarker = "[redacted-email]";

// A key's name is sensitive when it ends with one of these, whatever comes before
// ("PGPASSWORD", "AWS_SECRET_ACCESS_KEY", "X-Api-Token", "refreshToken").
constexpr std::array<std::string_view, 6> kSensitiveKeys = {"authorization", "password", "passwd",
                                                            "secret",        "token",    "key"};
constexpr std::array<std::string_view, 4> kUrlSchemes = {"http://", "https://", "ws://", "wss://"};
constexpr std::array<std::string_view, 2> kAuthSchemes = {"bearer", "basic"};
// Shorter words after "Bearer" or "Basic" are ordinary prose ("basic setup").
constexpr std::size_t kMinCredentialBytes = 8;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_word_char(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; }
bool is_identifier_char(char c) { return is_word_char(c) || c == '-'; }
// Characters of bearer tokens, base64 and base64url credentials.
bool is_credential_char(char c) {
  return is_word_char(c) || c == '-' || c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}
char ascii_lower(char c) { return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_case(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[at + i]) != prefix[i]) return false;
  }
  return true;
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && starts_with_ignoring_case(text, text.size() - suffix.size(), suffix);
}

// One character at `at`: a byte that starts no well-formed sequence counts as one.
util::Utf8Sequence char_at(std::string_view text, std::size_t at) {
  const util::Utf8Sequence s = util::decode_utf8_at(text, at);
  if (s.length == 0) return {util::kReplacementCharacter, 1};
  return s;
}

bool white_space_at(std::string_view text, std::size_t at) {
  const util::Utf8Sequence s = util::decode_utf8_at(text, at);
  return s.length != 0 && util::is_white_space(s.code_point);
}

std::size_t skip_white_space(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    const util::Utf8Sequence s = util::decode_utf8_at(text, at);
    if (s.length == 0 || !util::is_white_space(s.code_point)) break;
    at += s.length;
  }
  return at;
}

// The end of the run starting at `at` that stops before white space (when
// `white_space_ends`) or before one of `stops`.
std::size_t run_end(std::string_view text, std::size_t at, std::string_view stops, bool white_space_ends) {
  while (at < text.size()) {
    if (stops.find(text[at]) != std::string_view::npos) break;
    if (white_space_ends && white_space_at(text, at)) break;
    at += char_at(text, at).length;
  }
  return at;
}

// The end of a value starting at `at`. Keys glued into one run of text each ask for the
// run's end: the last one found is kept, so that asking costs nothing the second time.
class ValueEnds {
 public:
  explicit ValueEnds(std::string_view text) : text_(text) {}

  std::size_t at(std::size_t at) {
    if (at < text_.size() && (text_[at] == '"' || text_[at] == '\'')) {
      const std::size_t close = text_.find(text_[at], at + 1);
      return close == std::string_view::npos ? text_.size() : close + 1;
    }
    // No terminator lies in [run_from_, run_end_).
    if (at < run_from_ || at > run_end_) {
      run_from_ = at;
      run_end_ = run_end(text_, at, ",;", true);
    }
    return run_end_;
  }

 private:
  std::string_view text_;
  std::size_t run_from_ = std::string_view::npos;
  std::size_t run_end_ = 0;
};

// The byte a percent escape ending at `end` stands for, or -1.
int escaped_byte_before(std::string_view text, std::size_t end) {
  return end < 3 ? -1 : util::percent_escaped_byte(text, end - 3);
}

// The character before `at` as a byte, read through a percent escape ("%3D" is "="); -1 at
// the start.
int byte_before(std::string_view text, std::size_t at) {
  if (at == 0) return -1;
  const int escaped = escaped_byte_before(text, at);
  return escaped >= 0 ? escaped : static_cast<unsigned char>(text[at - 1]);
}

// Where a key's name or a scheme word may start: not inside an identifier.
bool identifier_starts_at(std::string_view text, std::size_t at) {
  const int before = byte_before(text, at);
  return before < 0 || !is_identifier_char(static_cast<char>(before));
}

// A scheme word inside a credential: any character but a letter, a digit or "_" may stand
// glued before it ("k'Bearer", "(Bearer", "x-Bearer", "%3DBearer").
bool is_auth_scheme_at(std::string_view text, std::size_t at, std::string_view scheme) {
  const int before = byte_before(text, at);
  return (before < 0 || !is_word_char(static_cast<char>(before))) && starts_with_ignoring_case(text, at, scheme);
}

struct SensitiveKey {
  std::string_view key;       // of kSensitiveKeys
  std::size_t separator = 0;  // the "=" or ":" after the name, or its escape ("%3D")
  std::size_t value = 0;      // just past the separator
};

// The length of the percent escape of one of `bytes` at `at`, or 0.
std::size_t escaped_length(std::string_view text, std::size_t at, std::string_view bytes) {
  const int byte = util::percent_escaped_byte(text, at);
  return byte >= 0 && bytes.find(static_cast<char>(byte)) != std::string_view::npos ? 3 : 0;
}

// The length of the "=" or ":" of a key at `at`, as it is or percent-escaped in a URL, or 0.
std::size_t key_separator_length(std::string_view text, std::size_t at) {
  if (at < text.size() && (text[at] == '=' || text[at] == ':')) return 1;
  return escaped_length(text, at, "=:");
}

// The length of a path separator at `at`, as it is or percent-escaped ("%2F", "%5c"), or 0.
std::size_t path_separator_length(std::string_view text, std::size_t at) {
  if (text[at] == '/' || text[at] == '\\') return 1;
  return escaped_length(text, at, "/\\");
}

// A sensitive key's name at `at`, the whole identifier there, with its separator.
std::optional<SensitiveKey> sensitive_key_at(std::string_view text, std::size_t at) {
  if (!identifier_starts_at(text, at)) return std::nullopt;
  std::size_t name_end = at;
  while (name_end < text.size() && is_identifier_char(text[name_end])) ++name_end;
  const std::string_view name = text.substr(at, name_end - at);
  const auto key = std::find_if(kSensitiveKeys.begin(), kSensitiveKeys.end(),
                                [&](std::string_view k) { return ends_with_ignoring_case(name, k); });
  if (key == kSensitiveKeys.end()) return std::nullopt;
  const std::size_t separator = skip_white_space(text, name_end);
  const std::size_t length = key_separator_length(text, separator);
  if (length == 0) return std::nullopt;
  return SensitiveKey{*key, separator, separator + length};
}

struct KeySpan {
  std::size_t last_value = 0;  // where the value taken last starts
  std::size_t end = 0;
};

// The "key = value" span at `at`, if one starts there. An authorization's second word goes
// too, unless it is the next key's name: that key is matched on its own, and its value goes
// with it.
std::optional<KeySpan> key_span_at(std::string_view text, std::size_t at, ValueEnds& values) {
  const auto key = sensitive_key_at(text, at);
  if (!key) return std::nullopt;
  KeySpan span;
  span.last_value = skip_white_space(text, key->value);
  span.end = values.at(span.last_value);
  if (key->key == "authorization") {
    const std::size_t second = skip_white_space(text, span.end);
    if (second != span.end && !sensitive_key_at(text, second)) span.end = values.at(span.last_value = second);
  }
  return span;
}

std::size_t sensitive_key_span(std::string_view text, std::size_t at, ValueEnds& values) {
  const auto span = key_span_at(text, at, values);
  return span ? span->end : 0;
}

// Where the credential of a scheme word at `at` starts when the word ends a value already
// taken ("token=Bearer <credential>", "token:(Bearer <credential>"), or none: the next word,
// whatever its length, unless it is a key's name.
std::optional<std::size_t> taken_scheme_credential(std::string_view text, std::size_t at) {
  for (const std::string_view scheme : kAuthSchemes) {
    if (!is_auth_scheme_at(text, at, scheme)) continue;
    const std::size_t scheme_end = at + scheme.size();
    if (scheme_end == text.size() || !white_space_at(text, scheme_end)) return std::nullopt;
    const std::size_t credential = skip_white_space(text, scheme_end);
    if (credential == text.size() || sensitive_key_at(text, credential)) return std::nullopt;
    return credential;
  }
  return std::nullopt;
}

// The end of a credential span that starts at `at` and runs at least to `end`. A key or a
// scheme word anywhere in it takes its own value along, wherever that ends: a value made
// of a key's name and its separator ("token=key: v", "password=X-Api-Token: v"), a scheme
// word in a credential ("token=Bearer k'Bearer v", "Authorization: x Bearer Bearer v"), a
// key glued into one ("Bearer abcdefgh/api_key=\"v\""). Each position is looked at once.
std::size_t credential_region_end(std::string_view text, std::size_t at, std::size_t end, ValueEnds& values) {
  for (std::size_t p = at + 1; p < end; ++p) {
    end = std::max(end, sensitive_key_span(text, p, values));
    if (const auto credential = taken_scheme_credential(text, p)) end = std::max(end, values.at(*credential));
  }
  return end;
}

// The end of "Bearer <credential>" or "Basic <credential>" at `at`, or 0.
std::size_t auth_scheme_span(std::string_view text, std::size_t at) {
  for (const std::string_view scheme : kAuthSchemes) {
    if (!starts_with_ignoring_case(text, at, scheme)) continue;
    const std::size_t scheme_end = at + scheme.size();
    const std::size_t credential = skip_white_space(text, scheme_end);
    if (credential == scheme_end) return 0;
    std::size_t end = credential;
    while (end < text.size() && is_credential_char(text[end])) ++end;
    if (end - credential < kMinCredentialBytes || sensitive_key_at(text, credential)) return 0;
    return end;
  }
  return 0;
}

std::size_t url_span(std::string_view text, std::size_t at) {
  for (const std::string_view scheme : kUrlSchemes) {
    if (starts_with_ignoring_case(text, at, scheme)) return run_end(text, at + scheme.size(), "\"',;", true);
  }
  return 0;
}

constexpr std::string_view kPathStops = "\n\r\"',;";

// Letters and digits of any script, "_", "." and "-", full-width too: the characters a word,
// a version or a file name is made of. Punctuation, symbols and white space are not.
bool joins_word(char32_t c) {
  if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;  // full-width ASCII
  return c == '_' || c == '.' || c == '-' || util::is_letter_or_digit(c);
}

// Whether a name may start at `at`: after white space or any opener, percent-escaped too
// ("%20"), not inside a word.
bool word_starts_at(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  if (const int escaped = escaped_byte_before(text, at); escaped >= 0) {
    return escaped < 0x80 && !joins_word(static_cast<char32_t>(escaped));
  }
  std::size_t before = at - 1;
  while (before > 0 && at - before < 4 && (static_cast<unsigned char>(text[before]) & 0xC0) == 0x80) --before;
  const util::Utf8Sequence s = util::decode_utf8_at(text, before);
  return s.length != at - before || !joins_word(s.code_point);
}

// A "/" or "\" (or its percent escape) that starts a name after white space or any opener
// ("at /srv/x", "dir=/srv/x", "`/srv/x'", "=>/srv/x", "open \Users\x", "open %2Fsrv%2Fx"),
// not one inside a word ("and/or", "TCP/IP", "1/2", "./x", "and%2For") or standing alone
// ("a / b").
bool absolute_path_at(std::string_view text, std::size_t at) {
  const std::size_t separator = path_separator_length(text, at);
  if (separator == 0 || at + separator == text.size()) return false;
  const std::size_t next = at + separator;
  if (kPathStops.find(text[next]) != std::string_view::npos || white_space_at(text, next)) return false;
  return word_starts_at(text, at);
}

// The length of a "~" at `at`, as it is or percent-escaped ("%7E"), or 0.
std::size_t tilde_length(std::string_view text, std::size_t at) {
  if (text[at] == '~') return 1;
  return escaped_length(text, at, "~");
}

// A home folder by its user's name ("~maria/x", "~/x", "%7Emaria%2Fx"); not "~5ms/frame".
// The name may hold percent escapes ("~maria%25x/").
bool user_home_at(std::string_view text, std::size_t at) {
  const std::size_t tilde = tilde_length(text, at);
  if (tilde == 0 || !word_starts_at(text, at)) return false;
  std::size_t end = at + tilde;
  if (end < text.size() && text[end] >= '0' && text[end] <= '9') return false;
  while (end < text.size() && path_separator_length(text, end) == 0) {
    if (util::percent_escaped_byte(text, end) >= 0) {
      end += 3;
      continue;
    }
    const util::Utf8Sequence s = util::decode_utf8_at(text, end);
    if (s.length == 0 || !joins_word(s.code_point)) break;
    end += s.length;
  }
  return end < text.size() && path_separator_length(text, end) != 0;
}

// A path runs to the end of its line (names may hold spaces) but stops before white space
// that a "key: value" credential follows, and before the ": " of an error's reason: the
// last one with no separator after it, as a name may hold ": " too. The ": " of a key
// glued into the path ("x.env:API_KEY: v", "x(password: v") is none: its value stays in.
std::size_t path_end(std::string_view text, std::size_t at) {
  std::size_t reason = std::string_view::npos;
  std::size_t blank = std::string_view::npos;  // start of the white space before `i`
  std::size_t key_separator = std::string_view::npos;
  std::size_t i = at;
  while (i < text.size() && kPathStops.find(text[i]) == std::string_view::npos) {
    if (white_space_at(text, i)) {
      if (blank == std::string_view::npos) blank = i;
      i += char_at(text, i).length;
      continue;
    }
    const auto key = sensitive_key_at(text, i);
    if (key && blank != std::string_view::npos) {
      i = blank;
      break;
    }
    if (key) key_separator = key->separator;
    blank = std::string_view::npos;
    if (path_separator_length(text, i) != 0) {
      reason = std::string_view::npos;
    } else if (text[i] == ':' && i > at && i != key_separator && i + 1 < text.size() && white_space_at(text, i + 1) &&
               kPathStops.find(text[i + 1]) == std::string_view::npos) {
      reason = i;
    }
    i += char_at(text, i).length;
  }
  return reason != std::string_view::npos ? reason : i;
}

std::size_t path_span(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at);
  const bool drive = rest.size() >= 3 && is_ascii_letter(rest[0]) && rest[1] == ':' && (rest[2] == '\\' || rest[2] == '/');
  const bool double_separator = rest.size() >= 2 && (rest[0] == '\\' || rest[0] == '/') && rest[1] == rest[0];
  if (!drive && !double_separator && !absolute_path_at(text, at) && !user_home_at(text, at)) return 0;
  return path_end(text, at);
}

// The end of a URL or path span [at, span_end) with a key or a scheme word in it whose value
// runs on past it: a quote or a line end stops a path, white space or a quote a URL, but
// not a key's value ("/srv/api_key=\"a b\"", "/srv/key=k'v", "https://h/?token= v") nor a
// scheme word's credential ("\\srv\\key=Basic v"). Only a value that starts past a path's
// ": reason" goes on past it.
std::size_t glued_key_end(std::string_view text, std::size_t at, std::size_t span_end, ValueEnds& values) {
  const bool reason = span_end < text.size() && text[span_end] == ':';
  std::size_t end = span_end;
  for (std::size_t p = at + 1; p < span_end; ++p) {
    const auto span = key_span_at(text, p, values);
    if (span && (!reason || span->last_value >= span_end)) end = std::max(end, span->end);
    const auto credential = taken_scheme_credential(text, p);
    if (credential && (!reason || *credential >= span_end)) end = std::max(end, values.at(*credential));
  }
  return end == span_end ? end : credential_region_end(text, span_end - 1, end, values);
}

// Credentials, URLs and paths; the output stops growing once it passes the limit.
std::string scan_characters(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kRedactedTextLimit));
  ValueEnds values(text);
  std::size_t at = 0;
  while (at < text.size() && out.size() < kRedactedTextLimit) {
    if (identifier_starts_at(text, at)) {
      std::size_t end = sensitive_key_span(text, at, values);
      if (end == 0) end = auth_scheme_span(text, at);
      if (end != 0) {
        out += kTokenMarker;
        at = credential_region_end(text, at, end, values);
        continue;
      }
    }
    if (const std::size_t end = url_span(text, at); end != 0) {
      out += kUrlMarker;
      at = glued_key_end(text, at, end, values);
      continue;
    }
    if (const std::size_t end = path_span(text, at); end != 0) {
      out += kPathMarker;
      at = glued_key_end(text, at, end, values);
      continue;
    }
    const util::Utf8Sequence c = util::decode_utf8_at(text, at);
    if (c.length == 0) {
      out += util::kReplacementUtf8;
      at += 1;
    } else {
      out.append(text.substr(at, c.length));
      at += c.length;
    }
  }
  return out;
}

bool is_token_like(std::string_view core) {
  if (std::count(core.begin(), core.end(), '.') != 2) return false;
  const std::size_t first = core.find('.');
  const std::size_t second = core.find('.', first + 1);
  return first >= 8 && second - first - 1 >= 8 && core.size() - second - 1 >= 8;
}

bool is_socket_address(std::string_view candidate) {
  // A zone names a local interface: the address grammar here has none.
  return candidate.find('%') == std::string_view::npos && util::parse_socket_address(candidate).has_value();
}

bool is_ip_address(std::string_view candidate) {
  return util::parse_ipv4_bits(candidate).has_value() || util::parse_ipv6_octets(candidate).has_value();
}

bool is_email(std::string_view core) {
  const std::size_t at = core.find('@');
  return at != std::string_view::npos && at != 0 && core.find('.', at + 1) != std::string_view::npos;
}

std::string_view word_replacement(std::string_view word) {
  constexpr std::string_view kTrim = "\"'(),;{}";
  const std::size_t first = word.find_first_not_of(kTrim);
  const std::string_view core =
      first == std::string_view::npos ? std::string_view{} : word.substr(first, word.find_last_not_of(kTrim) - first + 1);
  const std::size_t equals = core.rfind('=');
  const std::string_view candidate = equals == std::string_view::npos ? core : core.substr(equals + 1);
  std::string_view bare = candidate;
  if (bare.size() > 1 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (is_token_like(core)) return kTokenMarker;
  if (is_socket_address(candidate)) return kIpMarker;
  if (is_ip_address(bare)) return kIpMarker;
  if (is_email(core)) return kEmailMarker;
  return word;
}

// The start of the UTF-8 character that holds byte `at`.
std::size_t character_boundary_at_or_before(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

std::optional<std::string> redact_sensitive_text(std::string_view text) {
  const std::string scanned = scan_characters(text);
  const std::string_view rest(scanned);
  std::string out;
  out.reserve(kRedactedTextLimit);
  std::size_t at = 0;
  while (true) {
    at = skip_white_space(rest, at);
    if (at == rest.size()) break;
    const std::size_t end = run_end(rest, at, "", true);
    if (!out.empty()) out += ' ';
    out += word_replacement(rest.substr(at, end - at));
    at = end;
    if (out.size() >= kRedactedTextLimit) {
      out.resize(character_boundary_at_or_before(out, kRedactedTextLimit));
      break;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace tolv::error_monitoring
