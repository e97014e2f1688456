/*
 * Strict JSON reader over a whole document in memory, with one cursor, pos_. Piece readers for
 * strings, literals and numbers are driven by callers in sequence. read_any reads a whole value
 * and classifies arrays and objects, recursing through consume_container and charging each level
 * to a nesting budget. skip_json_value skips a value without recursion, keeping its open brackets
 * in brackets_. Failures pass through error_at_offset, which turns a byte offset into a 1-based
 * line and a count of bytes since the last line feed. Unescaped strings come back as views into
 * the input. Escaped ones are decoded into scratch_, so that view lasts only until the next kept
 * string.
 */
#include "proto/json/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "proto/json/json_float.hpp"
#include "proto/json/value_text.hpp"
#include "util/debug_quoted.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace tolv::proto_json {
namespace {

// Failure texts. The tests compare them byte for byte, so editing one changes the reported errors.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// ASCII digits only. The JSON number grammar allows no other digits.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only the four JSON whitespace bytes count. Form feed, vertical tab and non-ASCII spaces are not
// skipped and end up as unexpected bytes.
bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Words for what a value was, used in "invalid type" messages. Floating values reuse the
// shortest-text writer and strings are quoted by append_debug_quoted, so "1.5" reads "floating
// point `1.5`".
std::string describe_unexpected(const JsonScalar& value) {
  switch (value.kind) {
    case JsonScalar::Kind::null: return "null";
    case JsonScalar::Kind::boolean: return value.boolean ? "boolean `true`" : "boolean `false`";
    case JsonScalar::Kind::unsigned_integer:
      return fmt::format("integer `{}`", value.unsigned_integer);
    case JsonScalar::Kind::signed_integer:
      return fmt::format("integer `{}`", value.signed_integer);
    case JsonScalar::Kind::floating: {
      std::string out = "floating point `";
      append_shortest_double(out, value.floating);
      out.push_back('`');
      return out;
    }
    case JsonScalar::Kind::string: {
      std::string out = "string ";
      util::append_debug_quoted(out, value.text);
      return out;
    }
    case JsonScalar::Kind::array: return "sequence";
    case JsonScalar::Kind::object: return "map";
  }
  // Reached only for a Kind value outside the enumerators.
  return "null";
}

// Moves pos_ past the whitespace as a side effect, so callers may read input_[pos_] right after a
// non-empty result. At the end, pos_ equals the input's size.
std::optional<char> JsonReader::peek_after_whitespace() {
  while (pos_ < input_.size() && is_whitespace(input_[pos_])) ++pos_;
  if (pos_ >= input_.size()) return std::nullopt;
  return input_[pos_];
}

JsonError JsonReader::error_at_offset(std::string message, std::size_t offset) const {
  // The clamp keeps end-of-input offsets (index size plus one) inside the input.
  offset = std::min(offset, input_.size());
  const std::string_view before = input_.substr(0, offset);
  const std::size_t last_feed = before.rfind('\n');
  const std::size_t line_start = last_feed == std::string_view::npos ? 0 : last_feed + 1;
  const auto feeds = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  return JsonError{std::move(message), feeds + 1, offset - line_start};
}

// Adding one makes the column include the offending byte. At the end of the input, index equals
// size and the clamp keeps the column at the last byte, so "" reports column 0.
JsonError JsonReader::syntax_error_at(std::string_view message, std::size_t index) const {
  return error_at_offset(std::string(message), index + 1);
}

// No adjustment: the column counts only the bytes already consumed.
JsonError JsonReader::error_here(std::string message) const {
  return error_at_offset(std::move(message), pos_);
}

// budget_ starts at 128 and is decremented before the test. The 127th open level leaves 1, and the
// 128th reaches 0 and fails with its bracket's column, for example column 128 for 128 leading "[".
Status JsonReader::enter_level() {
  if (--budget_ == 0) return std::unexpected(syntax_error_at(kRecursionLimit, pos_));
  return {};
}

Status JsonReader::read_hex4(std::uint16_t& value) {
  if (input_.size() - pos_ < 4) return std::unexpected(syntax_error_at(kEofString, input_.size()));
  value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int digit = util::hex_digit_value(input_[pos_ + k]);
    if (digit < 0) return std::unexpected(syntax_error_at(kInvalidEscape, pos_ + k));
    value = static_cast<std::uint16_t>(value * 16 + digit);
  }
  pos_ += 4;
  return {};
}

// Reads the string at the reader (on its quotation mark). With `keep`, the content is
// left in scratch_ (escapes resolved) or, without escapes, as a view of the input in
// the returned string of read_string.
Status JsonReader::read_string_into(bool keep) {
  // Steps over the opening quote. segment marks the start of the run of raw bytes not yet copied
  // to scratch_.
  ++pos_;
  const auto* bytes = reinterpret_cast<const unsigned char*>(input_.data());
  const std::size_t size = input_.size();
  std::size_t segment = pos_;
  bool escaped = false;
  // With keep false, scratch_ and the segment fields are left untouched, so a view from an earlier
  // read_string survives skipping.
  if (keep) scratch_.clear();
  while (true) {
    if (pos_ >= size) return std::unexpected(syntax_error_at(kEofString, size));
    const unsigned char c = bytes[pos_];
    if (c == '"') {
      if (keep) {
        // Escapes already flushed earlier runs, so only the run after the last escape is still to
        // be copied.
        if (escaped) {
          scratch_.append(input_.substr(segment, pos_ - segment));
        } else {
          scratch_.clear();
        }
        // Without escapes the caller takes the view [segment, pos_) from the input.
        segment_begin_ = segment;
        segment_end_ = pos_;
        escaped_ = escaped;
      }
      ++pos_;
      return {};
    }
    // An escape ends the current raw run: that run is copied first so that scratch_ keeps the
    // input order.
    if (c == '\\') {
      if (keep) scratch_.append(input_.substr(segment, pos_ - segment));
      escaped = true;
      ++pos_;
      if (pos_ >= size) return std::unexpected(syntax_error_at(kEofString, size));
      // pos_ moves past the escape letter, so pos_ - 1 points at it: "\x" reports column 3.
      const char e = input_[pos_++];
      char simple = 0;
      switch (e) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': break;
        default: return std::unexpected(syntax_error_at(kInvalidEscape, pos_ - 1));
      }
      if (simple != 0) {
        if (keep) scratch_.push_back(simple);
      } else {
        std::uint16_t first = 0;
        if (auto s = read_hex4(first); !s) return s;
        std::uint32_t cp = first;
        if (first >= 0xDC00 && first <= 0xDFFF) {
          return std::unexpected(syntax_error_at(kLoneSurrogate, pos_ - 1));
        }
        if (first >= 0xD800 && first <= 0xDBFF) {
          if (pos_ >= size) return std::unexpected(syntax_error_at(kEofString, size));
          if (input_[pos_] != '\\') return std::unexpected(syntax_error_at(kUnexpectedEndOfHex, pos_));
          ++pos_;
          if (pos_ >= size) return std::unexpected(syntax_error_at(kEofString, size));
          if (input_[pos_] != 'u') return std::unexpected(syntax_error_at(kUnexpectedEndOfHex, pos_));
          ++pos_;
          std::uint16_t second = 0;
          if (auto s = read_hex4(second); !s) return s;
          if (second < 0xDC00 || second > 0xDFFF) {
            return std::unexpected(syntax_error_at(kLoneSurrogate, pos_ - 1));
          }
          // Pair to code point: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          cp = 0x10000 + ((static_cast<std::uint32_t>(first) - 0xD800) << 10) + (second - 0xDC00);
        }
        if (keep) util::append_utf8(scratch_, static_cast<char32_t>(cp));
      }
      // The next raw run begins after the escape.
      segment = pos_;
      continue;
    }
    // Raw bytes below 0x20, line feed included, are refused at their own index. A raw line feed is
    // therefore reported on the next line at column 0.
    if (c < 0x20) return std::unexpected(syntax_error_at(kControlCharacter, pos_));
    // A decoded length of zero marks a bad sequence. A sequence cut off by the end of input is
    // reported as EOF; any other bad one is reported at its lead byte.
    if (c >= 0x80) {
      const std::size_t length = util::decode_utf8_at(input_, pos_).length;
      if (length != 0) {
        pos_ += length;
        continue;
      }
      if (util::is_truncated_utf8_at(input_, pos_)) return std::unexpected(syntax_error_at(kEofString, size));
      return std::unexpected(syntax_error_at(kInvalidUnicode, pos_));
    }
    // ASCII bytes join the current run and are copied only when it ends.
    ++pos_;
  }
}

// Picks scratch_ when an escape was seen, and otherwise the raw span between the quotes, which
// lives as long as the input.
std::expected<std::string_view, JsonError> JsonReader::read_string() {
  if (auto s = read_string_into(true); !s) return std::unexpected(std::move(s.error()));
  if (escaped_) return std::string_view(scratch_);
  return input_.substr(segment_begin_, segment_end_ - segment_begin_);
}

// The caller has matched the first byte already, so the check starts at the second. "tru" reports
// EOF at column 3 and "trux" reports the bad byte at column 4. Bytes after the literal are left
// for whatever reads next.
Status JsonReader::read_literal(std::string_view literal) {
  ++pos_;
  for (std::size_t k = 1; k < literal.size(); ++k, ++pos_) {
    if (pos_ >= input_.size()) return std::unexpected(syntax_error_at(kEofValue, input_.size()));
    if (input_[pos_] != literal[k]) return std::unexpected(syntax_error_at(kExpectedIdent, pos_));
  }
  return {};
}

// Checks the number grammar by hand: optional minus, then "0" or a run of digits, then an optional
// fraction and an optional exponent. Plain integers that fit 64 bits become unsigned
// (non-negative) or signed (negative). Everything else is parsed as a double.
std::expected<JsonScalar, JsonError> JsonReader::read_number() {
  const std::size_t start = pos_;
  const std::size_t size = input_.size();
  const bool negative = input_[pos_] == '-';
  if (negative) ++pos_;
  // A lone "-" at the end reports EOF at column 1.
  if (pos_ >= size) return std::unexpected(syntax_error_at(kEofValue, size));
  if (input_[pos_] == '0') {
    ++pos_;
    // A leading zero may not be followed by a digit: "01" fails at the second byte, column 2.
    if (pos_ < size && is_digit(input_[pos_])) {
      return std::unexpected(syntax_error_at(kInvalidNumber, pos_));
    }
  } else if (is_digit(input_[pos_])) {
    while (pos_ < size && is_digit(input_[pos_])) ++pos_;
  } else {
    return std::unexpected(syntax_error_at(kInvalidNumber, pos_));
  }
  const std::size_t integer_end = pos_;
  bool fractional = false;
  // At least one digit must follow "." or the exponent marker. "1." gives EOF at column 2, and
  // "[1.]" gives "invalid number" at the "]", column 4.
  auto digits_after = [&]() -> Status {
    if (pos_ >= size) return std::unexpected(syntax_error_at(kEofValue, size));
    if (!is_digit(input_[pos_])) return std::unexpected(syntax_error_at(kInvalidNumber, pos_));
    while (pos_ < size && is_digit(input_[pos_])) ++pos_;
    return {};
  };
  if (pos_ < size && input_[pos_] == '.') {
    fractional = true;
    ++pos_;
    if (auto s = digits_after(); !s) return std::unexpected(std::move(s.error()));
  }
  if (pos_ < size && (input_[pos_] == 'e' || input_[pos_] == 'E')) {
    fractional = true;
    ++pos_;
    // The exponent sign is optional, but a digit must still follow: "1e+" reports EOF.
    if (pos_ < size && (input_[pos_] == '+' || input_[pos_] == '-')) ++pos_;
    if (auto s = digits_after(); !s) return std::unexpected(std::move(s.error()));
  }

  JsonScalar out;
  // from_chars fails with out-of-range past 2^64 - 1, and the number then takes the double path,
  // along with fractions and exponents.
  if (!fractional) {
    std::uint64_t magnitude = 0;
    const std::string_view digits =
        input_.substr(start + (negative ? 1 : 0), integer_end - start - (negative ? 1 : 0));
    const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (res.ec == std::errc{}) {
      // 2^63 is the magnitude of the most negative int64. Negating it as an int64 would overflow,
      // so it is mapped to the minimum directly.
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (!negative) {
        out.kind = JsonScalar::Kind::unsigned_integer;
        out.unsigned_integer = magnitude;
        return out;
      }
      // Negative magnitudes above 2^63, such as -9223372036854775809, fall through to double.
      if (magnitude != 0 && magnitude <= kMinMagnitude) {
        out.kind = JsonScalar::Kind::signed_integer;
        out.signed_integer = magnitude == kMinMagnitude
                                 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
        return out;
      }
      // "-0" and integers beyond the 64-bit ranges are floating point.
    }
  }
  const auto value = parse_decimal_double(input_.substr(start, pos_ - start));
  // An empty result counts as out of range and is placed at the number's last byte: "1e400"
  // reports column 5, and "1" followed by 400 zeros reports column 401.
  if (!value) return std::unexpected(syntax_error_at(kNumberOutOfRange, pos_ - 1));
  out.kind = JsonScalar::Kind::floating;
  out.floating = *value;
  return out;
}

// Called with pos_ on the bracket, so a budget failure points at it. Each element or member value
// goes back through read_any, which recurses here for nested containers. The level is given back
// only after the closing bracket. Keys are read through read_string and overwrite scratch_;
// contents are dropped.
Status JsonReader::consume_container(char open) {
  if (auto s = enter_level(); !s) return s;
  ++pos_;
  bool first = true;
  if (open == '[') {
    while (true) {
      auto more = next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (auto v = read_any(); !v) return std::unexpected(std::move(v.error()));
    }
  } else {
    while (true) {
      auto key = next_json_member(first);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      if (auto s = read_colon(); !s) return s;
      if (auto v = read_any(); !v) return std::unexpected(std::move(v.error()));
    }
  }
  leave_level();
  return {};
}

std::expected<JsonScalar, JsonError> JsonReader::read_any() {
  const auto c = peek_after_whitespace();
  if (!c) return std::unexpected(syntax_error_at(kEofValue, input_.size()));
  JsonScalar out;
  switch (*c) {
    case 'n':
      if (auto s = read_literal("null"); !s) return std::unexpected(std::move(s.error()));
      out.kind = JsonScalar::Kind::null;
      return out;
    case 't':
    case 'f':
      if (auto s = read_literal(*c == 't' ? "true" : "false"); !s) {
        return std::unexpected(std::move(s.error()));
      }
      out.kind = JsonScalar::Kind::boolean;
      out.boolean = *c == 't';
      return out;
    case '"': {
      auto text = read_string();
      if (!text) return std::unexpected(std::move(text.error()));
      out.kind = JsonScalar::Kind::string;
      // text may view scratch_, so it is valid only until the next string is read with keep.
      out.text = *text;
      return out;
    }
    case '[':
    case '{':
      if (auto s = consume_container(*c); !s) return std::unexpected(std::move(s.error()));
      out.kind = *c == '[' ? JsonScalar::Kind::array : JsonScalar::Kind::object;
      return out;
    default:
      if (*c == '-' || is_digit(*c)) return read_number();
      // Placed at the offending byte: "x" reports column 1 and "[x]" column 2.
      return std::unexpected(syntax_error_at(kExpectedValue, pos_));
  }
}

// Skips a value of any depth without recursion or budget. brackets_ is a stack of open brackets.
// The first half of each pass reads the start of one value and descends into containers. The
// second half closes finished containers and moves to the next element, or to the next member
// after its key and colon. Keys are read without keep, so scratch_ and views from read_string are
// preserved.
Status JsonReader::skip_json_value() {
  brackets_.clear();
  while (true) {
    // A value begins here.
    const auto c = peek_after_whitespace();
    if (!c) return std::unexpected(syntax_error_at(kEofValue, input_.size()));
    switch (*c) {
      // An empty "[]" is a finished value at once. Otherwise the bracket is pushed and the loop
      // restarts on the first element.
      case '[': {
        ++pos_;
        const auto next = peek_after_whitespace();
        if (!next) return std::unexpected(syntax_error_at(kEofList, input_.size()));
        if (*next == ']') {
          ++pos_;
        } else {
          brackets_.push_back('[');
          continue;
        }
        break;
      }
      // An object's first member key and colon are consumed here, so the loop restarts on that
      // member's value.
      case '{': {
        ++pos_;
        const auto next = peek_after_whitespace();
        if (!next) return std::unexpected(syntax_error_at(kEofObject, input_.size()));
        if (*next == '}') {
          ++pos_;
          break;
        }
        // "{1:2}" fails at the 1, column 2.
        if (*next != '"') return std::unexpected(syntax_error_at(kKeyMustBeString, pos_));
        if (auto s = read_string_into(false); !s) return s;
        if (auto s = read_colon(); !s) return s;
        brackets_.push_back('{');
        continue;
      }
      case '"':
        if (auto s = read_string_into(false); !s) return s;
        break;
      case 'n':
      case 't':
      case 'f': {
        const std::string_view literal = *c == 'n' ? "null" : *c == 't' ? "true" : "false";
        if (auto s = read_literal(literal); !s) return s;
        break;
      }
      default:
        if (*c == '-' || is_digit(*c)) {
          if (auto n = read_number(); !n) return std::unexpected(std::move(n.error()));
          break;
        }
        return std::unexpected(syntax_error_at(kExpectedValue, pos_));
    }
    // A value ended: close every container that ends here, or find where the next
    // value of the innermost open one begins.
    while (true) {
      // An empty stack means the outermost value is complete; pos_ stands just after it.
      if (brackets_.empty()) return {};
      const auto next = peek_after_whitespace();
      if (brackets_.back() == '[') {
        if (!next) return std::unexpected(syntax_error_at(kEofList, input_.size()));
        if (*next == ']') {
          ++pos_;
          brackets_.pop_back();
          continue;
        }
        if (*next != ',') return std::unexpected(syntax_error_at(kExpectedListCommaOrEnd, pos_));
        ++pos_;
        const auto after = peek_after_whitespace();
        if (!after) return std::unexpected(syntax_error_at(kEofValue, input_.size()));
        // A trailing comma is reported at the closing bracket: "[1,]" gives column 4.
        if (*after == ']') return std::unexpected(syntax_error_at(kTrailingComma, pos_));
        break;
      }
      // Otherwise the innermost container is an object.
      if (!next) return std::unexpected(syntax_error_at(kEofObject, input_.size()));
      if (*next == '}') {
        ++pos_;
        brackets_.pop_back();
        continue;
      }
      if (*next != ',') return std::unexpected(syntax_error_at(kExpectedObjectCommaOrEnd, pos_));
      ++pos_;
      const auto after = peek_after_whitespace();
      if (!after) return std::unexpected(syntax_error_at(kEofObject, input_.size()));
      if (*after == '}') return std::unexpected(syntax_error_at(kTrailingComma, pos_));
      // A later key must be a string: {"a":1,2} fails at the 2, column 8.
      if (*after != '"') return std::unexpected(syntax_error_at(kKeyMustBeString, pos_));
      if (auto s = read_string_into(false); !s) return s;
      if (auto s = read_colon(); !s) return s;
      break;
    }
  }
}

// The caller starts first at true. A "}" closes the object whether or not a member came before,
// but a "}" right after a comma is a trailing comma. Later members need a comma before them. The
// key view comes from read_string and follows its lifetime rule.
std::expected<std::optional<std::string_view>, JsonError> JsonReader::next_json_member(bool& first) {
  auto c = peek_after_whitespace();
  if (!c) return std::unexpected(syntax_error_at(kEofObject, input_.size()));
  if (*c == '}') {
    ++pos_;
    return std::optional<std::string_view>{};
  }
  if (first) {
    first = false;
  } else {
    // {"a":1 "b":2} reports the second key's quote, column 8.
    if (*c != ',') return std::unexpected(syntax_error_at(kExpectedObjectCommaOrEnd, pos_));
    ++pos_;
    c = peek_after_whitespace();
    if (!c) return std::unexpected(syntax_error_at(kEofObject, input_.size()));
    if (*c == '}') return std::unexpected(syntax_error_at(kTrailingComma, pos_));
  }
  if (*c != '"') return std::unexpected(syntax_error_at(kKeyMustBeString, pos_));
  auto key = read_string();
  if (!key) return std::unexpected(std::move(key.error()));
  return std::optional<std::string_view>{*key};
}

// A colon occurs only inside objects, so running out here is "EOF while parsing an object": {"a"
// reports column 4.
Status JsonReader::read_colon() {
  const auto c = peek_after_whitespace();
  if (!c) return std::unexpected(syntax_error_at(kEofObject, input_.size()));
  if (*c != ':') return std::unexpected(syntax_error_at(kExpectedColon, pos_));
  ++pos_;
  return {};
}

// On the first call nothing is consumed when an element follows, so the reader stands on it. After
// a comma, running out is "EOF while parsing a value" ("[1," column 3), unlike objects.
std::expected<bool, JsonError> JsonReader::next_element(bool& first) {
  auto c = peek_after_whitespace();
  if (!c) return std::unexpected(syntax_error_at(kEofList, input_.size()));
  if (*c == ']') {
    ++pos_;
    return false;
  }
  if (first) {
    first = false;
    return true;
  }
  if (*c != ',') return std::unexpected(syntax_error_at(kExpectedListCommaOrEnd, pos_));
  ++pos_;
  c = peek_after_whitespace();
  if (!c) return std::unexpected(syntax_error_at(kEofValue, input_.size()));
  if (*c == ']') return std::unexpected(syntax_error_at(kTrailingComma, pos_));
  return true;
}

// Arrays and objects are classified by their bracket alone and not read. The position is therefore
// before the bracket, while a scalar is read whole and the position falls after it. A syntax
// failure met while reading the scalar is returned instead of the type failure.
JsonError JsonReader::invalid_type_here(std::string_view expected) {
  const auto c = peek_after_whitespace();
  if (!c) return syntax_error_at(kEofValue, input_.size());
  JsonScalar found;
  if (*c == '[') {
    found.kind = JsonScalar::Kind::array;
  } else if (*c == '{') {
    found.kind = JsonScalar::Kind::object;
  } else {
    auto value = read_any();
    if (!value) return std::move(value.error());
    found = *value;
  }
  return error_here(fmt::format("invalid type: {}, expected {}", describe_unexpected(found), expected));
}

// Any non-whitespace byte after the value is reported at that byte: "{} x" gives column 4.
Status JsonReader::finish() {
  if (peek_after_whitespace()) return std::unexpected(syntax_error_at(kTrailingCharacters, pos_));
  return {};
}

}  // namespace tolv::proto_json
