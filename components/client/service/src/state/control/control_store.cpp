/*
 * Guarded control state of the client: the lifecycle, stored configuration, locked relay mode,
 * error slot and control-plane connection state, behind one lock, plus atomics for the capture
 * flag, target process id, profile ids and run-settings revision, and a separate lock for the
 * target exe. Each mutator changes state under the lock, releases it, and then calls
 * publish_lifecycle, which caches whether the lifecycle is Preparing and bumps the lifecycle
 * generation watch. Mutators that detect no change return before publishing. A poisoned lock only
 * logs a warning, and the data is still used.
 */
#include "state/control/control_store.hpp"

#include "logging/log.hpp"
#include "state/log_target.hpp"
#include "state/watch_channel.hpp"

namespace tolv::state {

namespace {

// Logs the given warning once per acquisition when the guard reports a poisoned lock; the caller
// keeps using the data either way.
template <class Guard>
void note_poison(const Guard& guard, std::string_view message) {
  if (guard.poisoned()) TOLV_WARN(kTarget, message);
}

}  // namespace

ControlStore::ControlStore()
    : control_(ControlState{}),
      lifecycle_generation_(std::make_unique<CounterWatch>(new_watch<std::uint64_t>(0))),
      restart_generation_(std::make_unique<CounterWatch>(new_watch<std::uint64_t>(0))),
      gns_wire_stats_feature_(
          std::make_unique<WatchSender<GnsWireStatsFeature>>(new_watch<GnsWireStatsFeature>({}))) {}

ControlStore::~ControlStore() = default;

CounterWatch& ControlStore::lifecycle_generation() { return *lifecycle_generation_; }

CounterWatch& ControlStore::restart_generation() { return *restart_generation_; }

GnsWireStatsFeature ControlStore::gns_wire_stats_feature() const { return gns_wire_stats_feature_->borrow(); }

// The updater returns false when enabled already matches, so the watch keeps its value and wakes
// no receiver; a real change also increments the revision.
bool ControlStore::set_gns_wire_stats_enabled(bool enabled) {
  return gns_wire_stats_feature_->send_if_modified([&](GnsWireStatsFeature& f) {
    if (f.enabled == enabled) return false;
    f.enabled = enabled;
    ++f.revision;
    return true;
  });
}

WatchReceiver<GnsWireStatsFeature> ControlStore::subscribe_gns_wire_stats_feature() const {
  return gns_wire_stats_feature_->subscribe();
}

// ---------------------------------------------------------------------------
// Lifecycle

std::expected<void, ClientCoreError> ControlStore::run_transition(std::string_view poison_message, bool needs_config,
                                                                  LifecycleTransition input, std::string_view reason) {
  {
    // The write guard lives only in this block; publish_lifecycle runs after it is released and
    // takes its own read lock through lifecycle().
    auto control = control_.write();
    note_poison(control, poison_message);
    // The missing-config check runs before the lifecycle check, so an unconfigured store reports
    // "not configured" whatever its state.
    if (needs_config && !control->client_config) return std::unexpected(ClientCoreError::not_configured());
    // A refused transition returns its error from inside the block, before publishing, so a
    // refusal leaves the generation unchanged.
    if (auto done = transition_lifecycle(*control, input, reason); !done) return done;
  }
  publish_lifecycle();
  return {};
}

std::expected<void, ConfigureError> ControlStore::configure(ClientConfig config) {
  {
    auto control = control_.write();
    note_poison(control, "control lock poisoned during configure");
    const ClientLifecycle current = control->lifecycle;
    // Configure is only accepted from Idle or Configured, so a running core keeps the config it
    // started with.
    if (current != ClientLifecycle::Idle && current != ClientLifecycle::Configured) {
      return std::unexpected(ConfigureError::invalid_lifecycle(current));
    }
    const PacketRelayMode requested = config.relay_mode();
    // The value 2 marks that no relay mode has been locked yet; the first configure locks the
    // requested mode, and later configures must request the same one.
    if (control->packet_relay_mode == 2) {
      control->packet_relay_mode = static_cast<std::uint8_t>(requested);
    } else if (control->packet_relay_mode != static_cast<std::uint8_t>(requested)) {
      return std::unexpected(ConfigureError::mode_locked(
          static_cast<PacketRelayMode>(control->packet_relay_mode), requested));
    }
    // The config is stored before the transition, and the lifecycle check above already ensures
    // the transition from Idle or Configured.
    control->client_config = std::move(config);
    if (auto done = transition_lifecycle(*control, LifecycleTransition::configure(), "configure"); !done) {
      // The configure transition is not expected to require a stored config; getting NotConfigured
      // back breaks the store's own invariant and throws instead of returning.
      if (done.error().kind() == ClientCoreError::Kind::NotConfigured) {
        throw StateInvariantViolation(
            "internal error: entered unreachable code: configure does not require an existing config");
      }
      return std::unexpected(ConfigureError::invalid_lifecycle(done.error().state()));
    }
  }
  publish_lifecycle();
  return {};
}

ClientLifecycle ControlStore::lifecycle() const {
  auto control = control_.read();
  note_poison(control, "control lock poisoned reading lifecycle");
  return control->lifecycle;
}

std::expected<void, ClientCoreError> ControlStore::set_preparing() {
  return run_transition("control lock poisoned setting preparing", true, LifecycleTransition::start(), "start");
}

std::expected<void, ClientCoreError> ControlStore::retry_preparing() {
  return run_transition("control lock poisoned retrying preparing", true, LifecycleTransition::retry(), "retry");
}

std::expected<void, ClientCoreError> ControlStore::set_intercepting() {
  return run_transition("control lock poisoned setting intercepting", false, LifecycleTransition::intercept(),
                        "intercept");
}

std::expected<void, ClientCoreError> ControlStore::set_stopping() {
  return run_transition("control lock poisoned setting stopping", false, LifecycleTransition::stop(), "stop");
}

std::expected<void, ClientCoreError> ControlStore::set_configured() {
  return run_transition("control lock poisoned setting configured", true, LifecycleTransition::reset(),
                        "configured");
}

std::expected<void, ClientCoreError> ControlStore::set_ready() {
  return run_transition("control lock poisoned setting ready", false, LifecycleTransition::ready(), "ready");
}

std::expected<void, ClientCoreError> ControlStore::complete_preparation() {
  // The capture flag is read before the lock is taken; with capture applied the transition goes to
  // Intercepting, otherwise to Ready, as the tests show.
  const bool capture_not_applied = !target_capture_applied();
  return run_transition("control lock poisoned completing preparation", false,
                        LifecycleTransition::prepare_complete(capture_not_applied), "prepare_complete");
}

void ControlStore::set_terminal_error(TerminalLifecycleError error) {
  {
    auto control = control_.write();
    note_poison(control, "control lock poisoned setting error");
    // The code name of the error serves as the logged reason; a refused error transition throws,
    // since the store relies on it being allowed from every state.
    if (!transition_lifecycle(*control, LifecycleTransition::error(), terminal_error_code_name(error.error_code))) {
      throw StateInvariantViolation("error transition must be allowed from every lifecycle state");
    }
    control->error_message = std::move(error.message);
    control->error_type = static_cast<std::uint8_t>(error.error_type);
    control->error_code = static_cast<std::uint8_t>(error.error_code);
  }
  publish_lifecycle();
}

void ControlStore::set_error_message(std::string message) {
  {
    auto control = control_.write();
    note_poison(control, "control lock poisoned setting error message");
    // Resetting type and code to kNoneByte makes this a plain message, even when the lifecycle is
    // Errored.
    control->error_message = std::move(message);
    control->error_type = kNoneByte;
    control->error_code = kNoneByte;
  }
  publish_lifecycle();
}

void ControlStore::clear_error_message() {
  {
    auto control = control_.write();
    note_poison(control, "control lock poisoned clearing error message");
    // An empty slot returns before publishing, so repeated clears publish at most once.
    if (control->error_slot_empty()) return;
    control->clear_error_slot();
  }
  publish_lifecycle();
}

void ControlStore::clear_nonterminal_error_message() {
  {
    auto control = control_.write();
    note_poison(control, "control lock poisoned clearing nonterminal error message");
    // While Errored the slot holds the error that put the core there, so this clear leaves it in
    // place.
    if (control->lifecycle == ClientLifecycle::Errored || control->error_slot_empty()) return;
    control->clear_error_slot();
  }
  publish_lifecycle();
}

void ControlStore::set_control_plane_connection_state(std::uint8_t state, std::optional<std::string> detail) {
  {
    auto control = control_.write();
    note_poison(control, "control lock poisoned setting control-plane connection state");
    // An identical state and detail return before publishing.
    if (control->control_plane_connection_state == state && control->control_plane_connection_detail == detail) {
      return;
    }
    control->control_plane_connection_state = state;
    control->control_plane_connection_detail = std::move(detail);
  }
  publish_lifecycle();
}

void ControlStore::publish_lifecycle() {
  const ClientLifecycle current = lifecycle();
  // Relaxed store: the cached flag lets is_lifecycle_preparing answer without the lock and follows
  // the state read just before it.
  lifecycle_is_preparing_.store(current == ClientLifecycle::Preparing, std::memory_order_relaxed);
  // The counter only moves while the watch has receivers.
  bump_watch_counter(*lifecycle_generation_);
}

ControlSnapshot ControlStore::snapshot_control() const {
  ControlSnapshot snapshot;
  {
    // All fields are copied under one read guard, so the snapshot is consistent with itself.
    auto control = control_.read();
    note_poison(control, "control lock poisoned on snapshot_control; recovering");
    snapshot.control_plane_detail = control->control_plane_connection_detail;
    snapshot.error_message = control->error_message;
    snapshot.config = control->client_config;
    snapshot.control_plane_state = control->control_plane_connection_state;
    snapshot.configured_mode = control->packet_relay_mode;
    snapshot.error_type = control->error_type;
    snapshot.error_code = control->error_code;
    snapshot.lifecycle = control->lifecycle;
  }
  // Taken from the atomic after the guard is released, so this field may reflect a later change
  // than the rest of the snapshot.
  snapshot.capture_disabled = !target_capture_applied();
  return snapshot;
}

std::optional<ClientConfig> ControlStore::runtime_config() const {
  auto control = control_.read();
  note_poison(control, "control lock poisoned reading runtime config");
  return control->client_config;
}

// ---------------------------------------------------------------------------
// Capture applied and target process

void ControlStore::set_target_capture_applied(bool applied) {
  // exchange returns the previous value; a repeated value returns before logging or publishing.
  if (target_capture_applied_.exchange(applied, std::memory_order_acq_rel) == applied) return;
  TOLV_INFO(kTarget, "target process capture applied", {{"target_process_capture", applied ? "enabled" : "disabled"}});
  publish_lifecycle();
}

void ControlStore::set_target_process_id(std::uint32_t process_id) {
  // Only a differing process id publishes.
  if (target_process_id_.exchange(process_id, std::memory_order_acq_rel) == process_id) return;
  publish_lifecycle();
}

// ---------------------------------------------------------------------------
// Target executable and run settings

std::string ControlStore::target_exe() const {
  auto exe = target_exe_.read();
  note_poison(exe, "target exe lock poisoned on read");
  return *exe;
}

// The revision is bumped after every write, even when the new exe equals the old one.
void ControlStore::set_target_exe(std::string exe) {
  {
    auto current = target_exe_.write();
    note_poison(current, "target exe lock poisoned on write");
    *current = std::move(exe);
  }
  // The revision is not published on the lifecycle watch; readers compare run_settings_revision to
  // notice changes.
  run_settings_revision_.fetch_add(1, std::memory_order_relaxed);
}

void ControlStore::set_profile_id(std::uint32_t profile_id) {
  // Only a changed profile bumps the revision and publishes; requested_profile_id is stored on
  // every call, including repeats.
  if (profile_id_.exchange(profile_id, std::memory_order_relaxed) != profile_id) {
    run_settings_revision_.fetch_add(1, std::memory_order_relaxed);
    publish_lifecycle();
  }
  requested_profile_id_.store(profile_id, std::memory_order_relaxed);
}

// requested_profile_id is kept, so the last requested profile remains readable after a clear.
void ControlStore::clear_profile_id() {
  if (profile_id_.exchange(0, std::memory_order_relaxed) != 0) {
    run_settings_revision_.fetch_add(1, std::memory_order_relaxed);
    publish_lifecycle();
  }
}

// ---------------------------------------------------------------------------
// Test seams

void ControlStore::force_lifecycle_for_test(ClientLifecycle lifecycle, bool with_config) {
  // Writes the lifecycle directly, with no transition check, logging or publication; with_config
  // stores a default config so operations that need one can run.
  auto control = control_.write();
  control->lifecycle = lifecycle;
  if (with_config) {
    control->client_config = ClientConfig{};
  } else {
    control->client_config.reset();
  }
}

void ControlStore::poison_control_lock_for_test() { poison_for_test(control_); }

void ControlStore::poison_target_exe_lock_for_test() { poison_for_test(target_exe_); }

}  // namespace tolv::state
