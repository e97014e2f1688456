/*
 * Converts scalar JSON text to values and back. It parses integers with explicit bounds, parses
 * floats including the "inf" and "nan" spellings, and reads and writes RFC 3339 timestamps as
 * seconds plus nanoseconds. It also encodes and decodes standard padded base64. Failures come back
 * as fixed messages held in static string_view constants, so callers can keep the view. The
 * timestamp reader and writer share day-count arithmetic that converts a civil date to and from
 * days since 1970-01-01, and both treat a leap second as second 59 with at least a billion
 * nanoseconds.
 */
#include "proto/json/value_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "util/ascii.hpp"

namespace tolv::proto_json {
namespace {

// Messages from the integer and float parsers, chosen by which check fails first.
constexpr std::string_view kEmptyInteger = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";
constexpr std::string_view kEmptyFloat = "cannot parse float from empty string";
constexpr std::string_view kInvalidFloat = "invalid float literal";

// Timestamp scan failures: input that ran out, a wrong character, a field outside its bounds, and
// characters left after the offset.
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kTooLong = "trailing input";

// Failures of `append_rfc3339`: negative nanoseconds, and values whose date or leap-second form
// cannot be written.
constexpr std::string_view kNegativeNanos = "out of range integral type conversion attempted";
constexpr std::string_view kBadDateTime = "invalid or out-of-range datetime";

// Years that the date-time arithmetic supports on output.
constexpr std::int64_t kMinYear = -262143;
// Checked only when writing; parsing takes exactly four year digits, so parsed years lie in 0 to
// 9999.
constexpr std::int64_t kMaxYear = 262142;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Rounds toward negative infinity rather than toward zero. For example, floor_div(-1, 86400) gives
// -1, not 0, so one second before the epoch falls on day -1 at second 86399.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Counts days since 1970-01-01 on the proleptic Gregorian calendar, treating March as the first
// month so that a leap day ends its year. Trace for 1970-01-01: y becomes 1969, era 4, yoe 369,
// doy 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of `days_from_civil`: day 0 gives 1970-01-01, and negative days resolve through the era
// shift.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2 ? 1 : 0), m, d};
}

bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, because it indexes the table directly; `parse_rfc3339` checks the
// month before it gets here.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Left-to-right scanner in the manner of a strict RFC 3339 parser: the first fault met
// decides the failure.
class DateTimeScanner {
 public:
  explicit DateTimeScanner(std::string_view text) : rest_(text) {}

  // Takes exactly `count` digits and consumes nothing when it fails: too few characters give
  // kTooShort, and a non-digit gives kInvalid.
  std::expected<std::int64_t, std::string_view> digits(std::size_t count) {
    if (rest_.size() < count) return std::unexpected(kTooShort);
    std::int64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (!is_digit(rest_[i])) return std::unexpected(kInvalid);
      value = value * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(count);
    return value;
  }

  std::expected<void, std::string_view> literal(char c) {
    if (rest_.empty()) return std::unexpected(kTooShort);
    if (rest_.front() != c) return std::unexpected(kInvalid);
    rest_.remove_prefix(1);
    return {};
  }

  // Returned by reference so that `parse_rfc3339` can consume the separator, fraction and offset
  // directly from the same view.
  std::string_view& rest() { return rest_; }

 private:
  std::string_view rest_;
};

// Declares `<var>_result` in the caller's scope and returns its error from the enclosing function,
// so the value is read afterwards as `*<var>_result`.
#define TOLV_SCAN(var, expr)                               \
  auto var##_result = (expr);                              \
  if (!var##_result) return std::unexpected(var##_result.error())

#define TOLV_SCAN_VOID(expr)                               \
  if (auto r_ = (expr); !r_) return std::unexpected(r_.error())

}  // namespace

// Returns nullopt for overflow or infinity and a signed zero for underflow. The callers decide
// what each means.
std::optional<double> parse_decimal_double(std::string_view text) {
  double value = 0.0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value,
                                   std::chars_format::general);
  if (res.ec == std::errc{}) {
    if (std::isinf(value)) return std::nullopt;
    return value;
  }
  // Out of range: tell overflow from underflow by the decimal exponent of the first
  // significant digit.
  const bool negative = !text.empty() && text.front() == '-';
  std::size_t i = negative ? 1 : 0;
  std::int64_t position = 0;  // decimal exponent of the first significant digit
  bool found = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (found) {
      ++position;
    } else if (text[i] != '0') {
      found = true;
    }
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    std::int64_t k = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      ++k;
      if (!found && text[i] != '0') {
        found = true;
        position = -k;
      }
    }
  }
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    for (; i < text.size() && is_digit(text[i]); ++i) {
      // Exponent digits stop accumulating past a billion, so a very long exponent cannot overflow
      // `exponent` and still counts as huge.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  if (found && position + exponent > 0) return std::nullopt;
  return negative ? -0.0 : 0.0;
}

// Accepts an optional '+' and decimal digits only; a '-' fails as an invalid digit. Leading zeros
// are allowed. Bounds are checked before each multiply and add: with max 255, "256" reaches 250,
// and 250 > 255 - 6 gives kTooLarge.
std::expected<std::uint64_t, std::string_view> parse_unsigned_text(std::string_view text,
                                                                   std::uint64_t max) {
  if (text.empty()) return std::unexpected(kEmptyInteger);
  std::string_view digits = text;
  if (digits.front() == '+') {
    if (digits.size() == 1) return std::unexpected(kInvalidDigit);
    digits.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::unexpected(kInvalidDigit);
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > max / 10) return std::unexpected(kTooLarge);
    value *= 10;
    if (value > max - d) return std::unexpected(kTooLarge);
    value += d;
  }
  return value;
}

std::expected<std::int64_t, std::string_view> parse_signed_text(std::string_view text,
                                                                 std::int64_t min,
                                                                 std::int64_t max) {
  if (text.empty()) return std::unexpected(kEmptyInteger);
  std::string_view digits = text;
  bool negative = false;
  // A lone sign fails as an invalid digit, just as an empty string fails as empty.
  if (digits.front() == '+' || digits.front() == '-') {
    if (digits.size() == 1) return std::unexpected(kInvalidDigit);
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  std::int64_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::unexpected(kInvalidDigit);
    const std::int64_t d = c - '0';
    // Negative numbers are built downward, so `min` is reachable without overflow. With min -128,
    // "-128" passes because -120 is not below -128 + 8, while "-129" fails as too small.
    if (negative) {
      if (value < min / 10) return std::unexpected(kTooSmall);
      value *= 10;
      if (value < min + d) return std::unexpected(kTooSmall);
      value -= d;
    } else {
      if (value > max / 10) return std::unexpected(kTooLarge);
      value *= 10;
      if (value > max - d) return std::unexpected(kTooLarge);
      value += d;
    }
  }
  return value;
}

std::expected<double, std::string_view> parse_double_text(std::string_view text) {
  if (text.empty()) return std::unexpected(kEmptyFloat);
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // The sign applies to infinity but is dropped for NaN, so "-nan" gives a quiet NaN.
  if (util::equals_ascii_ignore_case(body, "inf") || util::equals_ascii_ignore_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (util::equals_ascii_ignore_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
  }
  // At least one mantissa digit is required across both sides of the point: ".5" and "5." pass,
  // "." fails. An 'e' must be followed by digits, and the whole body must be consumed.
  if (mantissa_digits == 0) return std::unexpected(kInvalidFloat);
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::unexpected(kInvalidFloat);
  }
  if (i != body.size()) return std::unexpected(kInvalidFloat);

  // The number is rebuilt without any '+' because `from_chars` rejects a leading plus. Overflow
  // becomes a signed infinity here, while underflow stays the signed zero from
  // `parse_decimal_double`.
  std::string number;
  number.reserve(body.size() + 1);
  if (negative) number.push_back('-');
  number.append(body);
  const auto value = parse_decimal_double(number);
  if (!value) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  return *value;
}

// Checks are made left to right, so the first fault decides the error. Month and day bounds are
// checked as soon as each is read, but the day-in-month check waits until the whole string has
// been scanned.
std::expected<TimestampValue, std::string_view> parse_rfc3339(std::string_view text) {
  DateTimeScanner scan(text);
  TOLV_SCAN(year, scan.digits(4));
  TOLV_SCAN_VOID(scan.literal('-'));
  TOLV_SCAN(month, scan.digits(2));
  if (*month_result < 1 || *month_result > 12) return std::unexpected(kOutOfRange);
  TOLV_SCAN_VOID(scan.literal('-'));
  TOLV_SCAN(day, scan.digits(2));
  if (*day_result < 1 || *day_result > 31) return std::unexpected(kOutOfRange);

  auto& rest = scan.rest();
  if (rest.empty()) return std::unexpected(kTooShort);
  // Besides 'T', a lower-case 't' or a space is accepted between date and time.
  if (rest.front() != 'T' && rest.front() != 't' && rest.front() != ' ') {
    return std::unexpected(kInvalid);
  }
  rest.remove_prefix(1);

  TOLV_SCAN(hour, scan.digits(2));
  if (*hour_result > 23) return std::unexpected(kOutOfRange);
  TOLV_SCAN_VOID(scan.literal(':'));
  TOLV_SCAN(minute, scan.digits(2));
  if (*minute_result > 59) return std::unexpected(kOutOfRange);
  TOLV_SCAN_VOID(scan.literal(':'));
  TOLV_SCAN(second, scan.digits(2));
  if (*second_result > 60) return std::unexpected(kOutOfRange);

  std::int64_t nanos = 0;
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    if (rest.empty()) return std::unexpected(kTooShort);
    if (!is_digit(rest.front())) return std::unexpected(kInvalid);
    // Digits beyond the ninth are consumed but ignored, so extra precision is truncated, not
    // rounded. For example, ".5" gives 500000000 and ".1234567891" gives 123456789.
    std::int64_t scale = 100'000'000;
    std::size_t n = 0;
    while (n < rest.size() && is_digit(rest[n])) {
      if (n < 9) {
        nanos += (rest[n] - '0') * scale;
        scale /= 10;
      }
      ++n;
    }
    rest.remove_prefix(n);
  }

  std::int64_t offset_seconds = 0;
  if (rest.empty()) return std::unexpected(kTooShort);
  if (rest.front() == 'Z' || rest.front() == 'z') {
    rest.remove_prefix(1);
  } else {
    bool negative = false;
    if (rest.front() == '+') {
      rest.remove_prefix(1);
    } else if (rest.front() == '-') {
      negative = true;
      rest.remove_prefix(1);
    } else if (rest.starts_with("\xE2\x88\x92")) {  // U+2212 MINUS SIGN
      negative = true;
      rest.remove_prefix(3);
    } else {
      return std::unexpected(kInvalid);
    }
    if (rest.size() < 2) return std::unexpected(kTooShort);
    if (!is_digit(rest[0]) || !is_digit(rest[1])) return std::unexpected(kInvalid);
    const std::int64_t offset_hours = (rest[0] - '0') * 10 + (rest[1] - '0');
    rest.remove_prefix(2);
    TOLV_SCAN_VOID(scan.literal(':'));
    if (rest.size() < 2) return std::unexpected(kTooShort);
    if (!is_digit(rest[0]) || !is_digit(rest[1])) return std::unexpected(kInvalid);
    // The minutes' tens digit is checked before the hour bound, so "+24:60" and "+24:00" both give
    // kOutOfRange, each from a different check.
    if (rest[0] >= '6') return std::unexpected(kOutOfRange);
    const std::int64_t offset_minutes = (rest[0] - '0') * 10 + (rest[1] - '0');
    rest.remove_prefix(2);
    if (offset_hours > 23) return std::unexpected(kOutOfRange);
    offset_seconds = offset_hours * 3600 + offset_minutes * 60;
    if (negative) offset_seconds = -offset_seconds;
  }
  if (!rest.empty()) return std::unexpected(kTooLong);

  const std::int64_t year = *year_result;
  const auto month = static_cast<unsigned>(*month_result);
  const auto day = static_cast<unsigned>(*day_result);
  if (day > days_in_month(year, month)) return std::unexpected(kOutOfRange);

  std::int64_t second = *second_result;
  // Nanoseconds can then reach 1,999,999,999, which still fits int32. `append_rfc3339` writes this
  // form back as second 60.
  if (second == 60) {
    // A leap second is kept as second 59 with a second's worth of extra nanoseconds.
    second = 59;
    nanos += 1'000'000'000;
  }
  // The offset is subtracted to give UTC: "10:00:00+02:00" becomes 08:00:00 of the same day.
  const std::int64_t seconds = days_from_civil(year, month, day) * 86400 + *hour_result * 3600 +
                               *minute_result * 60 + second - offset_seconds;
  return TimestampValue{seconds, static_cast<std::int32_t>(nanos)};
}

std::expected<void, std::string_view> append_rfc3339(std::string& out, std::int64_t seconds,
                                                     std::int32_t nanos) {
  // The output is always UTC and always ends in "+00:00", never 'Z'.
  if (nanos < 0) return std::unexpected(kNegativeNanos);
  // Far beyond the supported years; also keeps the day arithmetic below from overflowing.
  constexpr std::int64_t kSecondsLimit = 9'000'000'000'000;
  if (seconds > kSecondsLimit || seconds < -kSecondsLimit) return std::unexpected(kBadDateTime);
  // `floor_div` keeps `second_of_day` in 0 to 86399 for times before the epoch too.
  const std::int64_t days = floor_div(seconds, 86400);
  const std::int64_t second_of_day = seconds - days * 86400;
  // Nanoseconds of one billion or more are accepted only on a :59 second, mirroring how
  // `parse_rfc3339` stores a leap second.
  if (nanos >= 2'000'000'000 || (nanos >= 1'000'000'000 && second_of_day % 60 != 59)) {
    return std::unexpected(kBadDateTime);
  }
  const Civil date = civil_from_days(days);
  if (date.year < kMinYear || date.year > kMaxYear) return std::unexpected(kBadDateTime);

  std::int64_t second = second_of_day % 60;
  std::int32_t fraction = nanos;
  if (fraction >= 1'000'000'000) {
    second = 60;
    fraction -= 1'000'000'000;
  }
  // Years outside 0 to 9999 get a sign and at least four digits: -1 is written as "-0001" and
  // 10000 as "+10000".
  if (date.year >= 0 && date.year <= 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}", date.year);
  } else {
    fmt::format_to(std::back_inserter(out), "{:+05}", date.year);
  }
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day,
                 second_of_day / 3600, second_of_day / 60 % 60, second);
  // The fraction uses the shortest of 3, 6 or 9 digits that loses nothing: 500000000 is written as
  // ".500" and 123456000 as ".123456". A zero fraction is omitted.
  if (fraction != 0) {
    if (fraction % 1'000'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:03}", fraction / 1'000'000);
    } else if (fraction % 1'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:06}", fraction / 1'000);
    } else {
      fmt::format_to(std::back_inserter(out), ".{:09}", fraction);
    }
  }
  out += "+00:00";
  return {};
}

namespace {
// A character's index here is its 6-bit value; `base64_value` is the inverse lookup.
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

// Writes each 3-byte group as 4 characters and pads a final partial group with '='. For example,
// "M" (0x4D) has top six bits 19 ('T') and next bits 16 ('Q'), giving "TQ==".
void append_base64(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kBase64Alphabet[v >> 18]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  const std::size_t left = bytes.size() - i;
  if (left == 1) {
    const std::uint32_t v = byte(i) << 16;
    out.push_back(kBase64Alphabet[v >> 18]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out += "==";
  } else if (left == 2) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out.push_back(kBase64Alphabet[v >> 18]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
}

std::optional<std::string> decode_base64(std::string_view text) {
  std::size_t length = text.size();
  // Padding is stripped only when the length is a multiple of 4; unpadded input with a remainder
  // of 2 or 3 also decodes. A remainder of 1 cannot hold a whole byte, so it is rejected, and an
  // '=' anywhere else fails as an invalid character.
  if (length % 4 == 0 && length >= 2 && text[length - 1] == '=') {
    length -= text[length - 2] == '=' ? 2 : 1;
  }
  if (length % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(length * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const int v = base64_value(text[i]);
    if (v < 0) return std::nullopt;
    buffer = buffer << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    // A byte is emitted every time eight or more bits are pending; only the lowest bits of
    // `buffer` are ever read.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero in the canonical form.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace tolv::proto_json
