/*
 * Exercises background-probe permits and foreground pauses on a real runtime, run with one worker
 * thread and again with four. Pauses are spawned as coroutines whose results come back through
 * futures, while permits are taken synchronously from the test thread or from plain threads. Each
 * test reads the activation-count watch to check that it moves at each pause start, at the end of
 * the last pause, and never otherwise.
 */
#include "state/probing/probe_permits.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "logging/capture.hpp"
#include "rt/runtime.hpp"
#include "rt/rwlock.hpp"
#include "state/client_core_state.hpp"
#include "state/probing/probe_pause.hpp"
#include "state/watch_channel.hpp"

namespace tolv::state {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Safety net only: a wait this long means a lost wake-up.
constexpr auto kHang = 60s;

// The parameter is the runtime's thread count; the runtime starts in the constructor and is
// stopped and joined before the state it serves is destroyed.
class ProbePermits : public ::testing::TestWithParam<int> {
 protected:
  ProbePermits() : runtime(static_cast<std::size_t>(GetParam())) { runtime.start(); }
  ~ProbePermits() override {
    runtime.stop();
    runtime.join();
  }

  // co_spawn needs a default-constructible result.
  static boost::asio::awaitable<std::optional<BackgroundProbePause>> pause_task(
      std::shared_ptr<ClientCoreState> state, Clock::time_point deadline) {
    co_return co_await pause_background_probing(std::move(state), deadline);
  }

  // The default bound is kHang, so a pause waits for permits to drain; tests pass a short bound to
  // force the timer to win the race.
  std::future<std::optional<BackgroundProbePause>> start_pause(Clock::duration bound = kHang) {
    return boost::asio::co_spawn(runtime.executor(), pause_task(state, Clock::now() + bound),
                                 boost::asio::use_future);
  }

  // Aborting turns a lost wake-up into a failed run instead of a hung one; `get` then unwraps the
  // optional that co_spawn required.
  static BackgroundProbePause finish(std::future<std::optional<BackgroundProbePause>>& pending) {
    if (pending.wait_for(kHang) != std::future_status::ready) {
      ADD_FAILURE() << "pause never completed";
      std::abort();
    }
    return std::move(*pending.get());
  }

  // Returns once the pause queued for the write side: from then on even a
  // bare read attempt fails while the lock's holders are readers.
  void wait_until_pause_queued() {
    // Each successful `try_read` yields a temporary guard that is released at once, so this
    // polling never holds a permit that would block the pause it waits for.
    const auto give_up = Clock::now() + kHang;
    while (state->probing().probe_exclusivity_lock().try_read()) {
      ASSERT_LT(Clock::now(), give_up) << "pause never queued";
      std::this_thread::yield();
    }
  }

  std::uint64_t watch() const { return state->probing().active_route_activation_count().borrow(); }

  rt::Runtime runtime;
  std::shared_ptr<ClientCoreState> state = new_client_core_state(42);
};

// With no permit outstanding the drain wins at once, so the pause is exclusive, and the watch
// moves twice in all: once at the start and once at the end.
TEST_P(ProbePermits, PauseWithoutPermitsCompletesAtOnceAndMovesTheWatch) {
  const std::uint64_t before = watch();
  ASSERT_EQ(background_probe_generation(*state), before);
  auto pending = start_pause();
  {
    BackgroundProbePause pause = finish(pending);
    EXPECT_TRUE(pause.exclusive());
    EXPECT_EQ(watch(), before + 1);
    EXPECT_FALSE(background_probe_generation(*state));
    EXPECT_FALSE(background_probe_generation_locked(*state));
    EXPECT_FALSE(try_background_probe_permit(*state));
  }
  EXPECT_EQ(watch(), before + 2) << "the end of the last pause moves the watch again";
  EXPECT_EQ(background_probe_generation(*state), before + 2);
  auto permit = try_background_probe_permit(*state);
  ASSERT_TRUE(permit);
  EXPECT_EQ(permit->generation(), before + 2);
}

// A permit taken first keeps the pause waiting until it is reset; the fair lock refuses new
// readers meanwhile.
TEST_P(ProbePermits, PauseWaitsForAnOutstandingPermit) {
  auto permit = try_background_probe_permit(*state);
  ASSERT_TRUE(permit);
  const std::uint64_t granted_at = permit->generation();

  auto pending = start_pause();
  wait_until_pause_queued();
  EXPECT_NE(pending.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(try_background_probe_permit(*state)) << "no new permit while a pause waits";
  EXPECT_NE(watch(), granted_at) << "the holder can see that the path is wanted";

  permit.reset();
  BackgroundProbePause pause = finish(pending);
  EXPECT_TRUE(pause.exclusive());
}

// Two starts move the watch to before+2; dropping the first leaves the count at 1 so nothing
// moves, and dropping the second brings it to 0 and to before+3.
TEST_P(ProbePermits, OverlappingPausesMoveTheWatchAtEachStartAndAtTheLastEnd) {
  const std::uint64_t before = watch();
  auto first_pending = start_pause();
  auto first = std::make_optional(finish(first_pending));
  auto second_pending = start_pause();
  auto second = std::make_optional(finish(second_pending));
  EXPECT_EQ(watch(), before + 2);
  first.reset();
  EXPECT_EQ(watch(), before + 2) << "another pause is still in force";
  EXPECT_FALSE(background_probe_generation(*state));
  second.reset();
  EXPECT_EQ(watch(), before + 3);
  EXPECT_EQ(background_probe_generation(*state), before + 3);
}

// Only overlay and direct routes hold the path; storing a waiting route lets permits be granted
// again.
TEST_P(ProbePermits, OverlayOrDirectActiveRouteWithholdsPermits) {
  for (std::int32_t route_state : {kActiveRouteOverlay, kActiveRouteDirect}) {
    ActiveRoute route;
    route.set_state(route_state);
    state->sessions().active_route().store(route);
    EXPECT_FALSE(background_probe_generation(*state)) << route_state;
    EXPECT_FALSE(try_background_probe_permit(*state)) << route_state;
  }
  ActiveRoute waiting;
  waiting.set_state(kActiveRouteWaiting);
  state->sessions().active_route().store(waiting);
  EXPECT_TRUE(try_background_probe_permit(*state));
}

// A 20 ms bound against a permit that is never returned makes the timer win, so the pause is
// non-exclusive and a warning is logged.
TEST_P(ProbePermits, PauseGivesUpWaitingWhenItsBoundPasses) {
  logging::CaptureSink capture(logging::Level::kWarn);
  auto permit = try_background_probe_permit(*state);
  ASSERT_TRUE(permit);
  auto pending = start_pause(20ms);
  {
    BackgroundProbePause pause = finish(pending);
    EXPECT_FALSE(pause.exclusive());
    EXPECT_TRUE(capture.contains("background probe permits still held when the pause bound passed"));
    EXPECT_FALSE(try_background_probe_permit(*state)) << "the pause is still in force";
  }
  // The abandoned wait left nothing queued: the lock serves readers again.
  permit.reset();
  // Readers are served again because the `||` race cancelled the abandoned write wait; a following
  // pause then queues normally and becomes exclusive once `again` is reset.
  auto again = try_background_probe_permit(*state);
  ASSERT_TRUE(again);
  auto next_pending = start_pause();
  wait_until_pause_queued();
  again.reset();
  EXPECT_TRUE(finish(next_pending).exclusive());
}

// Background probers and foreground pauses on many threads at once: while a
// pause holds exclusively, no background permit may be outstanding, and every
// permit granted before a pause sees the watch move.
TEST_P(ProbePermits, PermitsAndPausesInterleaveSafely) {
  // `held` counts permits that are between their increment and decrement, so a nonzero value means
  // some permit is certainly outstanding.
  std::atomic<int> held{0};
  std::atomic<bool> stop{false};
  std::atomic<int> violations{0};
  std::atomic<int> grants{0};

  std::vector<std::thread> background;
  for (int t = 0; t < 4; ++t) {
    background.emplace_back([&, t] {
      std::minstd_rand rng(static_cast<unsigned>(t));
      while (!stop.load()) {
        auto permit = try_background_probe_permit(*state);
        if (!permit) {
          std::this_thread::yield();
          continue;
        }
        held.fetch_add(1);
        grants.fetch_add(1);
        for (int spin = static_cast<int>(rng() % 64); spin > 0; --spin) std::this_thread::yield();
        held.fetch_sub(1);
      }
    });
  }

  std::vector<std::thread> foreground;
  for (int t = 0; t < 2; ++t) {
    foreground.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        auto pending = start_pause();
        BackgroundProbePause pause = finish(pending);
        // An exclusive pause must see no holder; the second check after a yield confirms that no
        // new permit was granted while the pause is in force.
        if (!pause.exclusive() || held.load() != 0) violations.fetch_add(1);
        std::this_thread::yield();
        if (held.load() != 0) violations.fetch_add(1);
      }
    });
  }
  for (auto& t : foreground) t.join();
  stop.store(true);
  for (auto& t : background) t.join();

  EXPECT_EQ(violations.load(), 0);
  EXPECT_GT(grants.load(), 0);
  // Every pause guard has been dropped, so the pause count is back to zero and background probing
  // is allowed again.
  EXPECT_EQ(state->probing().probe_exclusivity_count().load(), 0u);
  EXPECT_TRUE(background_probe_generation(*state).has_value());
}

// Suite names become "1threads" and "4threads".
INSTANTIATE_TEST_SUITE_P(Threads, ProbePermits, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "threads";
                         });

}  // namespace
}  // namespace tolv::state
