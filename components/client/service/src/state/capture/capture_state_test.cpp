/*
 * Drives CaptureStore through scripted sequences on a fresh client state and checks, after each
 * step, its answer, the watch value, how far the watch version moved, the retry flag and the INFO
 * logs it wrote. Builder functions turn each operation into a Step with its expectations.
 * run_sequence runs the steps in order, so each step's expectations depend on the state earlier
 * steps left. Separate tests check how the gate reads, the poisoned mutex, and how the applied
 * flag reaches the control store's lifecycle.
 */
#include "state/capture/capture_state.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "logging/capture.hpp"
#include "state/client_core_state.hpp"
#include "state/watch_channel.hpp"

namespace tolv::state {
namespace {

using C = TargetProcessCapture;

// One step of a capture sequence and everything it must show.
struct Step {
  std::string_view what;
  std::function<bool(ClientCoreState&)> action;  // the operation's answer (true for void ones)
  bool answer;
  C watch;
  // How far the watch version must move during the step; a re-publish of an unchanged value counts
  // as 1.
  std::uint64_t version_steps;
  // INFO messages logged by the step, with their target_process_capture field ("" when absent).
  std::vector<std::pair<std::string, std::string>> logs;
  // The expected retry-armed flag after the step.
  bool retry_armed;
};

Step request(C value, bool answer, C watch, std::uint64_t steps, std::vector<std::pair<std::string, std::string>> logs,
             bool armed = false) {
  return {value == C::Enabled ? "request enabled" : "request disabled",
          [value](ClientCoreState& s) { return s.capture().request_target_capture(value); },
          answer,
          watch,
          steps,
          std::move(logs),
          armed};
}
Step gate(bool open, C watch, std::uint64_t steps, std::vector<std::pair<std::string, std::string>> logs,
          bool armed = false) {
  return {open ? "gate open" : "gate closed", [open](ClientCoreState& s) {
            s.capture().set_capture_gate(open);
            return true;
          },
          true, watch, steps, std::move(logs), armed};
}
// Arming a retry never publishes, so its version steps are zero and it logs nothing.
Step pending_retry(bool answer, C watch, bool armed) {
  return {"reapply pending", [](ClientCoreState& s) { return s.capture().reapply_pending_capture(); }, answer, watch, 0,
          {}, armed};
}
Step retry(C watch, std::uint64_t steps, std::vector<std::pair<std::string, std::string>> logs) {
  return {"capture retry", [](ClientCoreState& s) {
            s.capture().request_capture_retry();
            return true;
          },
          true, watch, steps, std::move(logs), false};
}
// Setting applied does not touch the capture watch; the log it expects comes from the control
// store.
Step applied(C value, C watch, std::vector<std::pair<std::string, std::string>> logs, bool armed = false) {
  return {"applied", [value](ClientCoreState& s) {
            s.capture().set_target_capture_applied(value);
            return true;
          },
          true, watch, 0, std::move(logs), armed};
}
// Reapply always moves the version once and logs the current value; this builder expects no retry
// armed, so sequences with an armed retry write the step out by hand.
Step reapply(C watch, std::string name) {
  return {"reapply", [](ClientCoreState& s) {
            s.capture().reapply_target_capture();
            return true;
          },
          true, watch, 1, {{"target process capture reapply requested", std::move(name)}}, false};
}

const std::pair<std::string, std::string> kRequestedEnabled{"target process capture requested", "enabled"};
const std::pair<std::string, std::string> kRequestedDisabled{"target process capture requested", "disabled"};
const std::pair<std::string, std::string> kRetry{"capture retry requested after driver setup", ""};

void run_sequence(const std::vector<Step>& steps) {
  // Each sequence starts from a new state: watch Enabled, gate NotYetSet, nothing armed.
  auto state = new_client_core_state(1);
  auto rx = state->capture().subscribe_target_capture();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // A new sink per step, so only this step's logs are compared.
    logging::CaptureSink capture(logging::Level::kInfo);
    // The version is compared as a difference, so the count reached before the step does not
    // matter.
    const std::uint64_t before = rx.version();
    EXPECT_EQ(step.action(*state), step.answer);
    EXPECT_EQ(state->capture().current_target_capture(), step.watch);
    EXPECT_EQ(rx.version() - before, step.version_steps);
    EXPECT_EQ(state->capture().capture_retry_armed(), step.retry_armed);
    std::vector<std::pair<std::string, std::string>> logged;
    for (const auto& event : capture.events()) {
      // Only events of the state target count; logs from other targets during the step are
      // ignored.
      if (event.target != "tolv_service::state") continue;
      logged.emplace_back(event.message, event.field("target_process_capture").value_or(""));
    }
    EXPECT_EQ(logged, step.logs);
  }
}

// Before the gate is set, requests pass through unchanged, and only real changes publish and log.
TEST(TargetCaptureSequence, RequestsBeforeTheGateIsSet) {
  run_sequence({
      request(C::Enabled, false, C::Enabled, 0, {}),
      request(C::Disabled, true, C::Disabled, 1, {kRequestedDisabled}),
      request(C::Disabled, false, C::Disabled, 0, {}),
      request(C::Enabled, true, C::Enabled, 1, {kRequestedEnabled}),
  });
}

// Opening from NotYetSet publishes nothing because Enabled is held, yet sets pending, so a
// driver-not-ready report arms the retry; once capture is applied, the retry is spent without
// publishing.
TEST(TargetCaptureSequence, GateOpeningArmsAndFiresTheDriverRetry) {
  run_sequence({
      gate(true, C::Enabled, 0, {}),  // an unset gate opens; enabled already held
      pending_retry(true, C::Enabled, true),
      gate(true, C::Enabled, 0, {}, true),  // reopening an open gate changes nothing
      retry(C::Enabled, 1, {kRetry}),
      pending_retry(true, C::Enabled, true),  // the successful retry left pending set
      applied(C::Enabled, C::Enabled, {{"target process capture applied", "enabled"}}, true),
      retry(C::Enabled, 0, {}),  // disarms, but capture is applied: nothing published
      pending_retry(false, C::Enabled, false),
      retry(C::Enabled, 0, {}),  // nothing armed
  });
}

// A closed gate forces Disabled over any request; reopening publishes Enabled, and an explicit
// request drops the gate's pending enabling.
TEST(TargetCaptureSequence, ClosedGateForcesCaptureOff) {
  run_sequence({
      gate(true, C::Enabled, 0, {}),
      pending_retry(true, C::Enabled, true),
      gate(false, C::Disabled, 1, {kRequestedDisabled}),
      request(C::Enabled, false, C::Disabled, 0, {}),
      gate(false, C::Disabled, 0, {}),  // closing again: flags cleared, nothing to publish
      reapply(C::Disabled, "disabled"),
      gate(true, C::Enabled, 1, {kRequestedEnabled}),
      pending_retry(true, C::Enabled, true),
      request(C::Enabled, false, C::Enabled, 0, {}),  // an explicit request clears pending and the retry
      pending_retry(false, C::Enabled, false),
  });
}

// Reapply moves the version but touches no flag, so the retry armed before it still fires
// afterwards.
TEST(TargetCaptureSequence, ReapplyLeavesAnArmedRetryInPlace) {
  run_sequence({
      gate(false, C::Disabled, 1, {kRequestedDisabled}),
      gate(true, C::Enabled, 1, {kRequestedEnabled}),
      pending_retry(true, C::Enabled, true),
      {"reapply keeps the flags", [](ClientCoreState& s) {
         s.capture().reapply_target_capture();
         return true;
       },
       true, C::Enabled, 1, {{"target process capture reapply requested", "enabled"}}, true},
      retry(C::Enabled, 1, {kRetry}),
  });
}

// Only an explicit close reads as closed; the initial NotYetSet reads open.
TEST(TargetCaptureGate, ReadsOpenUntilClosed) {
  auto state = new_client_core_state(1);
  EXPECT_TRUE(state->capture().capture_gate()) << "never set";
  state->capture().set_capture_gate(false);
  EXPECT_FALSE(state->capture().capture_gate());
  state->capture().set_capture_gate(true);
  EXPECT_TRUE(state->capture().capture_gate());
}

// Both writers throw on a poisoned gate before touching the watch, which keeps its initial
// Enabled.
TEST(TargetCaptureGate, PoisonedGateStopsTheCaller) {
  auto state = new_client_core_state(1);
  state->capture().poison_capture_gate_for_test();
  EXPECT_THROW(state->capture().request_target_capture(C::Disabled), StateInvariantViolation);
  EXPECT_THROW(state->capture().set_capture_gate(true), StateInvariantViolation);
  EXPECT_EQ(state->capture().current_target_capture(), C::Enabled);
}

// Checks through the control store that applying capture refreshes the lifecycle view, and that
// with a subscriber a repeated value logs and publishes nothing while a change logs and advances
// the generation.
TEST(TargetCaptureApplied, PublishesTheLifecycleOnlyOnChange) {
  auto state = new_client_core_state(1);
  // Forced so that preparing reads false until capture is applied; the next call shows the
  // refresh.
  state->control().force_lifecycle_for_test(ClientLifecycle::Preparing, true);
  EXPECT_FALSE(state->control().is_lifecycle_preparing());
  state->capture().set_target_capture_applied(C::Enabled);
  EXPECT_TRUE(state->control().is_lifecycle_preparing()) << "refreshed even without lifecycle watchers";
  EXPECT_EQ(state->control().lifecycle_generation().borrow(), 0u);

  auto lifecycle = state->control().lifecycle_generation().subscribe();
  logging::CaptureSink capture;
  state->capture().set_target_capture_applied(C::Enabled);
  EXPECT_FALSE(capture.contains("target process capture applied"));
  EXPECT_EQ(lifecycle.borrow(), 0u);
  // Disabled differs from the stored Enabled, so this call logs, advances the generation once and
  // marks capture disabled in the control snapshot.
  state->capture().set_target_capture_applied(C::Disabled);
  EXPECT_EQ(capture.find("target process capture applied").at(0).field("target_process_capture"), "disabled");
  EXPECT_EQ(lifecycle.borrow(), 1u);
  EXPECT_TRUE(state->control().snapshot_control().capture_disabled);
}

}  // namespace
}  // namespace tolv::state
