#pragma once
// Text forms of the mapping's value kinds: number text rules, RFC 3339 timestamps and
// base64. Failures are the mapping's message texts, without position.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolv::proto_json {

// A decimal number in JSON number syntax (an optional minus sign, digits, an optional
// fraction and exponent) as the nearest double; nullopt when its magnitude is too large
// for a double. Magnitudes too small become zero.
[[nodiscard]] std::optional<double> parse_decimal_double(std::string_view text);

// Integer text: an optional sign ("+" only for unsigned kinds) and one or more digits.
// Failures: "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in target type".
[[nodiscard]] std::expected<std::uint64_t, std::string_view> parse_unsigned_text(
    std::string_view text, std::uint64_t max);
[[nodiscard]] std::expected<std::int64_t, std::string_view> parse_signed_text(
    std::string_view text, std::int64_t min, std::int64_t max);

// Float text: an optional sign, then a decimal literal or inf, infinity, nan in any case.
// Failures: "cannot parse float from empty string", "invalid float literal".
[[nodiscard]] std::expected<double, std::string_view> parse_double_text(std::string_view text);

struct TimestampValue {
  std::int64_t seconds = 0;  // since the Unix epoch
  std::int32_t nanos = 0;    // 1e9 or more only for a leap second (second 59 of a minute)
  friend bool operator==(const TimestampValue&, const TimestampValue&) = default;
};

// RFC 3339 date-time text to UTC. Failures: "premature end of input", "input contains
// invalid characters", "input is out of range", "trailing input".
[[nodiscard]] std::expected<TimestampValue, std::string_view> parse_rfc3339(std::string_view text);

// Appends the instant as RFC 3339 in UTC with offset +00:00 and 0, 3, 6 or 9 fraction
// digits. Failures: "out of range integral type conversion attempted" (negative nanos),
// "invalid or out-of-range datetime".
[[nodiscard]] std::expected<void, std::string_view> append_rfc3339(std::string& out,
                                                                   std::int64_t seconds,
                                                                   std::int32_t nanos);

// Standard alphabet, padded with "=".
void append_base64(std::string& out, std::string_view bytes);
// Standard alphabet, padding optional; nullopt for any other text.
[[nodiscard]] std::optional<std::string> decode_base64(std::string_view text);

}  // namespace tolv::proto_json
