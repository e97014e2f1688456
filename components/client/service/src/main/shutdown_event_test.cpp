// The named shutdown event: who may stop the service, and what the watcher leaves behind.

#include "main/shutdown_event.hpp"

#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "rt/test_support.hpp"
#include "platform/named_event.hpp"

namespace tolv::main {
namespace {

using namespace std::chrono_literals;

// Process ids far above any real one, so a test never touches a running service's event.
std::uint32_t fake_pid() {
  // Generator of the whole test binary, seeded once, so successive fixtures draw different low
  // digits.
  static std::mt19937 gen(std::random_device{}());
  // 3,000,000,000 plus (this process's id mod 100,000) × 1000 plus 0–999. A pid of 4321 gives
  // 3,004,321,000 to 3,004,321,999, and the largest value, 3,099,999,999, still fits in 32 bits.
  return 3'000'000'000u + static_cast<std::uint32_t>(::getpid()) % 100'000u * 1000u + gen() % 1000u;
}

// A successful open shows an event of that name is live; tests use it for readiness and for the
// name's release.
bool event_exists(std::uint32_t pid) { return platform::NamedEvent::open(core_shutdown_event_name(pid)).has_value(); }

// Waits (bounded) until the watcher has created its event.
bool wait_until_ready(std::uint32_t pid) {
  // 3000 polls of 10 ms bound the wait at about 30 seconds.
  for (int i = 0; i < 3000; ++i) {
    if (event_exists(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void set_event(std::uint32_t pid) {
  auto event = platform::NamedEvent::open(core_shutdown_event_name(pid));
  // An ASSERT in a void helper returns only from the helper; the calling test carries on.
  ASSERT_TRUE(event.has_value()) << event.error().display();
  ASSERT_TRUE((*event)->set().has_value());
}

TEST(CoreShutdownEventName, CarriesTheDecimalProcessId) {
  EXPECT_EQ(core_shutdown_event_name(4321), "Local\\TOLV.TolvServiceCore.Shutdown.4321");
  EXPECT_EQ(core_shutdown_event_name(0), "Local\\TOLV.TolvServiceCore.Shutdown.0");
  EXPECT_EQ(core_shutdown_event_name(4294967295u), "Local\\TOLV.TolvServiceCore.Shutdown.4294967295");
}

class ShutdownEvent : public ::testing::Test {
 protected:
  // Runs after every test; a std::thread still joinable when destroyed would terminate the
  // process.
  void TearDown() override { stop_watcher(); }

  void start_watcher() {
    // Uses the default step of 250 ms, so a cancellation ends the watcher within one step.
    watcher_ = std::thread([this] { watch_core_shutdown_event(pid_, token_); });
  }
  // Ends a watcher a failed assertion left behind.
  void stop_watcher() {
    if (!watcher_.joinable()) return;
    token_.cancel();
    watcher_.join();
  }
  void join_watcher() { watcher_.join(); }

  logging::CaptureSink capture_{logging::Level::kTrace};
  rt::CancellationToken token_;
  std::uint32_t pid_ = fake_pid();
  std::thread watcher_;
};

TEST_F(ShutdownEvent, SettingTheServicesEventCancelsTheTokenAndReleasesTheName) {
  start_watcher();
  ASSERT_TRUE(wait_until_ready(pid_));

  // Another process id's event is not this service's.
  const std::uint32_t other = pid_ + 1;
  {
    auto foreign = platform::NamedEvent::create(core_shutdown_event_name(other));
    ASSERT_TRUE(foreign.has_value());
    ASSERT_TRUE((*foreign)->set().has_value());
    // Three wait steps, 750 ms, give the watcher time to react if it wrongly took the other name's
    // set.
    std::this_thread::sleep_for(3 * kCoreShutdownWaitStep);
    EXPECT_FALSE(token_.is_cancelled());
  }

  set_event(pid_);
  join_watcher();

  EXPECT_TRUE(token_.is_cancelled());
  EXPECT_FALSE(event_exists(pid_));
  const auto ready = capture_.find("core shutdown event ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].level, logging::Level::kInfo);
  EXPECT_EQ(ready[0].target, "tolv_service::core_shutdown_signal");
  EXPECT_EQ(ready[0].field("pid"), std::to_string(pid_));
  const auto received = capture_.find("core shutdown event received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].level, logging::Level::kWarn);
  EXPECT_EQ(received[0].field("pid"), std::to_string(pid_));
}

TEST_F(ShutdownEvent, ACancellationElsewhereEndsTheWatcherWithoutReceivingAnything) {
  start_watcher();
  ASSERT_TRUE(wait_until_ready(pid_));
  token_.cancel();
  join_watcher();

  EXPECT_FALSE(event_exists(pid_));
  EXPECT_FALSE(capture_.contains("core shutdown event received"));
}

TEST_F(ShutdownEvent, AStaleSignalOfAnEarlierProcessIsNotTakenForARequest) {
  // A crashed service of the same pid left its semaphore behind, set.
  const auto sem_name = platform::posix_semaphore_name(core_shutdown_event_name(pid_));
  ASSERT_TRUE(sem_name.has_value());
  // Creates the semaphore with count 1, as a set event would be, and closes it without unlinking
  // so the name persists.
  sem_t* stale = ::sem_open(sem_name->c_str(), O_CREAT, 0600, 1);
  ASSERT_NE(stale, SEM_FAILED);
  ::sem_close(stale);

  start_watcher();
  // Waits on the ready log rather than wait_until_ready, because the leftover semaphore would let
  // an open succeed before the watcher exists.
  for (int i = 0; i < 3000 && !capture_.contains("core shutdown event ready"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(capture_.contains("core shutdown event ready"));
  // Two steps, 500 ms in all, during which the stale count must not cancel the token.
  std::this_thread::sleep_for(2 * kCoreShutdownWaitStep);
  EXPECT_FALSE(token_.is_cancelled());
  token_.cancel();
  join_watcher();
  EXPECT_FALSE(capture_.contains("core shutdown event received"));
}

TEST_F(ShutdownEvent, TheListenerTaskEndsWhenTheWatcherDoes) {
  rt::test::TestRuntime runtime;
  // The test expects the listener's cancellation to show on the fixture's token_.
  auto listener = spawn_core_shutdown_listener(runtime.ex(), pid_, token_);
  ASSERT_TRUE(wait_until_ready(pid_));
  set_event(pid_);
  // Blocks until the listener's join completes; the join must hold a value, not a join error.
  auto joined = runtime.run(listener.join());
  EXPECT_TRUE(joined.has_value());
  EXPECT_TRUE(token_.is_cancelled());
  EXPECT_FALSE(event_exists(pid_));
}

}  // namespace
}  // namespace tolv::main
