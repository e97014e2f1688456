/*
 * Checks the jitter range and doubling of next_backoff_delay over many draws, and that no random
 * value is drawn below 5 ms.
 */
#include "util/backoff.hpp"

#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace tolv::util {
namespace {

using std::chrono::milliseconds;

// In the last case, a positive jitter saturates at max, a negative one reaches max - max/5, and
// doubling would overflow, so the next delay is the maximum of 7 ms.
TEST(NextBackoffDelay, JittersAFifthEachWayAndDoublesToTheMaximum) {
  const struct {
    milliseconds current, maximum, low, high, next;
  } cases[] = {
      {milliseconds(1000), milliseconds(30000), milliseconds(800), milliseconds(1200), milliseconds(2000)},
      {milliseconds(20000), milliseconds(30000), milliseconds(16000), milliseconds(24000), milliseconds(30000)},
      {milliseconds(30000), milliseconds(30000), milliseconds(24000), milliseconds(36000), milliseconds(30000)},
      {milliseconds(3), milliseconds(30000), milliseconds(3), milliseconds(3), milliseconds(6)},
      {milliseconds(5), milliseconds(30000), milliseconds(4), milliseconds(6), milliseconds(10)},
      {milliseconds(0), milliseconds(30000), milliseconds(0), milliseconds(0), milliseconds(0)},
      // Doubling would overflow: the maximum; the delay saturates.
      {milliseconds::max(), milliseconds(7), milliseconds::max() - milliseconds::max() / 5, milliseconds::max(),
       milliseconds(7)},
  };
  // A fixed seed makes the draws repeat from run to run.
  std::mt19937_64 random(59);
  for (const auto& c : cases) {
    // Both ends of the range show up, and nothing outside it.
    milliseconds lowest = milliseconds::max(), highest = milliseconds::min();
    // Each pass starts from the case's state, so state.current must equal the case's next value
    // every time.
    for (int i = 0; i < 2000; ++i) {
      BackoffState state{c.current, c.maximum};
      const milliseconds delay = next_backoff_delay(state, random);
      EXPECT_EQ(state.current, c.next) << c.current.count();
      lowest = std::min(lowest, delay);
      highest = std::max(highest, delay);
    }
    EXPECT_GE(lowest, c.low) << c.current.count();
    EXPECT_LE(highest, c.high) << c.current.count();
    // At or below 1000 ms there are at most 401 jitter values, so 2000 draws are expected to reach
    // both ends. Larger delays are only checked to stay inside the range.
    if (c.current.count() <= 1000) {  // few enough values to reach both ends
      EXPECT_EQ(lowest, c.low) << c.current.count();
      EXPECT_EQ(highest, c.high) << c.current.count();
    }
  }
}

TEST(NextBackoffDelay, DrawsNothingBelowFiveMilliseconds) {
  int draws = 0;
  auto counting = [&draws] {
    ++draws;
    return std::uint64_t{0};
  };
  BackoffState state{milliseconds(4), milliseconds(100)};
  // 4 ms is below 5, so nothing is drawn and there is no jitter; current doubles to 8 ms.
  EXPECT_EQ(next_backoff_delay(state, counting), milliseconds(4));
  EXPECT_EQ(draws, 0);
  // At 8 ms the span is 1, and the draw of 0 gives 0 % 3 - 1 = -1, so the delay is 7 ms.
  EXPECT_EQ(next_backoff_delay(state, counting), milliseconds(8) - milliseconds(1));
  EXPECT_EQ(draws, 1);
}

}  // namespace
}  // namespace tolv::util
