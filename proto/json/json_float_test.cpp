/*
 * Compares the shortest-text writer with fixed strings for signed zeros, whole values, repeating
 * fractions, the switch to exponents at 1e16 and 1.5e-6, and the smallest subnormal and largest
 * finite doubles.
 */
#include "proto/json/json_float.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace tolv::proto_json {
namespace {

TEST(ShortestDouble, MatchesTheMappingForm) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},       {-0.0, "-0.0"},     {2.0, "2.0"},         {100.0, "100.0"},
      {0.1, "0.1"},       {1.0 / 3, "0.3333333333333333"},          {1e15, "1000000000000000.0"},
      {1e16, "1e16"},     {1.25e17, "1.25e17"}, {1e-5, "0.00001"},  {1.5e-6, "1.5e-6"},
      {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& [value, text] : cases) {
    std::string out;
    append_shortest_double(out, value);
    EXPECT_EQ(out, text);
  }
}

}  // namespace
}  // namespace tolv::proto_json
