#pragma once
// Value converters of the command line: option text to typed value, or one reason.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "grpc/local_control_endpoint.hpp"

namespace tolv::main {

// The parser's refusal of a text value that is not UTF-8.
inline constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 was detected";

enum class IntegerError : std::uint8_t { kEmpty, kInvalidDigit, kTooLarge };

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
[[nodiscard]] std::string_view integer_error_text(IntegerError error);

// An unsigned number in `radix` with one optional leading "+", at most `max`.
[[nodiscard]] std::expected<std::uint64_t, IntegerError> parse_unsigned(std::string_view text,
                                                                       unsigned radix,
                                                                       std::uint64_t max);

// `--client-id`: "0x"/"0X" hexadecimal, exactly 16 hexadecimal digits, or decimal.
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_client_id(std::string_view text);

// `--control-endpoint`: the endpoint, or the endpoint parser's message.
[[nodiscard]] std::expected<grpc::LocalControlEndpoint, std::string> parse_control_endpoint_option(
    std::string_view text);

}  // namespace tolv::main
