/*
 * Table tests for the converters: accepted and refused client id texts with their exact messages,
 * round trips of the logged id form, the control endpoint option, and parse_unsigned's range and
 * error kinds.
 */
#include "main/converters.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tolv::main {
namespace {

TEST(ParseClientId, AcceptedForms) {
  struct Case {
    std::string_view text;
    std::uint64_t id;
  };
  // A "+" after 0x is accepted because the prefix is cut off before parse_unsigned reads the
  // digits. Trimming also removes Unicode white space such as the ideographic space.
  const Case cases[] = {
      {"0x1F", 31},
      {"0X1f", 31},
      {"00000000000000ff", 255},
      {"00000000000000FF", 255},
      {"1111111111111111", 0x1111111111111111ull},  // 16 digits read as hexadecimal
      {"12345", 12345},
      {"+12345", 12345},
      {"0x+1f", 31},
      {" \t12345\u3000", 12345},
      {"18446744073709551615", UINT64_MAX},
      {"0xFFFFFFFFFFFFFFFF", UINT64_MAX},
  };
  for (const auto& c : cases) {
    auto id = parse_client_id(c.text);
    ASSERT_TRUE(id.has_value()) << c.text << ": " << id.error();
    EXPECT_EQ(*id, c.id) << c.text;
  }
}

TEST(ParseClientId, TheLoggedFormReadsBack) {
  for (std::uint64_t id : {std::uint64_t{0}, std::uint64_t{255}, std::uint64_t{0xDEADBEEF00C0FFEE}, std::uint64_t{UINT64_MAX}}) {
    // {:016X} writes 16 uppercase hexadecimal digits with no prefix, and the 16-digit rule reads
    // them back as hexadecimal. For example, 255 becomes 00000000000000FF.
    EXPECT_EQ(parse_client_id(fmt::format("{:016X}", id)), id);
  }
}

TEST(ParseClientId, RefusedWithReason) {
  struct Case {
    std::string text;
    std::string message;
  };
  // "0x" leaves no digits, which gives kEmpty. "-1" keeps its sign and fails on '-'. A decimal
  // overflow is reported even when a bad digit follows it.
  const Case cases[] = {
      {"0x", "invalid client id `0x`: cannot parse integer from empty string"},
      {"-1", "invalid client id `-1`: invalid digit found in string"},
      {"+", "invalid client id `+`: invalid digit found in string"},
      {"0x+", "invalid client id `0x+`: invalid digit found in string"},
      {"12a", "invalid client id `12a`: invalid digit found in string"},
      {"0xg", "invalid client id `0xg`: invalid digit found in string"},
      {"18446744073709551616", "invalid client id `18446744073709551616`: number too large to fit in target type"},
      {"0x10000000000000000", "invalid client id `0x10000000000000000`: number too large to fit in target type"},
      // The overflow comes before the bad digit, so it is the reason.
      {"99999999999999999999x", "invalid client id `99999999999999999999x`: number too large to fit in target type"},
      {"  12 34 ", "invalid client id `12 34`: invalid digit found in string"},
      {"   ", "client id must not be empty"},
      {"", "client id must not be empty"},
      {"\xff", "invalid UTF-8 was detected"},
  };
  for (const auto& c : cases) {
    auto id = parse_client_id(c.text);
    ASSERT_FALSE(id.has_value()) << c.text;
    EXPECT_EQ(id.error(), c.message) << c.text;
  }
}

TEST(ParseControlEndpointOption, ConvertsOrGivesTheEndpointMessage) {
  auto def = parse_control_endpoint_option(grpc::kDefaultControlEndpointText);
  ASSERT_TRUE(def.has_value());
  ASSERT_NE(def->tcp(), nullptr);
  EXPECT_EQ(def->tcp()->address, util::SocketAddress::v4({127, 0, 0, 1}, 50051));

  EXPECT_EQ(parse_control_endpoint_option("   ").error(), "local control endpoint must not be empty");
  // A host name is refused; the TCP form needs an address.
  EXPECT_EQ(parse_control_endpoint_option("tcp://localhost:1").error(),
            "invalid TCP local control endpoint: localhost:1");
  // The UTF-8 check runs before the endpoint parser, so the shared message comes back.
  EXPECT_EQ(parse_control_endpoint_option("npipe://\xff").error(), "invalid UTF-8 was detected");
}

TEST(ParseUnsigned, RangeAndReasons) {
  // 255 is exactly UINT8_MAX, and 256 is one past it.
  EXPECT_EQ(parse_unsigned("255", 10, UINT8_MAX), 255u);
  EXPECT_EQ(parse_unsigned("256", 10, UINT8_MAX).error(), IntegerError::kTooLarge);
  EXPECT_EQ(parse_unsigned("4294967296", 10, UINT32_MAX).error(), IntegerError::kTooLarge);
  EXPECT_EQ(parse_unsigned("", 10, UINT32_MAX).error(), IntegerError::kEmpty);
  // 'x' is digit 33, which is not below radix 10. Only parse_client_id strips the 0x prefix.
  EXPECT_EQ(parse_unsigned("0x10", 10, UINT32_MAX).error(), IntegerError::kInvalidDigit);
  // parse_unsigned does not trim, so a leading space is an invalid digit.
  EXPECT_EQ(parse_unsigned(" 1", 10, UINT32_MAX).error(), IntegerError::kInvalidDigit);
  EXPECT_EQ(parse_unsigned("010", 10, UINT32_MAX), 10u);  // decimal, not octal
}

}  // namespace
}  // namespace tolv::main
