/*
 * Unit tests that pin down two number helpers. format_trimmed_float is checked value by value
 * against the exact text it must give. percentile_nearest_rank is checked for its rank rule, the
 * inputs it refuses, its skipping of absent values and the order it sorts in. Each table test
 * loops over its cases and names the failing input in the message.
 */
#include "util/number_text.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace tolv::util {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(FormatTrimmedFloat, RoundsAndTrims) {
  struct Case {
    double value;
    const char* text;
  };
  // The cases cover whole numbers, rounding to two decimals with trailing zeros dropped, and
  // values that round to zero losing their sign (-0.0 and -0.004 both give "0"). They also cover
  // binary values sitting just off a decimal tie, and the text for infinities and for NaN of
  // either sign.
  const Case cases[] = {
      {12.0, "12"},
      {12.5, "12.5"},
      {3.14159, "3.14"},
      {1.999, "2"},
      {100, "100"},
      {0, "0"},
      {-0.0, "0"},
      {0.004, "0"},
      {-0.004, "0"},
      {0.006, "0.01"},
      {-0.006, "-0.01"},
      {0.005, "0.01"},    // not below the threshold; the double lies above 0.005
      {-0.005, "-0.01"},
      {-2.5, "-2.5"},
      {0.125, "0.12"},    // exact tie: to even
      {0.375, "0.38"},    // exact tie: to even
      {2.675, "2.67"},    // 2.67499999... in binary
      {1.005, "1"},       // 1.00499999... in binary
      {1e20, "100000000000000000000"},
      {-1234567.891, "-1234567.89"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {kNaN, "NaN"},
      {-kNaN, "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_trimmed_float(c.value), c.text) << "value " << c.value;
  }
}

// 1e300 comes out as 301 characters, all of them digits, so the text has no exponent, sign or
// decimal point.
TEST(FormatTrimmedFloat, WritesHugeValuesWithoutExponent) {
  const auto text = format_trimmed_float(1e300);
  EXPECT_EQ(text.size(), 301u);
  EXPECT_EQ(text.substr(0, 4), "1000");
  EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos);
}

std::vector<double> one_to(int n) {
  std::vector<double> v;
  // Reverse order: the helper must sort.
  for (int i = n; i >= 1; --i) v.push_back(i);
  return v;
}

// The rank is ceil(n * p / 100) into the sorted values: for 20 values at p 95, 20 * 95 / 100 = 19,
// which picks 19. A p of 0 or above 100, an empty input, or an n * p that overflows gives no
// value. Duplicates keep their places: {1, 2, 2, 3} at 50 takes rank 2, value 2.
TEST(PercentileNearestRank, PicksRankCeilNTimesPOver100) {
  struct Case {
    std::vector<double> values;
    std::uint64_t p;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {one_to(10), 50, 5},
      {one_to(10), 95, 10},
      {one_to(10), 99, 10},
      {one_to(10), 1, 1},
      {one_to(10), 100, 10},
      {one_to(10), 11, 2},  // 1.1 rounds up to rank 2
      {one_to(100), 95, 95},
      {one_to(20), 95, 19},
      {{7.5}, 1, 7.5},
      {{7.5}, 50, 7.5},
      {{7.5}, 99, 7.5},
      {{}, 50, std::nullopt},
      {one_to(10), 0, std::nullopt},
      {one_to(10), 101, std::nullopt},
      {one_to(3), std::numeric_limits<std::uint64_t>::max(), std::nullopt},  // n * p overflows
      {{3, 1, 2, 2}, 50, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentile_nearest_rank(c.values, c.p), c.expected)
        << c.values.size() << " values, p " << c.p;
  }
}

TEST(PercentileNearestRank, SkipsAbsentValues) {
  const std::vector<std::optional<double>> values = {std::nullopt, 30, std::nullopt, 10, 20};
  EXPECT_EQ(percentile_nearest_rank(values, 50), 20);  // rank 2 of {10, 20, 30}
  EXPECT_EQ(percentile_nearest_rank(values, 100), 30);

  // An input with only absent values leaves nothing to rank and gives no value, as an empty one
  // does.
  const std::vector<std::optional<double>> none = {std::nullopt, std::nullopt};
  EXPECT_EQ(percentile_nearest_rank(none, 50), std::nullopt);
}

TEST(PercentileNearestRank, SortsByTotalOrder) {
  // -NaN < -inf < -1 < -0 < +0 < 1 < inf < +NaN.
  const std::vector<double> values = {kNaN, 1, 0.0, -kInf, -0.0, kInf, -1, -kNaN};
  // at(rank) turns a rank into p = rank * 100 / 8 by integer division, so rank 3 gives p 37 and
  // ceil(8 * 37 / 100) = ceil(2.96) = 3. Each rank from 1 to 8 comes back to itself.
  auto at = [&](std::uint64_t rank) {
    return percentile_nearest_rank(values, rank * 100 / values.size()).value();
  };
  // NaN never compares equal, and -0 equals +0, so these ranks are checked through isnan and
  // signbit instead.
  EXPECT_TRUE(std::isnan(at(1)) && std::signbit(at(1)));
  EXPECT_EQ(at(2), -kInf);
  EXPECT_EQ(at(3), -1);
  EXPECT_TRUE(at(4) == 0 && std::signbit(at(4)));
  EXPECT_TRUE(at(5) == 0 && !std::signbit(at(5)));
  EXPECT_EQ(at(6), 1);
  EXPECT_EQ(at(7), kInf);
  EXPECT_TRUE(std::isnan(at(8)) && !std::signbit(at(8)));
}

}  // namespace
}  // namespace tolv::util
