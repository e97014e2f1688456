#pragma once

// Lifecycle and control: the lifecycle with the configuration, the error slot
// and the control-plane connection (under the control lock), the target
// executable (under the target-exe lock), the run settings, the target process
// and whether the interceptor has applied capture. Every change but one of
// the target executable wakes the lifecycle watchers.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "state/control/lifecycle.hpp"
#include "state/sync.hpp"

namespace tolv::state {

// The game-networking wire-statistics switch of the feature flags.
struct GnsWireStatsFeature {
  std::uint64_t revision = 0;
  bool enabled = false;
  friend bool operator==(const GnsWireStatsFeature&, const GnsWireStatsFeature&) = default;
};

// A new revision of a revision-and-flag watch without a change of its flag: every
// receiver wakes and reads the same flag.
template <class T>
  requires requires(T& v) { v.revision = v.revision + 1; }
void bump_watch_generation(const WatchSender<T>& sender) {
  sender.send_modify([](T& v) { ++v.revision; });
}

class ControlStore {
 public:
  ControlStore();
  ~ControlStore();
  ControlStore(const ControlStore&) = delete;
  ControlStore& operator=(const ControlStore&) = delete;

  // ---- lifecycle ----------------------------------------------------------
  std::expected<void, ConfigureError> configure(ClientConfig config);
  ClientLifecycle lifecycle() const;
  std::expected<void, ClientCoreError> set_preparing();
  std::expected<void, ClientCoreError> retry_preparing();
  std::expected<void, ClientCoreError> set_intercepting();
  std::expected<void, ClientCoreError> set_stopping();
  std::expected<void, ClientCoreError> set_configured();
  std::expected<void, ClientCoreError> set_ready();
  std::expected<void, ClientCoreError> complete_preparation();
  // Enters errored and stores the error (two names, one operation).
  void set_terminal_error(TerminalLifecycleError error);
  void set_error(TerminalLifecycleError error) { set_terminal_error(std::move(error)); }
  void set_error_message(std::string message);
  void clear_error_message();
  void clear_nonterminal_error_message();
  void set_control_plane_connection_state(std::uint8_t state, std::optional<std::string> detail);
  void mark_control_plane_connected(std::optional<std::string> detail) {
    set_control_plane_connection_state(1, std::move(detail));
  }
  void reset_control_plane_connection() { set_control_plane_connection_state(0, std::nullopt); }
  // Re-reads the lifecycle and wakes the lifecycle watchers.
  void publish_lifecycle();
  ControlSnapshot snapshot_control() const;
  std::optional<ClientConfig> runtime_config() const;
  // Read by the data-plane loop without a lock.
  bool is_lifecycle_preparing() const { return lifecycle_is_preparing_.load(std::memory_order_relaxed); }
  CounterWatch& lifecycle_generation();
  // Moved when everything measured through the current run must start afresh; the
  // waiting measurement restarts its targets on a change.
  CounterWatch& restart_generation();

  // ---- capture applied and target process --------------------------------
  bool target_capture_applied() const { return target_capture_applied_.load(std::memory_order_acquire); }
  void set_target_capture_applied(bool applied);
  // The process id a run's configuration named; 0 until one does. A run that
  // names none leaves it alone.
  std::uint32_t target_process_id() const { return target_process_id_.load(std::memory_order_acquire); }
  // Wakes the lifecycle watchers when the id changes.
  void set_target_process_id(std::uint32_t process_id);

  // ---- target executable and run settings --------------------------------
  std::string target_exe() const;
  void set_target_exe(std::string exe);
  void set_profile_id(std::uint32_t profile_id);
  void clear_profile_id();
  std::uint32_t profile_id() const { return profile_id_.load(std::memory_order_relaxed); }
  std::uint32_t requested_profile_id() const { return requested_profile_id_.load(std::memory_order_relaxed); }
  std::uint32_t run_settings_revision() const { return run_settings_revision_.load(std::memory_order_relaxed); }
  // The local port of the current run's overlay socket; 0 before the first run.
  void set_overlay_local_port(std::uint16_t port) { overlay_local_port_.store(port, std::memory_order_relaxed); }
  std::uint16_t overlay_local_port() const { return overlay_local_port_.load(std::memory_order_relaxed); }

  // ---- runtime guard ------------------------------------------------------
  // The identity of the current run (1 at construction) under the runtime
  // guard. Operations that act only for the current run hold the read side
  // for their whole run (run_if_current_runtime); installing a new run's
  // identity takes the write side, so it waits for them and no answer of a
  // replaced run lands after it.
  using RuntimeGuardRead = PoisonRwLock<std::uint64_t>::ReadGuard;
  [[nodiscard]] RuntimeGuardRead read_runtime_guard() const { return runtime_guard_.read(); }
  std::uint64_t current_runtime_identity() const { return *runtime_guard_.read(); }
  void install_runtime_identity(std::uint64_t identity) { *runtime_guard_.write() = identity; }

  // ---- feature switches ----------------------------------------------------
  GnsWireStatsFeature gns_wire_stats_feature() const;
  // Stores revision + 1 when `enabled` differs; otherwise nothing. Answers whether it
  // changed, so the feature-flag task can log the change under its own target.
  bool set_gns_wire_stats_enabled(bool enabled);
  WatchReceiver<GnsWireStatsFeature> subscribe_gns_wire_stats_feature() const;

  // ---- test seams ---------------------------------------------------------
  // A lifecycle no public operation reaches quickly, with or without a
  // configuration; publishes nothing.
  void force_lifecycle_for_test(ClientLifecycle lifecycle, bool with_config);
  // The locks as a holder that failed inside them leaves them.
  void poison_control_lock_for_test();
  void poison_target_exe_lock_for_test();

 private:
  std::expected<void, ClientCoreError> run_transition(std::string_view poison_message, bool needs_config,
                                                      LifecycleTransition input, std::string_view reason);

  PoisonRwLock<ControlState> control_;
  PoisonRwLock<std::string> target_exe_;
  PoisonRwLock<std::uint64_t> runtime_guard_{std::uint64_t{1}};
  std::unique_ptr<CounterWatch> lifecycle_generation_;
  std::unique_ptr<CounterWatch> restart_generation_;
  std::unique_ptr<WatchSender<GnsWireStatsFeature>> gns_wire_stats_feature_;
  std::atomic<std::uint32_t> profile_id_{0};
  std::atomic<std::uint32_t> requested_profile_id_{0};
  std::atomic<std::uint32_t> run_settings_revision_{1};
  std::atomic<std::uint32_t> target_process_id_{0};
  std::atomic<std::uint16_t> overlay_local_port_{0};
  std::atomic<bool> lifecycle_is_preparing_{false};
  std::atomic<bool> target_capture_applied_{false};
};

// Runs `op` while `identity` names the current run, holding the runtime guard's
// read side throughout; nothing (stale) for a replaced run.
template <class Op>
auto run_if_current_runtime(const ControlStore& control, std::uint64_t identity, Op&& op)
    -> std::optional<std::invoke_result_t<Op&>> {
  const ControlStore::RuntimeGuardRead guard = control.read_runtime_guard();
  if (*guard != identity) return std::nullopt;
  return std::forward<Op>(op)();
}

}  // namespace tolv::state
