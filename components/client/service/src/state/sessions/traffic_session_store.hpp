#pragma once

// Traffic sessions and active-route publication: the active route with its
// generation and activation-epoch watches, the route-state mutex (route
// analytics of the active route and the signed-in user; it also orders the
// probe pauses of the probing store), the loss-mitigation word the copy plan
// is derived from under that mutex, the route-analytics recorder, and -
// shared with deferred session outcomes (traffic_fields.hpp) - the session
// registry under the session-registry mutex with the cells and channels
// published beside it, the store's clock, and the run-time hook and the
// lateness-recorder factory under the hooks mutex.
//
// Reads the target executable and profile of the control store, the
// destination routes of the packet-path cells, the Valve SDR routes and the
// routing test overrides of the route store, and moves the probing store's
// activation count at every activation.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "state/sessions/active_route.hpp"
#include "state/sessions/packet_analysis_registry.hpp"
#include "state/sessions/route_events.hpp"
#include "state/routes/routes.hpp"
#include "state/swap_cell.hpp"
#include "state/sync.hpp"
#include "state/clock_fwd.hpp"

namespace tolv::session_report {
class SessionReportStore;
struct SessionPersistenceEntry;
}  // namespace tolv::session_report

namespace tolv::rt {
class Notify;
}  // namespace tolv::rt

namespace tolv::rt::broadcast {
template <class T>
class Receiver;
}  // namespace tolv::rt::broadcast

namespace tolv::state {

class ControlStore;
class PacketPathCells;
class ProbingStore;
class RouteAnalyticsRecorder;
class RouteStore;

// The sub-messages of a packet-metrics object about to be rebuilt in place,
// taken out of it and handed back when the rebuild sets them again, so that a
// steady writer allocates nothing. Taking them out leaves the object as
// Clear() does, its string's storage kept.
class PacketMetricsParts {
 public:
  explicit PacketMetricsParts(PacketMetrics& metrics);
  ~PacketMetricsParts();
  PacketMetricsParts(const PacketMetricsParts&) = delete;
  PacketMetricsParts& operator=(const PacketMetricsParts&) = delete;

  void set_packet_accounting(const PacketAccounting& value);
  // Present from now on; it may hold an older value, so the caller writes all of it.
  DelayedForwardSendLateness& delayed_forward_send_lateness();

 private:
  PacketMetrics& metrics_;
  PacketAccounting* accounting_;
  DelayedForwardSendLateness* lateness_;
};

// Route-analytics state of the active route, under the route-state mutex.
struct RouteState {
  std::optional<std::string> signed_in_user_id;
  // The last route events sent for the active route.
  std::optional<OverlayDetailRouteEvent> last_overlay_detail;
  std::optional<TransportRouteEvent> last_transport;
  bool analytics_enabled = false;
};

// Starts deferred work of the store on the service's run-time: `work` runs
// there once `clock` has reached `due`. state/sessions/runtime_spawner.hpp makes one
// from an executor.
using DeferredSpawner = std::function<void(std::string_view task_name, std::shared_ptr<const StateClock> clock,
                                           MonotonicInstant due, std::function<void()> work)>;

// The selection explanation an active route carries: absent without a
// summary or when the summary chose the other transport.
std::optional<DecisionRecord> explain_selection(const DecisionRecord* summary, const ActiveRoute& record);

class TrafficSessionStore {
 public:
  TrafficSessionStore(std::shared_ptr<const StateClock> clock, const ControlStore& control,
                      const PacketPathCells& packet_path, const RouteStore& routes, ProbingStore& probing);
  ~TrafficSessionStore();
  TrafficSessionStore(const TrafficSessionStore&) = delete;
  TrafficSessionStore& operator=(const TrafficSessionStore&) = delete;

  struct Fields;  // traffic_fields.hpp

  // ---- active route (active_route_publication.cpp) -------------------------
  SwapCell<ActiveRoute>& active_route() { return active_route_; }
  const SwapCell<ActiveRoute>& active_route() const { return active_route_; }
  CounterWatch& active_route_generation();
  CounterWatch& active_route_activation_epoch();
  // Moves by one (wrapping) at every change of what routing works from: the selection
  // mode, enabled game modes, routing test overrides, loss mitigation, a recorded
  // forwarding decision and every active-route publication. The route store advances it
  // for its setters.
  CounterWatch& state_revision();
  void advance_state_revision();
  // Guards the publication of the active route and the probe pause count.
  PoisonMutex<RouteState>& route_state() { return route_state_; }
  void publish_active_route_state(ActiveRoute record, std::optional<util::SocketAddress> game_server);
  void publish_direct_active_route(const util::SocketAddress& game_server, std::string traffic_session_id,
                                   const DirectRouteDestination& destination, const DecisionRecord* explanation);
  void publish_waiting_active_route();
  // The copy plan of an overlay record whose decision is the destination's current one.
  std::optional<CurrentCopyPlan> derive_active_route_details(const ActiveRoute& record, std::uint64_t word) const;
  // Refreshes what is derived from the routing inputs and wakes the
  // active-route watchers.
  void republish_route_state();

  // Loss-mitigation word: bit 0 always set, bits 1-5 manual delay + 1, bit 6
  // delayed copy disabled, bits 7-63 settings revision.
  std::expected<void, std::string> set_loss_mitigation(std::uint8_t clear_mask, std::uint8_t bits);
  std::uint64_t loss_mitigation_word() const { return route_details_config_.load(std::memory_order_acquire); }
  LossMitigationView loss_mitigation_settings() const { return loss_mitigation_view(loss_mitigation_word()); }

  // ---- route analytics ------------------------------------------------------
  // Once per process; a second call throws StateInvariantViolation.
  void install_route_analytics_recorder(std::shared_ptr<RouteAnalyticsRecorder> recorder);
  std::shared_ptr<RouteAnalyticsRecorder> route_analytics_recorder() const;
  // Whether session telemetry is on: the active route's route analytics are
  // recorded only while it is (session telemetry follows its policy).
  void set_session_reporting_enabled(bool enabled);
  // The signed-in desktop user (none when signed out or the id is empty),
  // from the desktop sign-in whenever it publishes: the route-analytics user
  // and the session reports' user follow it, and a change of id drops the
  // evidence gathered for the previous user.
  void set_desktop_user_id(const std::optional<std::string>& user_id);

  // ---- the route the active-route quality prober measures -------------------
  // Recomputes it.
  void refresh_active_route_probe_state();
  SwapCell<std::optional<ActiveRoute>>& quality_probed_route();
  CounterWatch& alternative_route_probe_generation();
  // A probe cycle's result for `target` (probed_route_quality.cpp). Counts
  // only while the target's route is still the active route and the newest
  // route episode of its traffic session is `route_generation` and still
  // open; a late result is dropped without a trace. `revision` is the
  // alternative-route probe revision the cycle ran under.
  void record_probed_route_quality(const ActiveRouteProbeTarget& target, std::uint64_t route_generation,
                                   std::optional<ActiveRouteQuality> quality,
                                   std::vector<IndividualPathQuality> paths, std::uint64_t revision);
  bool set_alternative_route_probe_config(bool enabled);
  std::uint64_t alternative_route_probe_revision() const;

  // ---- traffic sessions (traffic_sessions.cpp) ------------------------------
  void finalize_traffic_session(TrafficSessionSnapshot record);
  void set_client_access_network_type(std::string_view traffic_session_id, std::uint32_t type);
  std::optional<PacketAccounting> live_session_summary(std::string_view traffic_session_id) const;
  bool is_latest_route_episode_open(std::string_view traffic_session_id, std::uint64_t generation) const;
  bool open_route_episode(const ActiveRouteProbeTarget& target, std::uint64_t generation);
  void mark_capture_stopping();
  void forget_persisted_report(const TrafficSessionSnapshotRef& snapshot);
  void record_route_quality(std::string_view traffic_session_id, const ActiveRouteQuality& sample);
  void record_path_state(std::string_view traffic_session_id, std::uint32_t value, bool overlay, bool present);
  std::optional<std::uint64_t> traffic_session_started_at(std::string_view traffic_session_id) const;
  void begin_traffic_session_origin(const SessionLocation& location);
  std::optional<SessionOriginContext> traffic_session_origin_context(std::string_view traffic_session_id) const;
  bool is_traffic_session_finished(std::string_view traffic_session_id) const;
  void publish_packet_metrics(PacketMetrics metrics);
  // The same publication written in place, for the writer that publishes every
  // second: `fill(metrics, parts)` writes the metrics into an empty object
  // whose sub-messages are set through `parts`. Allocation-free once warm.
  template <class Fill>
  void publish_packet_metrics_in_place(Fill&& fill) {
    publish_packet_metrics_with(
        [](void* f, PacketMetrics& metrics, PacketMetricsParts& parts) {
          (*static_cast<std::remove_reference_t<Fill>*>(f))(metrics, parts);
        },
        &fill);
  }
  void record_active_route_quality(ActiveRouteQuality record);
  // A run ended: the last quality record of its sessions is not shown as current.
  void reset_session_snapshots();
  std::optional<session_report::SessionPersistenceEntry> peek_pending_session_report() const;
  // The shutdown drain (session_report_drain.hpp) in steps: when the next
  // closed report is due, and the completion of those due now, each queued and
  // published as the deferred outcome publishes it.
  std::optional<MonotonicInstant> next_session_report_deadline() const;
  void flush_due_session_reports();
  void reset_for_desktop_session_change();

  PoisonMutex<session_report::SessionReportStore>& session_registry();
  CellRef<ActiveRouteQuality> active_route_quality() const;
  CellRef<PacketMetrics> packet_metrics() const;
  CellRef<TrafficSessionSnapshot> last_ended_traffic_session() const;
  CellRef<std::optional<SessionOriginContext>> active_route_origin_context() const;
  LatenessRecorderRef lateness_recorder() const;
  CounterWatch& packet_metrics_generation();
  CounterWatch& active_route_quality_generation();
  CounterWatch& traffic_session_ended_generation();
  rt::broadcast::Receiver<TrafficSessionSnapshotRef> subscribe_traffic_session_ended();

  // The packet-analysis recorder (packet_analysis_registry.hpp).
  PoisonMutex<PacketAnalysisRegistry>& packet_analysis() { return packet_analysis_; }
  // Wakes the packet-analysis storage task: the recorder or one of its
  // captures changed.
  rt::Notify& packet_analysis_changed();
  // The desktop user changed (the API-session store calls it under its
  // desktop-user lock): the recorder follows it and waits for a policy again.
  void set_packet_analysis_owner(const std::optional<DesktopUserIdentity>& owner);

  // ---- hooks ------------------------------------------------------------------
  // The run-time that deferred work is spawned on; without one it runs at once.
  void attach_runtime(DeferredSpawner spawner);
  void set_lateness_recorder_factory(LatenessRecorderFactory factory);

  // ---- test seams -------------------------------------------------------------
  // A loss-mitigation word no run of changes reaches quickly; publishes nothing.
  void force_loss_mitigation_word_for_test(std::uint64_t word);

  // ---- the active-route quality prober's evidence (probe_evidence.cpp) --------
  // Probes per second and path; 64, and without developer controls never changed.
  std::uint32_t active_route_probe_rate() const { return active_route_probe_rate_.load(std::memory_order_relaxed); }
  void set_active_route_probe_rate_for_test(std::uint32_t rate) {
    active_route_probe_rate_.store(rate, std::memory_order_relaxed);
  }
  // Quality probing of the active route's traffic session started at `at`.
  void note_quality_probe_start(std::string_view traffic_session_id, MonotonicInstant at);
  // A probe of a path was sent (`generation` is the prober's route episode).
  void record_traffic_session_probe_sample(std::string_view traffic_session_id, std::string_view game,
                                           std::int32_t destination_kind, std::uint8_t overlay,
                                           std::uint64_t generation, std::uint64_t sequence, MonotonicInstant sent_at);
  // The outcome of a path's probe, observed at `observed_at`: kind 1 delivered
  // with its endpoint round trip, 0 delivered without one, 2 timed out (then
  // `endpoint_ms` is how long it was outstanding); `round_trip_ms` is the
  // measured round trip of a delivery. Another kind is no outcome.
  void record_traffic_session_loss_window(std::string_view traffic_session_id, std::string_view game,
                                          std::int32_t destination_kind, std::uint8_t overlay,
                                          std::uint64_t generation, std::uint64_t sequence,
                                          MonotonicInstant observed_at, std::uint32_t outcome_kind,
                                          double endpoint_ms, double round_trip_ms);

 private:
  void publish_packet_metrics_with(void (*fill)(void*, PacketMetrics&, PacketMetricsParts&), void* context);
  void refresh_active_route_details(PoisonMutex<RouteState>::Guard& route_state);
  void update_route_analytics(PoisonMutex<RouteState>::Guard& route_state);

  const ControlStore& control_;
  const PacketPathCells& packet_path_;
  const RouteStore& routes_;
  ProbingStore& probing_;

  PoisonMutex<RouteState> route_state_;
  PoisonMutex<PacketAnalysisRegistry> packet_analysis_;
  SwapCell<ActiveRoute> active_route_;
  std::atomic<std::uint64_t> route_details_config_{1};
  std::atomic<RouteAnalyticsRecorder*> recorder_raw_{nullptr};
  std::shared_ptr<RouteAnalyticsRecorder> recorder_;
  std::shared_ptr<Fields> fields_;
  std::atomic<std::uint32_t> active_route_probe_rate_{64};
};

}  // namespace tolv::state
