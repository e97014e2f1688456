/*
 * Checks the lifecycle machine exhaustively and pins the display names, local API numbers and
 * error texts. kMachine gives, for each input, its destination from each state in kAllStates order
 * (nullopt meaning refused) and whether it empties the error slot. EveryInputFromEveryState drives
 * transition_lifecycle through all ten rows times eight states and checks the result, state, error
 * slot and log output. The other tests compare fixed strings and numbers, so any change to a name
 * table or to the API numbering must be mirrored here.
 */
#include "state/control/lifecycle.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "logging/capture.hpp"

namespace tolv::state {
namespace {

using L = ClientLifecycle;
using T = LifecycleTransition;

// Order matches the ClientLifecycle bytes 0 to 7, so an index into a row's destinations is also
// that state's byte.
constexpr std::array<L, 8> kAllStates = {L::Idle,  L::Configured,   L::Running,  L::Preparing,
                                         L::Ready, L::Intercepting, L::Stopping, L::Errored};

struct InputRow {
  T input;
  // Position i answers for kAllStates[i]; for example, the start row holds Preparing only at
  // position 1, which is Configured.
  std::array<std::optional<L>, 8> to;  // indexed like kAllStates; nullopt = refused
  // Expected value of error_slot_empty() after an accepted input, since every case starts with a
  // filled slot.
  bool clears_error;
};

// Short alias so the refused cells of kMachine line up with the accepted ones.
constexpr auto no = std::nullopt;

// The whole machine: every input against every state.
const InputRow kMachine[] = {
    {T::configure(), {L::Configured, L::Configured, no, no, no, no, no, no}, true},
    {T::start(), {no, L::Preparing, no, no, no, no, no, no}, true},
    {T::retry(), {no, no, no, no, no, no, no, L::Preparing}, true},
    {T::prepare_complete(true), {no, no, no, L::Ready, no, no, no, no}, false},
    {T::prepare_complete(false), {no, no, no, L::Intercepting, no, no, no, no}, false},
    {T::ready(), {no, no, no, L::Ready, L::Ready, L::Ready, no, no}, true},
    {T::intercept(), {no, no, no, no, L::Intercepting, L::Intercepting, no, no}, true},
    {T::stop(), {L::Stopping, L::Stopping, L::Stopping, L::Stopping, L::Stopping, L::Stopping, L::Stopping, L::Stopping},
     false},
    {T::reset(),
     {L::Configured, L::Configured, L::Configured, L::Configured, L::Configured, L::Configured, L::Configured,
      L::Configured},
     true},
    {T::error(), {L::Errored, L::Errored, L::Errored, L::Errored, L::Errored, L::Errored, L::Errored, L::Errored},
     false},
};

TEST(LifecycleMachine, EveryInputFromEveryState) {
  for (const InputRow& row : kMachine) {
    for (std::size_t i = 0; i < kAllStates.size(); ++i) {
      const L from = kAllStates[i];
      SCOPED_TRACE(::testing::Message() << row.input.action() << " from " << lifecycle_name(from));
      // A fresh sink per case, so find sees only the log lines of this one transition.
      logging::CaptureSink capture;
      ControlState control;
      control.lifecycle = from;
      // Filling message, type and code makes the slot non-empty, so a clearing input shows up as
      // error_slot_empty() turning true.
      control.error_message = "boom";
      control.error_type = 1;
      control.error_code = 5;

      const auto result = transition_lifecycle(control, row.input, "why");
      const auto changes = capture.find("client lifecycle changed");
      // Refused cells: the error must name the input's action and the unchanged state, and nothing
      // may be logged.
      if (!row.to[i]) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), ClientCoreError::Kind::InvalidState);
        EXPECT_EQ(result.error().action(), row.input.action());
        EXPECT_EQ(result.error().state(), from);
        EXPECT_EQ(control.lifecycle, from);
        EXPECT_EQ(control.error_message, "boom") << "a refusal must not touch the error slot";
        EXPECT_TRUE(changes.empty());
        continue;
      }
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(control.lifecycle, *row.to[i]);
      EXPECT_EQ(control.error_slot_empty(), row.clears_error);
      // Accepted but unchanged, such as configure from Configured: success with no log line.
      if (*row.to[i] == from) {
        EXPECT_TRUE(changes.empty());
      } else {
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].target, "tolv_service::state");
        EXPECT_EQ(changes[0].level, *row.to[i] == L::Errored ? logging::Level::kError : logging::Level::kInfo);
        EXPECT_EQ(changes[0].field("from"), std::string(lifecycle_name(from)));
        EXPECT_EQ(changes[0].field("to"), std::string(lifecycle_name(*row.to[i])));
        EXPECT_EQ(changes[0].field("reason"), "why");
      }
    }
  }
}

// Running has a name and an API number, but no row in kMachine leads to it.
TEST(LifecycleMachine, RunningIsNeverEntered) {
  for (const InputRow& row : kMachine) {
    for (const auto& to : row.to) EXPECT_NE(to, std::optional<L>(L::Running));
  }
}

TEST(LifecycleNames, DisplayDebugAndLocalApiNumbers) {
  struct Row {
    L state;
    std::string_view name;
    std::string_view debug;
    std::int32_t api;
  };
  // The api column follows the local numbering, not the byte order: Stopping is 4 while Preparing
  // is 6.
  const Row rows[] = {
      {L::Idle, "idle", "Idle", 1},
      {L::Configured, "configured", "Configured", 2},
      {L::Running, "running", "Running", 3},
      {L::Preparing, "preparing", "Preparing", 6},
      {L::Ready, "ready", "Ready", 7},
      {L::Intercepting, "intercepting", "Intercepting", 8},
      {L::Stopping, "stopping", "Stopping", 4},
      {L::Errored, "errored", "Errored", 10},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(lifecycle_name(row.state), row.name);
    EXPECT_EQ(lifecycle_debug_name(row.state), row.debug);
    EXPECT_EQ(lifecycle_api_value(row.state), row.api) << row.name;
  }
}

TEST(LifecycleErrors, DisplayTexts) {
  EXPECT_EQ(ClientCoreError::not_configured().message(), "client core is not configured");
  EXPECT_EQ(ClientCoreError::not_configured().debug_string(), "NotConfigured");
  const auto invalid = ClientCoreError::invalid_state("start", L::Preparing);
  EXPECT_EQ(invalid.message(), "start not allowed while lifecycle is preparing");
  EXPECT_EQ(invalid.debug_string(), "InvalidState { action: \"start\", state: Preparing }");

  EXPECT_EQ(ConfigureError::mode_locked(PacketRelayMode::Proxy, PacketRelayMode::Nf).message(),
            "packet relay mode already locked to proxy, cannot switch to nf");
  EXPECT_EQ(ConfigureError::invalid_lifecycle(L::Preparing).message(),
            "configure not allowed while lifecycle is preparing");
}

TEST(TerminalLifecycleError, NamesAndApiValues) {
  EXPECT_EQ(terminal_error_type_name(TerminalErrorType::Stopping), "stopping");
  EXPECT_EQ(terminal_error_code_name(TerminalErrorCode::ValveSdrInitialRoutesUnavailable),
            "valve_sdr_initial_routes_unavailable");
  EXPECT_EQ(terminal_error_code_name(TerminalErrorCode::TargetProcessCaptureDisableFailed),
            "target_process_capture_disable_failed");
  // With nothing stored, the API reports 0.
  EXPECT_EQ(error_byte_api_value(kNoneByte), 0);
  // RuntimeFailure is stored as byte 5 and reported as 5 + 1 = 6.
  EXPECT_EQ(error_byte_api_value(static_cast<std::uint8_t>(TerminalErrorCode::RuntimeFailure)), 6);

  // display() returns only the message, while debug_string names the type and code by their debug
  // names.
  const TerminalLifecycleError error{TerminalErrorType::Preparing, TerminalErrorCode::RuntimeFailure, "bind: denied"};
  EXPECT_EQ(error.display(), "bind: denied");
  EXPECT_EQ(error.debug_string(),
            "TerminalLifecycleError { error_type: Preparing, error_code: RuntimeFailure, message: \"bind: denied\" }");
}

}  // namespace
}  // namespace tolv::state
