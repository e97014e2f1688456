#include "error_monitoring/redaction.hpp"

#include <algorithm>
#include <array>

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

constexpr std::array<std::string_view, 5> kSensitiveKeys = {"authorization", "password", "secret", "token", "key"};
constexpr std::array<std::string_view, 4> kUrlSchemes = {"http://", "https://", "ws://", "wss://"};
constexpr std::array<std::string_view, 2> kAuthSchemes = {"bearer", "basic"};
// Shorter words after "Bearer" or "Basic" are ordinary prose ("basic setup").
constexpr std::size_t kMinCredentialBytes = 8;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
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

std::size_t value_end(std::string_view text, std::size_t at) {
  if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
    const std::size_t close = text.find(text[at], at + 1);
    return close == std::string_view::npos ? text.size() : close + 1;
  }
  return run_end(text, at, ",;", true);
}

// Where a sensitive key starting at `at` may match, and whether the identifier in
// front of it ("access_", "x-", "refresh" of "refreshToken") belongs to the match.
enum class KeyStart { kNo, kWord, kIdentifierEnd };

KeyStart key_start(std::string_view text, std::size_t at) {
  if (at == 0) return KeyStart::kWord;
  const char before = text[at - 1];
  if (before == '_' || before == '-') return KeyStart::kIdentifierEnd;
  if (!is_word_char(before)) return KeyStart::kWord;
  if (is_ascii_lower_or_digit(before) && is_ascii_upper(text[at])) return KeyStart::kIdentifierEnd;
  return KeyStart::kNo;
}

bool is_auth_scheme(std::string_view word) {
  return std::any_of(kAuthSchemes.begin(), kAuthSchemes.end(), [&](std::string_view scheme) {
    return word.size() == scheme.size() && starts_with_ignoring_case(word, 0, scheme);
  });
}

// The end of a "key = value" span at `at`, or 0 when none starts there.
std::size_t sensitive_key_span(std::string_view text, std::size_t at) {
  for (const std::string_view key : kSensitiveKeys) {
    if (!starts_with_ignoring_case(text, at, key)) continue;
    const std::size_t key_end = at + key.size();
    if (key_end < text.size() && is_word_char(text[key_end])) continue;
    std::size_t i = skip_white_space(text, key_end);
    if (i == text.size()) return 0;
    if (text[i] != '=' && text[i] != ':') continue;
    std::size_t value = skip_white_space(text, i + 1);
    i = value_end(text, value);
    if (key == "authorization") {
      const std::size_t second = skip_white_space(text, i);
      if (second != i) i = value_end(text, value = second);
    }
    // A scheme word is no credential of its own: the one after it goes too.
    if (is_auth_scheme(text.substr(value, i - value))) {
      const std::size_t credential = skip_white_space(text, i);
      if (credential != i && credential < text.size()) i = value_end(text, credential);
    }
    return std::max(i, key_end);
  }
  return 0;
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
    if (end - credential < kMinCredentialBytes) return 0;
    return end;
  }
  return 0;
}

// Drops the identifier that the output ends with, when it is the copy of the one in
// the input right before `at`.
void drop_identifier_prefix(std::string& out, std::string_view text, std::size_t at) {
  std::size_t start = at;
  while (start > 0 && is_identifier_char(text[start - 1])) --start;
  const std::string_view prefix = text.substr(start, at - start);
  if (std::string_view(out).ends_with(prefix)) out.resize(out.size() - prefix.size());
}

std::size_t url_span(std::string_view text, std::size_t at) {
  for (const std::string_view scheme : kUrlSchemes) {
    if (starts_with_ignoring_case(text, at, scheme)) return run_end(text, at + scheme.size(), "\"',;", true);
  }
  return 0;
}

constexpr std::string_view kPathStops = "\n\r\"',;";

// A "/" that starts a word or a value ("at /srv/x", "dir=/srv/x", "(/srv/x"), not one
// inside a word ("and/or", "TCP/IP", "1/2") or standing alone ("a / b").
bool absolute_path_at(std::string_view text, std::size_t at) {
  if (text[at] != '/' || at + 1 == text.size()) return false;
  if (kPathStops.find(text[at + 1]) != std::string_view::npos || white_space_at(text, at + 1)) return false;
  if (at == 0) return true;
  std::size_t before = at - 1;
  while (before > 0 && (static_cast<unsigned char>(text[before]) & 0xC0) == 0x80) --before;
  return white_space_at(text, before) || std::string_view("\"'([{<=:,;").find(text[at - 1]) != std::string_view::npos;
}

std::size_t path_span(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at);
  const bool drive = rest.size() >= 3 && is_ascii_letter(rest[0]) && rest[1] == ':' && (rest[2] == '\\' || rest[2] == '/');
  const bool double_separator = rest.size() >= 2 && (rest[0] == '\\' || rest[0] == '/') && rest[1] == rest[0];
  if (!drive && !double_separator && !absolute_path_at(text, at)) return 0;
  const std::size_t end = run_end(text, at, kPathStops, false);
  // An error's reason follows its path after ": " (no Windows name holds a colon), and
  // the reason is worth keeping.
  for (std::size_t i = at + 1; i + 1 < end; ++i) {
    if (text[i] == ':' && white_space_at(text, i + 1)) return i;
  }
  return end;
}

// Credentials, URLs and paths; the output stops growing once it passes the limit.
std::string scan_characters(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kRedactedTextLimit));
  std::size_t at = 0;
  while (at < text.size() && out.size() < kRedactedTextLimit) {
    if (const KeyStart start = key_start(text, at); start != KeyStart::kNo) {
      if (const std::size_t end = sensitive_key_span(text, at); end != 0) {
        if (start == KeyStart::kIdentifierEnd) drop_identifier_prefix(out, text, at);
        out += kTokenMarker;
        at = end;
        continue;
      }
      if (start == KeyStart::kWord) {
        if (const std::size_t end = auth_scheme_span(text, at); end != 0) {
          out += kTokenMarker;
          at = end;
          continue;
        }
      }
    }
    if (const std::size_t end = url_span(text, at); end != 0) {
      out += kUrlMarker;
      at = end;
      continue;
    }
    if (const std::size_t end = path_span(text, at); end != 0) {
      out += kPathMarker;
      at = end;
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
