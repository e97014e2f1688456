/*
 * Checks unless_cancelled on 1 and 4 threads for three orders of events: a token cancelled before
 * the call, work that finishes first, and a token cancelled while the work waits. Each runs
 * through both the result-giving and the void overload. A shared progress counter shows whether
 * the work started and whether its frame was gone when the race returned.
 */
#include "rt/unless_cancelled.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "rt/spawn.hpp"
#include "rt/test_support.hpp"

namespace tolv::rt {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

class UnlessCancelledTest : public test::RuntimeTest {};
TOLV_RT_THREADS(UnlessCancelledTest);

// Written from the work's frame and read by the test thread, hence an atomic behind a shared_ptr
// that outlives the coroutine.
enum Progress : int { kNotStarted = 0, kWaiting = 1, kEnded = 2 };

// Waits until `release` is cancelled (or its own wait is), then gives 7; `progress` says
// how far it came, kEnded once its frame is gone.
awaitable<int> work(std::shared_ptr<std::atomic<int>> progress, CancellationToken release) {
  // Its destructor runs when the coroutine frame is destroyed, whether the work returned or was
  // cancelled at its wait, so kEnded proves the frame is gone.
  struct Ended {
    std::shared_ptr<std::atomic<int>> progress;
    ~Ended() { progress->store(kEnded); }
  } ended{progress};
  progress->store(kWaiting);
  co_await release.cancelled();
  co_return 7;
}

// Races the void overload over the same wait; the 7 is discarded, and the raced task maps a true
// result back to 7 so both overloads share one expectation.
awaitable<void> void_work(std::shared_ptr<std::atomic<int>> progress, CancellationToken release) {
  (void)co_await work(std::move(progress), std::move(release));
}

TEST_P(UnlessCancelledTest, TheTokenEndsTheWorkOrTheWorkGivesItsResult) {
  const struct {
    const char* name;
    bool cancelled_first;  // the token is cancelled before the call
    bool work_ends;        // else the token is cancelled while the work waits
  } cases[] = {
      {"cancelled before", true, false},
      {"work ends first", false, true},
      {"cancelled while the work waits", false, false},
  };
  for (const auto& c : cases) {
    for (const bool with_result : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (with_result ? ", with a result" : ", without one"));
      CancellationToken token;
      CancellationToken release;
      auto progress = std::make_shared<std::atomic<int>>(kNotStarted);
      // Cancelled before spawning, so unless_cancelled returns without starting the work and
      // progress stays kNotStarted.
      if (c.cancelled_first) token.cancel();
      auto raced = spawn(ex(), "raced", [](bool with_result, CancellationToken token, std::shared_ptr<std::atomic<int>> progress,
                                           CancellationToken release) -> awaitable<std::optional<int>> {
        if (with_result) {
          auto op = unless_cancelled(token, work(progress, release));
          co_return co_await std::move(op);
        }
        auto op = unless_cancelled(token, void_work(progress, release));
        if (co_await std::move(op)) co_return 7;
        co_return std::nullopt;
      }(with_result, token, progress, release));
      // The cancel must land while the work is parked at its wait, so the test spins until the
      // work has stored kWaiting, bounded by kHang.
      if (!c.cancelled_first) {
        const auto limit = std::chrono::steady_clock::now() + test::kHang;
        while (progress->load() != kWaiting && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        ASSERT_EQ(progress->load(), kWaiting);
        // From a plain thread, as a stop comes.
        std::thread([&] { (c.work_ends ? release : token).cancel(); }).join();
      }
      const std::optional<int> got = raced.blocking_join().value();
      EXPECT_EQ(got, c.work_ends ? std::optional<int>(7) : std::nullopt);
      EXPECT_EQ(progress->load(), c.cancelled_first ? kNotStarted : kEnded)
          << "work never starts after the stop, and a cancelled one has ended when the race returns";
    }
  }
}

}  // namespace
}  // namespace tolv::rt
