#include "automatic_diagnostics/user_paths.hpp"

#include <algorithm>

#include "util/ascii.hpp"
#include "util/hex.hpp"
#include "util/text_trim.hpp"
#include "util/utf8.hpp"

namespace tolv::automatic_diagnostics {

namespace fs = std::filesystem;

namespace {

// Four percent escapes made twice ("%25C3%25BC..."): the longest spelling of one character.
constexpr std::size_t kLongestSpelling = 20;
// Enough of the settled line to read what a needle follows: ":", a blank and a quote, each
// in its longest spelling.
constexpr std::size_t kLookBehind = 24;

// The ways a line spells its characters. One needle is compared with one way at a time: a
// "%41" that is part of a name is three characters read plainly, an "A" read escaped.
enum class Spelling { kPlain, kJson, kPercent, kPercentTwice };
constexpr Spelling kSpellings[] = {Spelling::kPlain, Spelling::kJson, Spelling::kPercent, Spelling::kPercentTwice};

struct Spelled {
  char32_t code_point = 0;
  std::size_t length = 0;
};

int hex_value(std::string_view text, std::size_t at, std::size_t digits) {
  if (at > text.size() || text.size() - at < digits) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    const int digit = util::hex_digit_value(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool is_surrogate(int unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

// "\u00fc", a surrogate pair of them, or the log's own "\u{1f}".
Spelled unicode_escape(std::string_view text, std::size_t at) {
  if (at + 2 < text.size() && text[at + 2] == '{') {
    const std::size_t close = text.find('}', at + 3);
    if (close == std::string_view::npos || close == at + 3 || close - at - 3 > 6) return {};
    const int value = hex_value(text, at + 3, close - at - 3);
    if (value < 0 || value > 0x10FFFF || is_surrogate(value)) return {};
    return {static_cast<char32_t>(value), close + 1 - at};
  }
  const int unit = hex_value(text, at + 2, 4);
  if (unit < 0) return {};
  if (!is_surrogate(unit)) return {static_cast<char32_t>(unit), 6};
  const int low = text.substr(at + 6, 2) == "\\u" ? hex_value(text, at + 8, 4) : -1;
  if (unit < 0xDC00 && low >= 0xDC00 && low <= 0xDFFF) {
    return {static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)), 12};
  }
  return {util::kReplacementCharacter, 6};
}

char32_t backslash_escaped(char c) {
  switch (c) {
    case '/': case '\\': case '"': case '\'': return static_cast<char32_t>(c);
    case 'n': return U'\n';
    case 'r': return U'\r';
    case 't': return U'\t';
    case 'b': return U'\b';
    case 'f': return U'\f';
    default: return 0;
  }
}

Spelled backslash_escape(std::string_view text, std::size_t at) {
  if (at + 1 == text.size()) return {};
  if (text[at + 1] == 'u') return unicode_escape(text, at);
  const char32_t c = backslash_escaped(text[at + 1]);
  return c == 0 ? Spelled{} : Spelled{c, 2};
}

// The byte of one percent escape at `at` ("%2F", or "%252F" escaped twice) and its length.
std::pair<int, std::size_t> escaped_byte(std::string_view text, std::size_t at, bool twice) {
  if (!twice) return {util::percent_escaped_byte(text, at), 3};
  if (util::percent_escaped_byte(text, at) != '%') return {-1, 0};
  return {hex_value(text, at + 3, 2), 5};
}

// A character's UTF-8 bytes, each percent-escaped once or twice.
Spelled percent_escape(std::string_view text, std::size_t at, bool twice) {
  const auto [lead, length] = escaped_byte(text, at, twice);
  if (lead < 0) return {};
  if (lead < 0x80) return {static_cast<char32_t>(lead), length};
  const std::size_t count = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  std::string bytes;
  for (std::size_t i = 0; i < count; ++i) {
    const int byte = escaped_byte(text, at + length * i, twice).first;
    if (byte < 0) break;
    bytes.push_back(static_cast<char>(byte));
  }
  const util::Utf8Sequence s = util::decode_utf8_at(bytes, 0);
  if (s.length != count) return {util::kReplacementCharacter, length};
  return {s.code_point, length * count};
}

Spelled literal_at(std::string_view text, std::size_t at) {
  const util::Utf8Sequence s = util::decode_utf8_at(text, at);
  if (s.length == 0) return {util::kReplacementCharacter, 1};
  return {s.code_point, s.length};
}

// The character at `at` (< size) read the one way: an escape of that way, or itself; a byte
// that is no UTF-8 is one U+FFFD.
Spelled spelled_at(std::string_view text, std::size_t at, Spelling spelling) {
  Spelled escaped;
  if (spelling == Spelling::kJson && text[at] == '\\') escaped = backslash_escape(text, at);
  if (spelling >= Spelling::kPercent && text[at] == '%') {
    escaped = percent_escape(text, at, spelling == Spelling::kPercentTwice);
  }
  return escaped.length != 0 ? escaped : literal_at(text, at);
}

// Each way of reading the character that ends at `end` (> 0): itself, or an escape of an
// ASCII character that ends there. Calls `f(character, start)`.
template <typename F>
void readings_before(std::string_view text, std::size_t end, F&& f) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const util::Utf8Sequence s = util::decode_utf8_at(text, start);
  if (s.length == end - start) {
    f(s.code_point, start);
  } else {
    f(util::kReplacementCharacter, end - 1);
  }
  for (const bool twice : {false, true}) {
    const std::size_t length = twice ? 5 : 3;
    if (end < length) continue;
    const int byte = escaped_byte(text, end - length, twice).first;
    if (byte >= 0 && byte < 0x80) f(static_cast<char32_t>(byte), end - length);
  }
  if (end >= 2 && text[end - 2] == '\\') {
    if (const char32_t c = backslash_escaped(text[end - 1]); c != 0) f(c, end - 2);
  }
  if (end >= 6 && text.substr(end - 6, 2) == "\\u") {
    const Spelled e = unicode_escape(text, end - 6);
    if (e.length == 6 && e.code_point < 0x80) f(e.code_point, end - 6);
  }
  if (const std::size_t open = text.rfind("\\u{", end - 1); open != std::string_view::npos && end - open <= 10) {
    const Spelled e = unicode_escape(text, open);
    if (e.length == end - open && e.code_point < 0x80) f(e.code_point, open);
  }
}

char32_t folded(char32_t c) { return c < 0x80 ? static_cast<char32_t>(util::ascii_lower(static_cast<char>(c))) : c; }

bool is_separator(char32_t c) { return c == '/' || c == '\\'; }

// A folder may start where a relative path could not go on into it: at the line's start or
// after anything but a letter or a digit, in some reading.
bool folder_may_start(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  bool may = false;
  readings_before(text, at, [&](char32_t c, std::size_t) { may = may || !util::is_letter_or_digit(c); });
  return may;
}

// A name stands as a name after a path separator or "~", as a field's value after "=", or
// as a quoted value after "=" or ":" ("user=\"x\"", "\"user\": \"x\"").
bool name_may_start(std::string_view text, std::size_t at) {
  if (at == 0) return false;
  bool may = false;
  readings_before(text, at, [&](char32_t c, std::size_t start) {
    if (is_separator(c) || c == '~' || c == '=') may = true;
    if ((c != '"' && c != '\'') || start == 0 || may) return;
    readings_before(text, start, [&](char32_t key_end, std::size_t blank) {
      if (key_end == '=' || key_end == ':') may = true;
      if (key_end != ' ' || blank == 0) return;
      readings_before(text, blank, [&](char32_t c2, std::size_t) { may = may || c2 == ':'; });
    });
  });
  return may;
}

// What a file or user name may hold beside letters and digits: a name followed by one of
// these is a longer one ("maria.old", "user_id", "tolv-desktop"). Anything else ends it.
bool goes_on_name(char32_t c) {
  if (util::is_letter_or_digit(c)) return true;
  return c < 0x80 && std::string_view("._-+@~%$!^*=([{<").find(static_cast<char>(c)) != std::string_view::npos;
}

std::u32string needle_text(std::string_view text) {
  std::u32string out;
  const std::string valid = util::utf8_lossy(text);
  for (const char32_t c : util::decode_utf8(valid).value_or(std::u32string{})) out.push_back(folded(c));
  return out;
}

std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const std::size_t separator = path.find_last_of("/\\");
  return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

// The end of `needle` spelled the one way at `at`, if it is there.
std::optional<std::size_t> spelled_end(std::string_view text, std::size_t at, const std::u32string& needle,
                                       Spelling spelling) {
  std::size_t end = at;
  for (const char32_t want : needle) {
    if (end == text.size()) return std::nullopt;
    const Spelled c = spelled_at(text, end, spelling);
    if (folded(c.code_point) != want) return std::nullopt;
    end += c.length;
  }
  return end;
}

// Whether a folder spelled the one way up to `end` goes on in a longer name ("/home/maria2",
// "/home/maria.old"): a following file name ("/home/maria.log" is no file of hers) is not
// told apart from that, and stays.
bool folder_goes_on(std::string_view text, std::size_t end, Spelling spelling) {
  if (end == text.size()) return false;
  const Spelled next = spelled_at(text, end, spelling);
  if (util::is_letter_or_digit(next.code_point)) return true;
  const auto joins = [](char32_t c) { return c == '.' || c == '-' || c == '_'; };
  if (!joins(next.code_point) || end + next.length == text.size()) return false;
  const char32_t after = spelled_at(text, end + next.length, spelling).code_point;
  return util::is_letter_or_digit(after) || joins(after);
}

}  // namespace

UserPaths::UserPaths(const std::vector<PrivateFolder>& folders, const std::vector<std::string>& names) {
  // A folder or a name given twice keeps its first placeholder.
  std::vector<Needle> found_names;
  const auto add = [](std::vector<Needle>& to, Needle needle) {
    const bool known = std::ranges::any_of(to, [&](const Needle& n) { return n.text == needle.text; });
    if (!known) to.push_back(std::move(needle));
  };
  for (const PrivateFolder& folder : folders) {
    std::string_view text = folder.path.native();
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    if (!folder.path.is_absolute() || text == "/") continue;
    add(needles_, {needle_text(text), folder.placeholder, true});
  }
  for (const std::string& name : names) {
    if (!util::trim_white_space(name).empty()) add(found_names, {needle_text(name), kUserPlaceholder, false});
  }
  // The deepest folder and the longest name first.
  const auto longest_first = [](const Needle& a, const Needle& b) { return a.text.size() > b.text.size(); };
  std::stable_sort(needles_.begin(), needles_.end(), longest_first);
  std::stable_sort(found_names.begin(), found_names.end(), longest_first);
  needles_.insert(needles_.end(), found_names.begin(), found_names.end());
  for (const Needle& needle : needles_) {
    reach_ = std::max(reach_, kLongestSpelling * (needle.text.size() + 2));
    const char32_t first = needle.text.front();
    if (first < 0x80) {
      starts_[first] = true;
      if (first >= 'a' && first <= 'z') starts_[first - 'a' + 'A'] = true;
    }
  }
}

UserPaths UserPaths::from_environment(const platform::EnvLookup& env, const fs::path& log_dir) {
  std::vector<PrivateFolder> folders;
  std::vector<std::string> names;
  std::optional<std::string> home = env("HOME");
  if (!home || home->empty()) home = env("USERPROFILE");
  if (home && !home->empty()) {
    folders.push_back({*home, kHomePlaceholder});
    names.emplace_back(last_component(*home));
  }
  if (auto data = platform::resolve_service_data_dir(env)) folders.push_back({std::move(*data), kDataDirPlaceholder});
  if (auto config = platform::known_folder_path(platform::KnownFolder::kRoamingAppData, env)) {
    folders.push_back({std::move(*config), kConfigDirPlaceholder});
  }
  folders.push_back({log_dir, kLogDirPlaceholder});
  for (const std::string_view variable : {"USER", "LOGNAME", "USERNAME"}) {
    if (auto name = env(variable)) names.push_back(std::move(*name));
  }
  return UserPaths(folders, names);
}

std::optional<UserPaths::Match> UserPaths::match_at(std::string_view text, std::size_t at) const {
  // What the needle follows is read only once some needle is spelled here.
  std::optional<bool> folder_context;
  std::optional<bool> name_context;
  for (const Needle& needle : needles_) {
    for (const Spelling spelling : kSpellings) {
      const auto end = spelled_end(text, at, needle.text, spelling);
      if (!end) continue;
      std::optional<bool>& context = needle.folder ? folder_context : name_context;
      if (!context) context = needle.folder ? folder_may_start(text, at) : name_may_start(text, at);
      if (!*context) break;
      const bool whole = needle.folder ? !folder_goes_on(text, *end, spelling)
                                       : *end == text.size() || !goes_on_name(spelled_at(text, *end, spelling).code_point);
      if (whole) return Match{*end, needle.placeholder};
    }
  }
  return std::nullopt;
}

std::string UserPaths::scrub(std::string_view text) const {
  std::string out;
  LineScrubber scrubber(*this);
  scrubber.feed(text, out);
  scrubber.finish(out);
  return out;
}

void LineScrubber::feed(std::string_view bytes, std::string& out) {
  pending_.append(bytes);
  settle(out, false);
}

void LineScrubber::finish(std::string& out) {
  settle(out, true);
  pending_.clear();
  settled_ = 0;
}

void LineScrubber::settle(std::string& out, bool line_end) {
  // Short of the line's end, a needle is decided on only where all it may read is here.
  const std::size_t reach = paths_.reach();
  const std::size_t limit = line_end ? pending_.size() : pending_.size() - std::min(pending_.size(), reach);
  std::size_t at = settled_;
  std::size_t copied = settled_;
  while (at < limit) {
    // Most bytes start no spelling of a needle.
    const auto byte = static_cast<unsigned char>(pending_[at]);
    if (byte < 0x80 && byte != '\\' && byte != '%' && !paths_.may_start(byte)) {
      ++at;
      continue;
    }
    if (const auto match = paths_.match_at(pending_, at)) {
      out.append(pending_, copied, at - copied);
      out.append(match->placeholder);
      at = copied = match->end;
      continue;
    }
    // A needle read one way may start inside another way's escape ("C:\newton" read
    // plainly), so every character is tried.
    at += literal_at(pending_, at).length;
  }
  at = std::max(at, copied);
  out.append(pending_, copied, at - copied);
  const std::size_t kept = at - std::min(at, kLookBehind);
  pending_.erase(0, kept);
  settled_ = at - kept;
}

}  // namespace tolv::automatic_diagnostics
