/*
 * Converts option text to typed values. parse_unsigned reads digits in a given radix up to a
 * maximum and reports one IntegerError, which integer_error_text turns into message text.
 * parse_client_id and parse_control_endpoint_option first refuse invalid UTF-8, then give either
 * the value or a one-line reason.
 */
#include "main/converters.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/text_trim.hpp"
#include "util/utf8.hpp"

namespace tolv::main {

std::string_view integer_error_text(IntegerError error) {
  switch (error) {
    case IntegerError::kEmpty: return "cannot parse integer from empty string";
    case IntegerError::kInvalidDigit: return "invalid digit found in string";
    case IntegerError::kTooLarge: return "number too large to fit in target type";
  }
  // Reached only for a value outside the three enumerators, and gives empty text.
  return {};
}

std::expected<std::uint64_t, IntegerError> parse_unsigned(std::string_view text, unsigned radix,
                                                         std::uint64_t max) {
  if (text.empty()) return std::unexpected(IntegerError::kEmpty);
  // A lone sign counts as an invalid digit. A "+" is dropped, but a "-" stays and fails the digit
  // check below, so "-1" is refused.
  if (text.front() == '+' || text.front() == '-') {
    if (text.size() == 1) return std::unexpected(IntegerError::kInvalidDigit);
    if (text.front() == '+') text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit = 0;
    // Letters in either case give 10 to 35, and the radix check refuses those too high: 'x' is 33,
    // so it fails in radix 10.
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'Z') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::unexpected(IntegerError::kInvalidDigit);
    if (digit >= radix) return std::unexpected(IntegerError::kInvalidDigit);
    // Digits are checked one at a time, so an overflow before a bad digit wins.
    if (value > (max - digit) / radix) return std::unexpected(IntegerError::kTooLarge);
    // The check above keeps value * radix + digit at or below max. With max 255 and "256", value
    // 25 and digit 6 give (255-6)/10 = 24, and 25 > 24 is too large. With "255" the bound is 25
    // and the value passes.
    value = value * radix + digit;
  }
  return value;
}

std::expected<std::uint64_t, std::string> parse_client_id(std::string_view text) {
  if (!util::is_valid_utf8(text)) return std::unexpected(std::string(kInvalidUtf8));
  const std::string_view trimmed = util::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(std::string("client id must not be empty"));

  std::expected<std::uint64_t, IntegerError> parsed;
  constexpr std::uint64_t kMax = UINT64_MAX;
  auto is_hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  // A 0x prefix means hexadecimal, and so do exactly 16 hexadecimal digits, so "1111111111111111"
  // is read in base 16. Anything else is read as decimal.
  if (trimmed.starts_with("0x") || trimmed.starts_with("0X")) {
    parsed = parse_unsigned(trimmed.substr(2), 16, kMax);
  } else if (trimmed.size() == 16 && std::all_of(trimmed.begin(), trimmed.end(), is_hex)) {
    parsed = parse_unsigned(trimmed, 16, kMax);
  } else {
    parsed = parse_unsigned(trimmed, 10, kMax);
  }
  if (!parsed) {
    // The message quotes the trimmed text, not the raw option value.
    return std::unexpected(fmt::format("invalid client id `{}`: {}", trimmed, integer_error_text(parsed.error())));
  }
  return *parsed;
}

std::expected<grpc::LocalControlEndpoint, std::string> parse_control_endpoint_option(std::string_view text) {
  // Checking here gives invalid bytes the shared UTF-8 message instead of the endpoint parser's.
  if (!util::is_valid_utf8(text)) return std::unexpected(std::string(kInvalidUtf8));
  auto endpoint = grpc::parse_local_control_endpoint(text);
  if (!endpoint) return std::unexpected(endpoint.error().message());
  return *endpoint;
}

}  // namespace tolv::main
