/*
 * Exercises run_if_current_runtime against the control store's runtime identity. A guarded
 * operation runs and yields its value only under the current identity, and installing a new
 * identity waits for a guarded operation already in progress.
 */
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "state/client_core_state.hpp"

namespace tolv::state {
namespace {

TEST(RuntimeGuard, OnlyTheCurrentRunsAnswersAreApplied) {
  auto state = new_client_core_state(7);
  ControlStore& control = state->control();
  EXPECT_EQ(control.current_runtime_identity(), 1u);
  // A fresh state starts at identity 1, so a guard on 1 runs and returns the result.
  EXPECT_EQ(run_if_current_runtime(control, 1, [] { return 10; }), 10);

  control.install_runtime_identity(2);
  int applied = 0;
  // The caller's identity 1 is stale, so the lambda never runs and nothing is returned.
  EXPECT_EQ(run_if_current_runtime(control, 1, [&] { return ++applied; }), std::nullopt);
  EXPECT_EQ(applied, 0);
  EXPECT_EQ(run_if_current_runtime(control, 2, [&] { return ++applied; }), 1);
}

TEST(RuntimeGuard, ANewRunWaitsForAGuardedOperationInFlight) {
  auto state = new_client_core_state(7);
  ControlStore& control = state->control();
  std::promise<void> inside;
  std::promise<void> finish;
  std::atomic<bool> installed{false};
  // Holds a guarded operation open until `finish` is set, so the installer below must run while
  // that operation is still inside the guard.
  std::thread guarded([&] {
    run_if_current_runtime(control, 1, [&] {
      inside.set_value();
      finish.get_future().wait();
      // Still the current run while the operation runs.
      EXPECT_FALSE(installed.load());
      return 0;
    });
  });
  inside.get_future().wait();
  // This thread should block inside install_runtime_identity until the guarded operation returns.
  std::thread installer([&] {
    control.install_runtime_identity(2);
    installed = true;
  });
  finish.set_value();
  installer.join();
  guarded.join();
  // After both threads join, the installation has taken effect.
  EXPECT_EQ(control.current_runtime_identity(), 2u);
}

}  // namespace
}  // namespace tolv::state
