/*
 * Checks the text forms: RFC 3339 output reads back to the same instant across years 0 to 9999 and
 * every fraction width, years outside four digits get a sign, malformed timestamps fail with the
 * message of their first fault, base64 round-trips each tail length, and decimal text too large
 * for a double fails while underflow gives a signed zero.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "proto/json/value_text.hpp"

namespace tolv::proto_json {
namespace {

TEST(Rfc3339, WrittenInstantsReadBackEqual) {
  // Spread over years 0 to 9999, with every fraction width.
  const std::int32_t nanos[] = {0, 1, 999'999'999, 120'000'000, 45'000, 7};
  // The bounds are the first second of year 0 and of year 10000, both pinned in the next test; a
  // step of 7,777,777,777 s gives 41 instants, and the nanos above give fraction widths 0, 9, 9,
  // 3, 6 and 9.
  for (std::int64_t seconds = -62'167'219'200; seconds < 253'402'300'800;
       seconds += 7'777'777'777) {
    for (std::int32_t n : nanos) {
      std::string text;
      ASSERT_TRUE(append_rfc3339(text, seconds, n));
      auto back = parse_rfc3339(text);
      ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
      EXPECT_EQ(*back, (TimestampValue{seconds, n})) << text;
    }
  }
}

TEST(Rfc3339, YearsOutsideFourDigitsCarryASign) {
  std::string late;
  ASSERT_TRUE(append_rfc3339(late, 253'402'300'800, 0));
  // One second past the end of year 9999 needs a fifth year digit and so a leading plus.
  EXPECT_EQ(late, "+10000-01-01T00:00:00+00:00");
  std::string early;
  // One second before year 0 writes year -1 as a minus sign and four digits.
  ASSERT_TRUE(append_rfc3339(early, -62'167'219'201, 0));
  EXPECT_EQ(early, "-0001-12-31T23:59:59+00:00");
  std::string zero;
  ASSERT_TRUE(append_rfc3339(zero, -62'167'219'200, 0));
  EXPECT_EQ(zero, "0000-01-01T00:00:00+00:00");
  // The smallest int64 fails rather than writing any date.
  std::string out;
  EXPECT_EQ(append_rfc3339(out, std::numeric_limits<std::int64_t>::min(), 0).error(),
            "invalid or out-of-range datetime");
}

TEST(Rfc3339, ShortTextsFailAtTheirFirstFault) {
  EXPECT_EQ(parse_rfc3339("").error(), "premature end of input");
  EXPECT_EQ(parse_rfc3339("2024").error(), "premature end of input");
  // Five characters would also be too short, yet the colon where a year digit belongs is reported
  // first.
  EXPECT_EQ(parse_rfc3339("12:00").error(), "input contains invalid characters");
  EXPECT_EQ(parse_rfc3339("2024-13-01T00:00:00Z").error(), "input is out of range");
  EXPECT_EQ(parse_rfc3339("2024-05-00T00:00:00Z").error(), "input is out of range");
  EXPECT_EQ(parse_rfc3339("2024-05-01T00:00:00+0100").error(), "input contains invalid characters");
}

TEST(Base64, EncodesEveryTailLengthAndDecodesItBack) {
  const std::string bytes("\x00\xff\x10\x80\x7f", 5);
  // Entry n is the encoding of the first n bytes: one leftover byte gives two pad signs, two
  // leftover bytes give one.
  const char* expected[] = {"", "AA==", "AP8=", "AP8Q", "AP8QgA==", "AP8QgH8="};
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    std::string text;
    append_base64(text, bytes.substr(0, n));
    EXPECT_EQ(text, expected[n]);
    EXPECT_EQ(decode_base64(text), bytes.substr(0, n));
  }
  // Text without padding is accepted.
  EXPECT_EQ(decode_base64("AP8"), std::string("\x00\xff", 2));
  EXPECT_FALSE(decode_base64("A").has_value());
  // Characters of the URL-safe alphabet are rejected.
  EXPECT_FALSE(decode_base64("AP-_").has_value());
  EXPECT_FALSE(decode_base64("AB==").has_value());  // non-zero leftover bits
}

TEST(DecimalDouble, OverflowFailsAndUnderflowIsZero) {
  EXPECT_FALSE(parse_decimal_double("1e309").has_value());
  // The small mantissa does not rescue a large exponent: -0.0001e313 is -1e309 and still
  // overflows.
  EXPECT_FALSE(parse_decimal_double("-0.0001e313").has_value());
  EXPECT_EQ(parse_decimal_double("1e308"), 1e308);
  EXPECT_EQ(parse_decimal_double("1e-400"), 0.0);
  EXPECT_TRUE(std::signbit(*parse_decimal_double("-1e-400")));
  EXPECT_EQ(parse_decimal_double("4.9e-324"), 4.9e-324);
  // A zero mantissa stays zero whatever its exponent.
  EXPECT_EQ(parse_decimal_double("0e99999999999999"), 0.0);
}

}  // namespace
}  // namespace tolv::proto_json
