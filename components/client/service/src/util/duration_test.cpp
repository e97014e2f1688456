/*
 * Tests Duration's debug text and its exact conversions at the edges of the range.
 */
#include "util/duration.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace tolv::util {
namespace {

TEST(Duration, DebugTextPicksTheLargestUnitAndTrimsTheFraction) {
  struct Case {
    Duration d;
    const char* text;
  };
  // Each unit branch of debug_text is hit. 15'625'000 ns splits into 15 ms with 625'000 left over,
  // which prints as "15.625ms" once the zeros are dropped.
  const Case cases[] = {
      {Duration::from_millis(200), "200ms"},
      {Duration::from_nanos(15'625'000), "15.625ms"},
      {Duration{1, 500'000'000}, "1.5s"},
      {Duration{1, 1}, "1.000000001s"},
      {Duration::from_secs(4), "4s"},
      {Duration::from_micros(1), "1\u00b5s"},
      {Duration::from_nanos(1'500), "1.5\u00b5s"},
      {Duration::from_nanos(999), "999ns"},
      {Duration{}, "0ns"},
      {Duration{std::numeric_limits<std::uint64_t>::max(), 999'999'999}, "18446744073709551615.999999999s"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.d), c.text);
  EXPECT_EQ(fmt::format("{}", Duration::from_millis(200)), "200ms");
}

TEST(Duration, ExactNanosecondArithmetic) {
  const Duration largest{std::numeric_limits<std::uint64_t>::max(), 999'999'999};
  const Nanos128 ns = largest.total_nanos();
  EXPECT_EQ(Duration::from_total_nanos(ns), largest);
  // One nanosecond past the largest value needs seconds above UINT64_MAX, so from_total_nanos
  // gives nullopt.
  EXPECT_EQ(Duration::from_total_nanos(ns + 1), std::nullopt);
  EXPECT_EQ(Duration::from_millis(1'500), (Duration{1, 500'000'000}));
  // A negative chrono span clamps to zero rather than wrapping through the unsigned cast.
  EXPECT_EQ(Duration::from_chrono(std::chrono::milliseconds(-3)), Duration{});
  EXPECT_EQ(largest.to_chrono(), std::chrono::nanoseconds::max());
  EXPECT_LT((Duration{0, 999'999'999}), (Duration{1, 0}));
}

}  // namespace
}  // namespace tolv::util
