/*
 * Every helper is a static function that writes one of the store's members directly. This skips
 * the checks that public operations apply, so a test can reach a lifecycle, a counter value or a
 * poisoned lock in a single step.
 */
#pragma once

// Reaches into the store for tests: forces states that no public operation
// reaches quickly and poisons locks the way a failing holder would.

#include <stdexcept>

#include "state/client_core_state.hpp"

namespace tolv::state {

struct ClientCoreStateTestAccess {
  // A false with_config clears client_config, so the forced lifecycle comes with no config at all.
  static void force_lifecycle(ClientCoreState& state, ClientLifecycle lifecycle, bool with_config) {
    auto control = state.control_.write();
    control->lifecycle = lifecycle;
    if (with_config) {
      control->client_config = ClientConfig{};
    } else {
      control->client_config.reset();
    }
  }
  // The throw unwinds through the live write guard, which leaves the lock poisoned; the catch
  // keeps the exception from reaching the test.
  template <class Lock>
  static void poison(Lock& lock) {
    try {
      auto guard = lock.write();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }
  static void poison_control(ClientCoreState& state) { poison(state.control_); }
  static void poison_target_exe(ClientCoreState& state) { poison(state.target_exe_); }
  static void set_policy_generation(ClientCoreState& state, std::uint64_t value) {
    state.forwarding_policy_generation_value_.store(value);
  }
  static void set_loss_mitigation_word(ClientCoreState& state, std::uint64_t word) {
    state.route_details_config_.store(word);
  }
  // capture_gate_ is taken with lock(), not write(), so it cannot go through poison.
  static void poison_capture_gate(ClientCoreState& state) {
    try {
      auto gate = state.capture_gate_.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }
};

}  // namespace tolv::state
