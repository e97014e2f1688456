/*
 * Tests for the client core state store: the lifecycle state machine and its refusals, the error
 * slot, the relay-mode lock, the change-only publications on the lifecycle watch, run settings,
 * lock-poison recovery, the feature watch and the packet counters. Most tests drive `ControlStore`
 * through `ClientCoreState::control()` and check three outputs for each call: the resulting
 * lifecycle and snapshot, the lifecycle generation seen by a subscribed receiver, and log records
 * caught by `CaptureSink`. The generation only moves while a receiver exists, so every test
 * subscribes before it counts publications.
 */
#include "state/client_core_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>

#include "logging/capture.hpp"
#include "state/watch_channel.hpp"

namespace tolv::state {

namespace {

using L = ClientLifecycle;

// Builds a configuration whose stored target exe and capture variant name the same executable; the
// store derives relay mode nf from this capture variant, which is what the mode-lock test below
// relies on.
ClientConfig target_process_config(std::string exe = "cs2.exe") {
  ClientConfig config;
  config.target_exe = exe;
  config.capture = ClientConfig::TargetProcess{exe};
  return config;
}

// Builds a local-proxy configuration with two loopback addresses (ports 4000 and 5000); this
// variant locks the relay mode to proxy, which snapshots report as byte 0.
ClientConfig local_proxy_config() {
  ClientConfig config;
  config.capture = ClientConfig::LocalProxy{util::SocketAddress::v4(ipv4_bits(127, 0, 0, 1), 4000),
                                            util::SocketAddress::v4(ipv4_bits(127, 0, 0, 1), 5000), true};
  return config;
}

// Each test gets a fresh store, a lifecycle receiver and a log capture, all built before the test
// body runs, so the body sees only its own publications and log records.
class StateFixture : public ::testing::Test {
 protected:
  // Instance id 42 is arbitrary; the construction test checks that the id is returned unchanged.
  std::shared_ptr<ClientCoreState> state = new_client_core_state(42);
  // Subscribing here makes the receiver count non-zero, so every publish_lifecycle bumps the
  // counter and publications() counts them from 0.
  WatchReceiver<std::uint64_t> lifecycle_watch = state->control().lifecycle_generation().subscribe();
  logging::CaptureSink capture;

  // Reads the counter without marking it seen, so repeated reads return the running total.
  std::uint64_t publications() const { return lifecycle_watch.borrow(); }
  std::size_t events(std::string_view message) const { return capture.find(message).size(); }
};

// Pins the defaults of a fresh store; a store built without configure has no config, no API
// session and no analytics recorder, and its watches start at generation 0, apart from the
// forwarding policy watch, which starts at 1.
TEST(ClientCoreStateConstruction, FreshStoreDefaults) {
  auto state = new_client_core_state(7);
  EXPECT_EQ(state->client_instance_id(), 7u);
  EXPECT_EQ(state->control().lifecycle(), L::Idle);
  EXPECT_FALSE(state->control().target_capture_applied());
  EXPECT_EQ(state->routes().forwarding_selection_mode(), ForwardingSelectionMode::Automatic);
  EXPECT_EQ(state->routes().current_forwarding_policy_generation(), 1u);
  EXPECT_EQ(state->routes().forwarding_policy_generation().borrow(), 1u);
  EXPECT_EQ(state->control().lifecycle_generation().borrow(), 0u);
  EXPECT_EQ(state->probing().routing_generation().borrow(), 0u);
  EXPECT_EQ(state->sessions().active_route_generation().borrow(), 0u);
  // The counter stays at 0 here because no receiver exists; bumps without receivers are skipped,
  // as tested further down.
  EXPECT_EQ(state->control().lifecycle_generation().receiver_count(), 0u);
  EXPECT_EQ(state->api().current_api_session(), nullptr);
  EXPECT_FALSE(state->control().runtime_config());
  EXPECT_EQ(state->sessions().loss_mitigation_word(), 1u);
  EXPECT_EQ(state->routes().routing_test_overrides(), RoutingTestOverrides{});
  EXPECT_EQ(state->routes().enabled_game_modes(), (std::vector<std::string>{"cs2_pendra", "cs2_matchmaking"}));
  EXPECT_EQ(state->sessions().route_analytics_recorder(), nullptr);
  EXPECT_EQ(state->control().target_exe(), "");

  // A second store with the same instance id must still get its own launch id, so the id is
  // generated per store and not derived from the instance id.
  auto other = new_client_core_state(7);
  // A launch id is a 36-character hyphenated UUID string; position 14 holds the version digit.
  EXPECT_EQ(state->launch_id().size(), 36u);
  EXPECT_EQ(other->launch_id().size(), 36u);
  EXPECT_NE(state->launch_id(), other->launch_id());
  EXPECT_EQ(state->launch_id()[14], '4') << "UUID version 4";
}

// Every lifecycle setter of the store against every lifecycle, with and
// without a stored configuration.
TEST(ClientCoreStateOperations, EveryOperationFromEveryState) {
  using Op = std::function<std::expected<void, ClientCoreError>(ControlStore&)>;
  // One row per setter: the states it may leave, the state it enters on success, and whether it
  // refuses when no configuration is stored.
  struct Row {
    std::string_view name;
    Op op;
    std::set<L> allowed_from;
    L to;
    bool needs_config;
  };
  // All eight lifecycle states; rows that may leave any state use this set directly.
  const std::set<L> all = {L::Idle,  L::Configured,   L::Running,  L::Preparing,
                           L::Ready, L::Intercepting, L::Stopping, L::Errored};
  // The expected transition table; each row is run from all eight states with and without a
  // config, giving 7 x 8 x 2 = 112 cases.
  const Row rows[] = {
      {"set_preparing", &ControlStore::set_preparing, {L::Configured}, L::Preparing, true},
      {"retry_preparing", &ControlStore::retry_preparing, {L::Errored}, L::Preparing, true},
      {"set_intercepting", &ControlStore::set_intercepting, {L::Ready, L::Intercepting}, L::Intercepting, false},
      {"set_stopping", &ControlStore::set_stopping, all, L::Stopping, false},
      {"set_configured", &ControlStore::set_configured, all, L::Configured, true},
      {"set_ready", &ControlStore::set_ready, {L::Preparing, L::Ready, L::Intercepting}, L::Ready, false},
      {"complete_preparation", &ControlStore::complete_preparation, {L::Preparing}, L::Ready, false},
  };
  // Action names that refusal errors carry; set_stopping and set_configured have no entry because
  // they are allowed from every state and so never reach the InvalidState branch that calls
  // actions.at.
  const std::map<std::string_view, std::string_view> actions = {
      {"set_preparing", "start"},   {"retry_preparing", "retry"}, {"set_intercepting", "intercept"},
      {"set_ready", "ready"},       {"complete_preparation", "prepare_complete"}};

  for (const Row& row : rows) {
    for (const L from : all) {
      for (const bool configured : {true, false}) {
        SCOPED_TRACE(::testing::Message() << row.name << " from " << lifecycle_name(from)
                                          << (configured ? " configured" : " unconfigured"));
        auto state = new_client_core_state(1);
        // Forcing the lifecycle writes the state directly and publishes nothing, so the receiver
        // subscribed next sees only what the operation publishes.
        state->control().force_lifecycle_for_test(from, configured);
        auto watch = state->control().lifecycle_generation().subscribe();

        const auto result = row.op(state->control());
        // The missing-config check runs before the lifecycle check: set_preparing from Idle
        // without a config reports "not configured", not an invalid state.
        if (row.needs_config && !configured) {
          ASSERT_FALSE(result);
          EXPECT_EQ(result.error().message(), "client core is not configured");
          EXPECT_EQ(state->control().lifecycle(), from);
          EXPECT_FALSE(watch.has_changed());
        } else if (!row.allowed_from.contains(from)) {
          ASSERT_FALSE(result);
          EXPECT_EQ(result.error().kind(), ClientCoreError::Kind::InvalidState);
          EXPECT_EQ(result.error().action(), actions.at(row.name));
          EXPECT_EQ(result.error().state(), from);
          EXPECT_EQ(state->control().lifecycle(), from);
          EXPECT_FALSE(watch.has_changed()) << "a refusal publishes nothing";
        } else {
          ASSERT_TRUE(result) << result.error().message();
          EXPECT_EQ(state->control().lifecycle(), row.to);
          // A success publishes exactly once even when the state does not change, for example
          // set_stopping from Stopping or set_ready from Ready.
          EXPECT_EQ(watch.borrow(), 1u) << "every success publishes, changed or not";
          // is_lifecycle_preparing reads a flag cached at publish time, so it must follow the new
          // state right after the call returns.
          EXPECT_EQ(state->control().is_lifecycle_preparing(), row.to == L::Preparing);
        }
      }
    }
  }
}

// Entering Preparing from Configured clears a planted error message, logs one info record and
// publishes once; a second start is refused without publishing.
TEST_F(StateFixture, SetPreparingFromConfigured) {
  ASSERT_TRUE(state->control().configure(target_process_config()));
  state->control().set_error_message("old failure");
  // Dropping the configure record leaves exactly one lifecycle change to inspect.
  capture.clear();
  const std::uint64_t before = publications();

  ASSERT_TRUE(state->control().set_preparing());
  EXPECT_EQ(state->control().lifecycle(), L::Preparing);
  EXPECT_TRUE(state->control().is_lifecycle_preparing());
  EXPECT_EQ(publications(), before + 1);
  const auto snapshot = state->control().snapshot_control();
  EXPECT_FALSE(snapshot.error_message);
  const auto changes = capture.find("client lifecycle changed");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].level, logging::Level::kInfo);
  EXPECT_EQ(changes[0].field("from"), "configured");
  EXPECT_EQ(changes[0].field("to"), "preparing");
  EXPECT_EQ(changes[0].field("reason"), "start");

  // Preparing is not in the allowed set of start, so the error message names the action and the
  // current state.
  const auto again = state->control().set_preparing();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "start not allowed while lifecycle is preparing");
  EXPECT_EQ(publications(), before + 1);
}

// The first configure fixes the relay mode for the lifetime of the store; a configure with the
// same mode succeeds again, a different mode is refused.
TEST_F(StateFixture, ConfigureLocksTheRelayMode) {
  ASSERT_TRUE(state->control().configure(local_proxy_config()));
  EXPECT_EQ(events("client lifecycle changed"), 1u);
  EXPECT_EQ(state->control().snapshot_control().configured_mode, 0);

  // Same mode again: no lifecycle event, the stored error is still cleared.
  state->control().set_error_message("transient");
  capture.clear();
  // Configured to Configured is not a change, so no record is logged, but the stored error is
  // still cleared.
  ASSERT_TRUE(state->control().configure(local_proxy_config()));
  EXPECT_EQ(events("client lifecycle changed"), 0u);
  EXPECT_FALSE(state->control().snapshot_control().error_message);

  // The proxy configuration locked the mode to proxy; the target-process config asks for nf and is
  // refused before anything is stored.
  const auto switched = state->control().configure(target_process_config());
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error(), ConfigureError::mode_locked(PacketRelayMode::Proxy, PacketRelayMode::Nf));
  EXPECT_EQ(switched.error().message(), "packet relay mode already locked to proxy, cannot switch to nf");
  EXPECT_EQ(state->control().runtime_config(), local_proxy_config());
}

// configure is only accepted from Idle or Configured; from Preparing it is refused and the config
// stored earlier stays.
TEST_F(StateFixture, ConfigureWhilePreparingKeepsTheStoredConfiguration) {
  ASSERT_TRUE(state->control().configure(target_process_config("game.exe")));
  ASSERT_TRUE(state->control().set_preparing());
  const auto refused = state->control().configure(target_process_config("other.exe"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "configure not allowed while lifecycle is preparing");
  EXPECT_EQ(state->control().runtime_config()->target_exe, "game.exe");
}

// A terminal error is accepted from any state (here from Idle), logs at error level with the error
// code name as the reason, and fills type, code and message.
TEST_F(StateFixture, TerminalErrorEntersErroredAndFillsTheSlot) {
  const std::uint64_t before = publications();
  state->control().set_terminal_error({TerminalErrorType::Preparing, TerminalErrorCode::RuntimeFailure, "bind failed"});
  EXPECT_EQ(publications(), before + 1);
  const auto changes = capture.find("client lifecycle changed");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].level, logging::Level::kError);
  EXPECT_EQ(changes[0].field("from"), "idle");
  EXPECT_EQ(changes[0].field("to"), "errored");
  EXPECT_EQ(changes[0].field("reason"), "runtime_failure");

  auto snapshot = state->control().snapshot_control();
  EXPECT_EQ(snapshot.lifecycle, L::Errored);
  // The snapshot carries the error type and code as raw enum bytes.
  EXPECT_EQ(snapshot.error_type, 1);
  EXPECT_EQ(snapshot.error_code, 5);
  EXPECT_EQ(snapshot.error_message, "bind failed");

  // Again while errored: no lifecycle event, the slot is overwritten, still published.
  capture.clear();
  // A second error while already Errored is a same-state transition: no log record, but a
  // publication, and the slot takes the new values.
  state->control().set_error(
      {TerminalErrorType::Intercepting, TerminalErrorCode::TargetProcessCaptureDisableFailed, "second"});
  EXPECT_EQ(events("client lifecycle changed"), 0u);
  EXPECT_EQ(publications(), before + 2);
  snapshot = state->control().snapshot_control();
  EXPECT_EQ(snapshot.error_type, 2);
  EXPECT_EQ(snapshot.error_code, 4);
  EXPECT_EQ(snapshot.error_message, "second");

  // Stopping keeps the terminal error; retry wipes it.
  ASSERT_TRUE(state->control().set_stopping());
  EXPECT_EQ(state->control().snapshot_control().error_code, 4);
  // Stopping left Errored; forcing it back with a config satisfies both preconditions of
  // retry_preparing, which then empties all three slot fields.
  state->control().force_lifecycle_for_test(L::Errored, true);
  ASSERT_TRUE(state->control().retry_preparing());
  snapshot = state->control().snapshot_control();
  EXPECT_EQ(snapshot.lifecycle, L::Preparing);
  EXPECT_FALSE(snapshot.error_message);
  EXPECT_EQ(snapshot.error_type, kNoneByte);
  EXPECT_EQ(snapshot.error_code, kNoneByte);
}

// An empty error slot is not cleared again, so clearing it publishes nothing; set and clear on a
// filled slot publish once each.
TEST_F(StateFixture, ErrorMessageSlot) {
  const std::uint64_t before = publications();
  state->control().clear_error_message();
  EXPECT_EQ(publications(), before) << "clearing an empty slot publishes nothing";

  state->control().set_error_message("capture failed");
  state->control().clear_error_message();
  EXPECT_EQ(publications(), before + 2);
  EXPECT_FALSE(state->control().snapshot_control().error_message);

  // A message while errored turns the terminal error into a plain message.
  state->control().set_terminal_error({TerminalErrorType::Preparing, TerminalErrorCode::Unknown, "x"});
  state->control().set_error_message("now plain");
  auto snapshot = state->control().snapshot_control();
  EXPECT_EQ(snapshot.lifecycle, L::Errored);
  EXPECT_EQ(snapshot.error_type, kNoneByte);
  EXPECT_EQ(snapshot.error_message, "now plain");

  // The non-terminal clear leaves an errored core alone.
  const std::uint64_t mid = publications();
  // The non-terminal clear returns early while Errored, keeping the message and publishing
  // nothing.
  state->control().clear_nonterminal_error_message();
  EXPECT_EQ(state->control().snapshot_control().error_message, "now plain");
  EXPECT_EQ(publications(), mid);

  // Once out of Errored the non-terminal clear works; a second call finds the slot empty and
  // returns before publishing.
  ASSERT_TRUE(state->control().set_stopping());
  const std::uint64_t stopped = publications();
  state->control().clear_nonterminal_error_message();
  EXPECT_FALSE(state->control().snapshot_control().error_message);
  EXPECT_EQ(publications(), stopped + 1);
  state->control().clear_nonterminal_error_message();
  EXPECT_EQ(publications(), stopped + 1) << "nothing stored, nothing published";
}

// Idle to Stopping logs one change; Stopping to Stopping logs nothing but still publishes, so the
// counter reaches 2.
TEST_F(StateFixture, StoppingTwicePublishesTwiceLogsOnce) {
  ASSERT_TRUE(state->control().set_stopping());
  ASSERT_TRUE(state->control().set_stopping());
  EXPECT_EQ(events("client lifecycle changed"), 1u);
  EXPECT_EQ(publications(), 2u);
}

// complete_preparation reads the capture flag: with capture applied it enters Intercepting instead
// of Ready, which is the target the table test sees with the flag unset.
TEST_F(StateFixture, CompletePreparationFollowsTheCaptureFlag) {
  ASSERT_TRUE(state->control().configure(target_process_config()));
  ASSERT_TRUE(state->control().set_preparing());
  state->control().set_target_capture_applied(true);
  // The flag moved from false to true, so exactly one record is logged; setting the same value
  // again would log nothing.
  const auto applied = capture.find("target process capture applied");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].field("target_process_capture"), "enabled");
  ASSERT_TRUE(state->control().complete_preparation());
  EXPECT_EQ(state->control().lifecycle(), L::Intercepting);
  EXPECT_FALSE(state->control().snapshot_control().capture_disabled);

  // Intercepting is not a state prepare_complete may leave.
  const auto refused = state->control().complete_preparation();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "prepare_complete not allowed while lifecycle is intercepting");
}

// An identical connection state and detail publish nothing; the reset clears the detail and
// publishes because the state differs.
TEST_F(StateFixture, ConnectionStatePublishesOnlyChanges) {
  state->control().mark_control_plane_connected("wss://control");
  state->control().mark_control_plane_connected("wss://control");
  EXPECT_EQ(publications(), 1u);
  auto snapshot = state->control().snapshot_control();
  EXPECT_EQ(snapshot.control_plane_state, 1);
  EXPECT_EQ(snapshot.control_plane_detail, "wss://control");
  state->control().reset_control_plane_connection();
  snapshot = state->control().snapshot_control();
  EXPECT_EQ(snapshot.control_plane_state, 0);
  EXPECT_FALSE(snapshot.control_plane_detail);
  EXPECT_EQ(publications(), 2u);
}

// The process id starts at 0; only a differing id publishes, so 4242 twice counts once and 7
// counts again.
TEST_F(StateFixture, TargetProcessIdPublishesOnlyChanges) {
  EXPECT_EQ(state->control().target_process_id(), 0u);
  state->control().set_target_process_id(4242);
  state->control().set_target_process_id(4242);
  EXPECT_EQ(state->control().target_process_id(), 4242u);
  EXPECT_EQ(publications(), 1u);
  state->control().set_target_process_id(7);
  EXPECT_EQ(state->control().target_process_id(), 7u);
  EXPECT_EQ(publications(), 2u);
}

// Before configure, no mode is locked, which snapshots show as byte 2, the same value configure
// checks for before locking a mode; capture_disabled is true because the capture flag starts
// false.
TEST(ClientCoreStateSnapshot, BeforeConfigure) {
  auto state = new_client_core_state(1);
  const ControlSnapshot snapshot = state->control().snapshot_control();
  EXPECT_FALSE(snapshot.config);
  EXPECT_EQ(snapshot.lifecycle, L::Idle);
  EXPECT_EQ(snapshot.configured_mode, 2);
  EXPECT_EQ(snapshot.error_type, kNoneByte);
  EXPECT_EQ(snapshot.error_code, kNoneByte);
  EXPECT_TRUE(snapshot.capture_disabled);
  EXPECT_FALSE(state->control().runtime_config());
}

// Without receivers, bumps leave the counter value unchanged; after subscribing, the first bump
// moves it from 0 to 1.
TEST(ClientCoreStateWatches, CountersMoveOnlyWithReceivers) {
  auto state = new_client_core_state(1);
  state->probing().bump_routing_generation();
  EXPECT_EQ(state->probing().routing_generation().borrow(), 0u);
  ASSERT_TRUE(state->control().set_stopping());
  EXPECT_EQ(state->control().lifecycle_generation().borrow(), 0u) << "no receiver, no bump";

  auto receiver = state->probing().routing_generation().subscribe();
  // A receiver starts at the value it subscribed to, so only later bumps report a change.
  EXPECT_FALSE(receiver.has_changed()) << "the value at subscription is not a change";
  state->probing().bump_routing_generation();
  EXPECT_TRUE(receiver.has_changed());
  EXPECT_EQ(receiver.borrow_and_update(), 1u);
}

// The activation epoch is stored even with no receiver (0 to 1 here); at the largest uint64 value
// the next bump throws instead of wrapping to 0.
TEST(ClientCoreStateWatches, ActivationEpochAlwaysStoresAndStopsAtTheTop) {
  auto state = new_client_core_state(1);
  bump_activation_epoch(state->sessions().active_route_activation_epoch());
  EXPECT_EQ(state->sessions().active_route_activation_epoch().borrow(), 1u);

  state->sessions().active_route_activation_epoch().send(std::numeric_limits<std::uint64_t>::max());
  try {
    bump_activation_epoch(state->sessions().active_route_activation_epoch());
    FAIL() << "expected the invariant to stop the caller";
  } catch (const StateInvariantViolation& stop) {
    EXPECT_STREQ(stop.what(), "active route activation epoch exhausted");
  }
}

// set_target_exe bumps the run-settings revision on every call, even when the value ("" here) does
// not change; profile changes bump it and publish only on real changes.
TEST(ClientCoreStateRunSettings, TargetExeAndProfile) {
  auto state = new_client_core_state(1);
  const auto revision = state->control().run_settings_revision();
  state->control().set_target_exe("");
  EXPECT_EQ(state->control().target_exe(), "");
  EXPECT_EQ(state->control().run_settings_revision(), revision + 1);

  auto watch = state->control().lifecycle_generation().subscribe();
  // No profile is set, so clearing changes nothing: no publication and no revision bump, which is
  // why set_profile_id(3) below lands at revision + 2.
  state->control().clear_profile_id();
  EXPECT_FALSE(watch.has_changed()) << "no profile set, nothing published";
  state->control().set_profile_id(3);
  EXPECT_EQ(state->control().profile_id(), 3u);
  EXPECT_EQ(state->control().run_settings_revision(), revision + 2);
  EXPECT_EQ(watch.borrow_and_update(), 1u);
  // The same id again neither publishes nor bumps the revision.
  state->control().set_profile_id(3);
  EXPECT_FALSE(watch.has_changed());
  EXPECT_EQ(state->control().run_settings_revision(), revision + 2);
  EXPECT_EQ(state->control().requested_profile_id(), 3u);
  // Clearing resets the active profile to 0 but keeps the requested id 3.
  state->control().clear_profile_id();
  EXPECT_EQ(state->control().profile_id(), 0u);
  EXPECT_EQ(state->control().requested_profile_id(), 3u);
  EXPECT_EQ(state->control().run_settings_revision(), revision + 3);
}

// A poisoned control lock fails nothing: each call logs its own warning once.
TEST(ClientCoreStatePoison, EachOperationWarnsWithItsOwnText) {
  // Each row pairs an operation with the warning text its own lock access must log exactly once.
  struct Row {
    std::string_view warning;
    std::function<void(ClientCoreState&)> op;
  };
  const Row rows[] = {
      {"control lock poisoned during configure", [](auto& s) { (void)s.control().configure(target_process_config()); }},
      {"control lock poisoned reading lifecycle", [](auto& s) { (void)s.control().lifecycle(); }},
      {"control lock poisoned setting preparing", [](auto& s) { (void)s.control().set_preparing(); }},
      {"control lock poisoned retrying preparing", [](auto& s) { (void)s.control().retry_preparing(); }},
      {"control lock poisoned setting intercepting", [](auto& s) { (void)s.control().set_intercepting(); }},
      {"control lock poisoned setting stopping", [](auto& s) { (void)s.control().set_stopping(); }},
      {"control lock poisoned setting configured", [](auto& s) { (void)s.control().set_configured(); }},
      {"control lock poisoned setting ready", [](auto& s) { (void)s.control().set_ready(); }},
      {"control lock poisoned completing preparation", [](auto& s) { (void)s.control().complete_preparation(); }},
      {"control lock poisoned setting error",
       [](auto& s) {
         s.control().set_terminal_error({TerminalErrorType::Unknown, TerminalErrorCode::Unknown, "x"});
       }},
      {"control lock poisoned setting error message", [](auto& s) { s.control().set_error_message("x"); }},
      {"control lock poisoned clearing error message", [](auto& s) { s.control().clear_error_message(); }},
      {"control lock poisoned clearing nonterminal error message",
       [](auto& s) { s.control().clear_nonterminal_error_message(); }},
      {"control lock poisoned setting control-plane connection state",
       [](auto& s) { s.control().set_control_plane_connection_state(0, std::nullopt); }},
      {"control lock poisoned on snapshot_control; recovering", [](auto& s) { (void)s.control().snapshot_control(); }},
      {"control lock poisoned reading runtime config", [](auto& s) { (void)s.control().runtime_config(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.warning);
    auto state = new_client_core_state(1);
    // The lock is poisoned before the sink exists, so only records of the operation itself are
    // captured.
    state->control().poison_control_lock_for_test();
    logging::CaptureSink capture;
    row.op(*state);
    const auto warnings = capture.find(row.warning);
    // Operations that take the lock again inside (publish_lifecycle reads the lifecycle) log other
    // texts; each text counted here appears once, at warn level, under the store target and with
    // no fields.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, logging::Level::kWarn);
    EXPECT_EQ(warnings[0].target, "tolv_service::state");
    EXPECT_TRUE(warnings[0].fields.empty());
  }

  // And the data is used: the lifecycle still walks.
  auto state = new_client_core_state(1);
  state->control().poison_control_lock_for_test();
  ASSERT_TRUE(state->control().configure(target_process_config()));
  ASSERT_TRUE(state->control().set_preparing());
  EXPECT_EQ(state->control().lifecycle(), L::Preparing);

  // The target exe lock is separate; writing and reading it each log their own warning and the
  // value still round-trips.
  state->control().poison_target_exe_lock_for_test();
  logging::CaptureSink capture;
  state->control().set_target_exe("cs2.exe");
  EXPECT_EQ(state->control().target_exe(), "cs2.exe");
  EXPECT_TRUE(capture.contains("target exe lock poisoned on write"));
  EXPECT_TRUE(capture.contains("target exe lock poisoned on read"));
}

}  // namespace
}  // namespace tolv::state

namespace tolv::state {
namespace {

// The feature starts at revision 0, disabled; a setter that does not change enabled returns false
// and wakes no receiver, and each real change increments the revision (0 to 1 to 2).
TEST(ClientCoreStateFeatures, GnsWireStatsSwitchCountsOnlyChanges) {
  logging::CaptureSink capture(logging::Level::kInfo);
  auto state = new_client_core_state(3);
  auto rx = state->control().subscribe_gns_wire_stats_feature();
  EXPECT_EQ(state->control().gns_wire_stats_feature(), (GnsWireStatsFeature{0, false}));
  EXPECT_FALSE(state->control().set_gns_wire_stats_enabled(false));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(state->control().set_gns_wire_stats_enabled(true));
  // Enabling twice counts once: the receiver sees a single change to revision 1.
  EXPECT_FALSE(state->control().set_gns_wire_stats_enabled(true));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), (GnsWireStatsFeature{1, true}));
  state->control().set_gns_wire_stats_enabled(false);
  EXPECT_EQ(rx.borrow_and_update(), (GnsWireStatsFeature{2, false}));
  // The feature-flag task logs the change under its own target.
  EXPECT_TRUE(capture.find("gns wire stats feature changed").empty());
}

TEST(ClientCoreStateFeatures, GenerationBumpWakesWithoutAChange) {
  logging::CaptureSink capture(logging::Level::kInfo);
  // A watch built at revision 4 with the feature on; bumping its generation wakes the receiver and
  // raises the revision to 5 while enabled stays true.
  const auto sender = new_watch<GnsWireStatsFeature>({4, true});
  auto rx = sender.subscribe();
  bump_watch_generation(sender);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), (GnsWireStatsFeature{5, true}));
  EXPECT_TRUE(capture.find("gns wire stats feature changed").empty());
}

// Counters add with saturation: (UINT64_MAX - 1) + 5 stops at UINT64_MAX instead of wrapping.
TEST(ClientCoreStateFeatures, PacketCountersSaturateAndSortFallbacksByReason) {
  auto state = new_client_core_state(3);
  auto& c = state->packet_path().packet_counters();
  c.add(PacketCounter::DuplicateReturns, UINT64_MAX - 1);
  c.add(PacketCounter::DuplicateReturns, 5);
  EXPECT_EQ(c.get(PacketCounter::DuplicateReturns), UINT64_MAX);
  // Per-reason counts are kept for each fallback reason; the total counts only reasons 12, 17 and
  // 17, giving 3, while 11 and 18 add nothing to it, and the DirectSent counter is untouched.
  for (std::uint8_t reason : {12, 17, 17, 11, 18}) c.add_direct_fallback(reason);
  EXPECT_EQ(c.direct_fallback(12), 1u);
  EXPECT_EQ(c.direct_fallback(17), 2u);
  EXPECT_EQ(c.get(PacketCounter::DirectFallbackTotal), 3u);
  EXPECT_EQ(c.get(PacketCounter::DirectSent), 0u);
}

}  // namespace
}  // namespace tolv::state
