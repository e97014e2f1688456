/*
 * Checks which accept errors pause the loop, how the pause grows within one episode, and that a
 * success starts the next episode afresh.
 */
#include "util/accept_backoff.hpp"

#include <cerrno>
#include <vector>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace tolv::util {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;
using boost::system::system_category;

TEST(AcceptBackoff, PausesOnlyWhenTheSystemIsExhausted) {
  struct Case {
    error_code ec;
    bool pauses;
  };
  const std::vector<Case> cases = {
      {error_code(EMFILE, system_category()), true},
      {error_code(ENFILE, system_category()), true},
      {error_code(ENOBUFS, system_category()), true},
      {error_code(ENOMEM, system_category()), true},
      {boost::asio::error::connection_aborted, false},
      {boost::asio::error::connection_reset, false},
      {boost::asio::error::interrupted, false},
      {error_code(EPROTO, system_category()), false},
      // The same number in another category is not the system's.
      {error_code(EMFILE, boost::system::generic_category()), false},
  };
  for (const Case& c : cases) {
    // A fresh object per case, so each exhausting failure is the first of its episode and must
    // report it.
    AcceptBackoff backoff;
    EXPECT_EQ(backoff.after_failure(c.ec).has_value(), c.pauses) << c.ec.message();
    EXPECT_EQ(backoff.episode_began(), c.pauses) << c.ec.message();
  }
}

TEST(AcceptBackoff, PauseGrowsToOneSecondAndIsReportedOncePerEpisode) {
  const error_code emfile(EMFILE, system_category());
  AcceptBackoff backoff;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<bool> began;
  // Seven exhaustion failures give 100, 200, 400 and 800 ms, then 1600 capped to 1000 ms three
  // times.
  for (int i = 0; i < 7; ++i) {
    pauses.push_back(*backoff.after_failure(emfile));
    began.push_back(backoff.episode_began());
    // After the fourth failure, a non-exhaustion failure returns nothing and clears began_ but
    // keeps pause_. The fifth failure therefore continues from 800 ms and reports no new episode.
    if (i == 3) {
      // A connection that was aborted meanwhile neither ends nor restarts the episode.
      EXPECT_FALSE(backoff.after_failure(boost::asio::error::connection_aborted));
      EXPECT_FALSE(backoff.episode_began());
    }
  }
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms, 1000ms}));
  EXPECT_EQ(began, (std::vector<bool>{true, false, false, false, false, false, false}));

  // After a success the pause is gone, so the next exhaustion starts again at 100 ms and begins a
  // new episode.
  backoff.after_success();
  EXPECT_EQ(backoff.after_failure(emfile), 100ms);
  EXPECT_TRUE(backoff.episode_began());
}

}  // namespace
}  // namespace tolv::util
