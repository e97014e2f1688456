#include "automatic_diagnostics/user_paths.hpp"

#include <algorithm>

#include "util/ascii.hpp"
#include "util/hex.hpp"
#include "util/text_trim.hpp"
#include "util/utf8.hpp"

namespace tolv::automatic_diagnostics {

namespace fs = std::filesystem;

namespace {

// "\uD83D\uDE00", or four percent escapes: the longest spelling of one character.
constexpr std::size_t kLongestSpelling = 12;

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

Spelled backslash_escape(std::string_view text, std::size_t at) {
  if (at + 1 == text.size()) return {};
  switch (text[at + 1]) {
    case '/': case '\\': case '"': case '\'': return {static_cast<char32_t>(text[at + 1]), 2};
    case 'n': return {U'\n', 2};
    case 'r': return {U'\r', 2};
    case 't': return {U'\t', 2};
    case 'b': return {U'\b', 2};
    case 'f': return {U'\f', 2};
    case 'u': return unicode_escape(text, at);
    default: return {};
  }
}

// A character's UTF-8 bytes, each as "%XX".
Spelled percent_escape(std::string_view text, std::size_t at) {
  const int lead = util::percent_escaped_byte(text, at);
  if (lead < 0) return {};
  if (lead < 0x80) return {static_cast<char32_t>(lead), 3};
  const std::size_t count = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  std::string bytes;
  for (std::size_t i = 0; i < count; ++i) {
    const int byte = util::percent_escaped_byte(text, at + 3 * i);
    if (byte < 0) break;
    bytes.push_back(static_cast<char>(byte));
  }
  const util::Utf8Sequence s = util::decode_utf8_at(bytes, 0);
  if (s.length != count) return {util::kReplacementCharacter, 3};
  return {s.code_point, 3 * count};
}

// The character spelled at `at` (< size): an escape, or itself; a byte that is no UTF-8 is
// one U+FFFD.
Spelled spelled_at(std::string_view text, std::size_t at) {
  Spelled escaped;
  if (text[at] == '\\') escaped = backslash_escape(text, at);
  if (text[at] == '%') escaped = percent_escape(text, at);
  if (escaped.length != 0) return escaped;
  const util::Utf8Sequence s = util::decode_utf8_at(text, at);
  if (s.length == 0) return {util::kReplacementCharacter, 1};
  return {s.code_point, s.length};
}

char32_t folded(char32_t c) { return c < 0x80 ? static_cast<char32_t>(util::ascii_lower(static_cast<char>(c))) : c; }

// Letters and digits, of any script: what a name or a word goes on with. Punctuation,
// symbols, "_", "-" and white space end it.
bool is_word_character(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c <= 0xBF || c == 0xD7 || c == 0xF7 || c == util::kReplacementCharacter) return false;
  if ((c >= 0x2000 && c <= 0x2BFF) || (c >= 0x3000 && c <= 0x303F)) return false;  // punctuation and symbols
  return !util::is_white_space(c);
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

std::optional<UserPaths::Match> UserPaths::match_at(std::string_view text, std::size_t at, char32_t before) const {
  // A folder or a name starts no word ("/srv/home/maria", "xmaria").
  if (is_word_character(before)) return std::nullopt;
  const Spelled first = spelled_at(text, at);
  for (const Needle& needle : needles_) {
    if (needle.text.front() != folded(first.code_point)) continue;
    std::size_t end = at + first.length;
    std::size_t i = 1;
    for (; i < needle.text.size() && end < text.size(); ++i) {
      const Spelled c = spelled_at(text, end);
      if (folded(c.code_point) != needle.text[i]) break;
      end += c.length;
    }
    if (i < needle.text.size()) continue;
    // Nor does a name or a folder go on in a longer one ("maria2", "/home/maria.old"); a
    // name glued to another word by punctuation is still the name ("maria_backup").
    if (end < text.size()) {
      const Spelled next = spelled_at(text, end);
      bool goes_on = is_word_character(next.code_point);
      const auto joins = [](char32_t c) { return c == '.' || c == '-' || c == '_'; };
      if (needle.folder && joins(next.code_point) && end + next.length < text.size()) {
        const char32_t after = spelled_at(text, end + next.length).code_point;
        goes_on = goes_on || is_word_character(after) || joins(after);
      }
      if (goes_on) continue;
    }
    return Match{end, needle.text.back(), needle.placeholder};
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
  before_ = 0;
}

void LineScrubber::settle(std::string& out, bool line_end) {
  // Short of the line's end, a needle is decided on only where all it may read is here.
  const std::size_t reach = paths_.reach();
  const std::size_t limit = line_end ? pending_.size() : pending_.size() - std::min(pending_.size(), reach);
  std::size_t at = 0;
  std::size_t copied = 0;
  while (at < limit) {
    // Most bytes start no spelling of a needle.
    const auto byte = static_cast<unsigned char>(pending_[at]);
    if (byte < 0x80 && byte != '\\' && byte != '%' && !paths_.may_start(byte)) {
      before_ = byte;
      ++at;
      continue;
    }
    if (const auto match = paths_.match_at(pending_, at, before_)) {
      out.append(pending_, copied, at - copied);
      out.append(match->placeholder);
      at = copied = match->end;
      before_ = match->last;
      continue;
    }
    const Spelled c = spelled_at(pending_, at);
    before_ = c.code_point;
    at += c.length;
  }
  out.append(pending_, copied, at - copied);
  pending_.erase(0, at);
}

}  // namespace tolv::automatic_diagnostics
