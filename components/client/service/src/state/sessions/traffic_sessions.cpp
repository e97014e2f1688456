/*
 * Keeps the per-session traffic state of the client service: ending sessions, publishing packet
 * metrics and route quality, and dropping user-bound evidence when the desktop user changes.
 * Ending a session runs through finalize_traffic_session, which stops packet-analysis capture,
 * folds in the lateness summary and asks the session report registry to close the report. A record
 * that is ready at once goes straight to publish_finalized; otherwise a task spawned through the
 * attached runtime builds it after a short delay. All shared cells, watch counters and hooks live
 * in one Fields object held by shared pointer, so deferred tasks keep it alive after the store
 * itself. Most operations take the registry lock, and where hooks_mutex is also needed it is taken
 * inside that lock, only long enough to copy the spawner or the lateness factory.
 */
#include <limits>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "logging/log.hpp"
#include "rt/spawn.hpp"
#include "state/log_target.hpp"
#include "state/sessions/runtime_spawner.hpp"
#include "state/sessions/session_report_drain.hpp"
#include "state/route_lookups.hpp"
#include "state/sessions/traffic_fields.hpp"
#include "state/sessions/traffic_session_store.hpp"
#include "util/text_trim.hpp"

namespace tolv::state {

namespace {

// Outlasts the 200 ms a closed report must age before its outcome is built.
constexpr std::chrono::milliseconds kDeferredOutcomeDelay{210};
// How far a capture stop reaches ahead into the current session's evidence.
constexpr std::chrono::milliseconds kCaptureStopGrace{200};

using Fields = TrafficSessionStore::Fields;
using session_report::SessionReportStore;

// Turns the numeric transport into the label logged when a session is finalized; any value other
// than 1 or 2, such as 9, logs as Unspecified.
std::string_view transport_name(std::int32_t transport) {
  switch (transport) {
    case 1: return "Overlay";
    case 2: return "Direct";
    default: return "Unspecified";
  }
}

// Label for the logged end reason; values outside 1 to 5, such as 42, log as Unspecified.
std::string_view end_reason_name(std::int32_t reason) {
  switch (reason) {
    case 1: return "IdleTimeout";
    case 2: return "ReplacedByNewDestination";
    case 3: return "CaptureDisabled";
    case 4: return "ServiceStopping";
    case 5: return "RoutingPolicyChanged";
    default: return "Unspecified";
  }
}

// Logs the message when the lock was poisoned, then hands the guard back so the caller goes on
// using the data; a poisoned lock is reported, not treated as fatal.
template <class Guard>
Guard& warn_if_poisoned(Guard& guard, std::string_view message) {
  if (guard.poisoned()) TOLV_WARN(kTarget, message);
  return guard;
}

// Queues the finalized record for persistence and publishes it as the last
// ended session. A deferred outcome replaces the last ended record only when
// it is not older.
void publish_finalized(Fields& fields, SessionReportStore& registry, TrafficSessionSnapshot record,
                       bool only_when_newer) {
  // One immutable snapshot is shared by the persistence queue, the last-ended cell and the
  // broadcast, so subscribers and the queue see the same object.
  auto shared = std::make_shared<const TrafficSessionSnapshot>(std::move(record));
  registry.queue_session_report_persistence(shared);
  // The cell is dereferenced without a null check, so this relies on it holding a record. With
  // only_when_newer, a deferred outcome that ended at 4000 ms does not replace a last-ended record
  // from 5000 ms, while an equal end time does replace it.
  if (!only_when_newer || shared->ended_at_ms() >= fields.last_ended_traffic_session.load()->ended_at_ms()) {
    fields.last_ended_traffic_session.store(*shared);
  }
  // Every finalized record is broadcast and counted, whether or not it became the last ended one.
  fields.traffic_session_ended.send(shared);
  bump_watch_counter(fields.traffic_session_ended_generation);
}

// Builds and publishes a closed report's outcome once it is due.
void deferred_session_outcome(Fields& fields, const std::string& traffic_session_id) {
  // Runs on the deferred task, so the lock is taken here rather than inherited from
  // finalize_traffic_session. If the registry builds no outcome for the id, nothing is queued or
  // published.
  auto registry = fields.registry.lock();
  warn_if_poisoned(registry, "session registry lock poisoned building session outcome");
  auto record = registry->build_session_outcome(traffic_session_id, fields.clock->now());
  if (!record) return;
  publish_finalized(fields, *registry, std::move(*record), true);
}

// Only the overlay and direct active states accept a client-reported access network type.
bool activated_state(std::int32_t state) { return state == kActiveRouteOverlay || state == kActiveRouteDirect; }

}  // namespace

// ---------------------------------------------------------------------------
// Construction and hooks

TrafficSessionStore::TrafficSessionStore(std::shared_ptr<const StateClock> clock, const ControlStore& control,
                                         const PacketPathCells& packet_path, const RouteStore& routes,
                                         ProbingStore& probing)
    : control_(control),
      packet_path_(packet_path),
      routes_(routes),
      probing_(probing),
      fields_(std::make_shared<Fields>(std::move(clock))) {}

TrafficSessionStore::~TrafficSessionStore() = default;

// Without a spawner, finalize_traffic_session cannot defer an outcome and takes the report at once
// instead.
void TrafficSessionStore::attach_runtime(DeferredSpawner spawner) {
  std::lock_guard hooks(fields_->hooks_mutex);
  fields_->spawner = std::move(spawner);
}

// The factory is read by reset_user_bound_state to replace an open lateness recorder for the same
// session.
void TrafficSessionStore::set_lateness_recorder_factory(LatenessRecorderFactory factory) {
  std::lock_guard hooks(fields_->hooks_mutex);
  fields_->lateness_factory = std::move(factory);
}

// The coroutine takes clock, due and work as parameters rather than captures, so they are copied
// into its frame and stay valid after this lambda returns. The task sleeps on the state clock, not
// wall time, so a test clock controls when the work runs.
DeferredSpawner runtime_spawner(boost::asio::any_io_executor executor) {
  return [executor = std::move(executor)](std::string_view task_name, std::shared_ptr<const StateClock> clock,
                                          MonotonicInstant due, std::function<void()> work) {
    auto task = [](std::shared_ptr<const StateClock> clock, MonotonicInstant due,
                   std::function<void()> work) -> boost::asio::awaitable<void> {
      co_await clock->sleep_until(due);
      work();
    };
    rt::spawn(executor, std::string(task_name), task(std::move(clock), due, std::move(work)));
  };
}

PoisonMutex<session_report::SessionReportStore>& TrafficSessionStore::session_registry() { return fields_->registry; }
CellRef<ActiveRouteQuality> TrafficSessionStore::active_route_quality() const {
  return fields_->active_route_quality.load();
}
CellRef<PacketMetrics> TrafficSessionStore::packet_metrics() const { return fields_->packet_metrics.load(); }
CellRef<TrafficSessionSnapshot> TrafficSessionStore::last_ended_traffic_session() const {
  return fields_->last_ended_traffic_session.load();
}
CellRef<std::optional<SessionOriginContext>> TrafficSessionStore::active_route_origin_context() const {
  return fields_->active_route_origin_context.load();
}
// The returned reference may be empty when no recorder exists.
LatenessRecorderRef TrafficSessionStore::lateness_recorder() const { return *fields_->lateness_recorder.load(); }
CounterWatch& TrafficSessionStore::packet_metrics_generation() { return fields_->packet_metrics_generation; }
CounterWatch& TrafficSessionStore::active_route_quality_generation() {
  return fields_->active_route_quality_generation;
}
rt::Notify& TrafficSessionStore::packet_analysis_changed() { return fields_->packet_analysis_changed; }

// The condition is notified only when set_desktop_user reports a change, and only after the packet
// analysis lock is released.
void TrafficSessionStore::set_packet_analysis_owner(const std::optional<DesktopUserIdentity>& owner) {
  bool changed = false;
  {
    auto recorder = packet_analysis_.lock();
    warn_if_poisoned(recorder, "packet analysis lock poisoned following the desktop user");
    changed = packet_analysis::set_desktop_user(*recorder, packet_analysis_identity(owner), *fields_->clock);
  }
  if (changed) fields_->packet_analysis_changed.notify_one();
}

CounterWatch& TrafficSessionStore::traffic_session_ended_generation() {
  return fields_->traffic_session_ended_generation;
}
rt::broadcast::Receiver<TrafficSessionSnapshotRef> TrafficSessionStore::subscribe_traffic_session_ended() {
  return fields_->traffic_session_ended.subscribe();
}

// ---------------------------------------------------------------------------
// Finalization

void TrafficSessionStore::finalize_traffic_session(TrafficSessionSnapshot record) {
  // Ends a session: stops its packet-analysis capture, folds in its lateness summary, then lets
  // the registry close the report. A report with no pending evidence is logged and published at
  // once. Otherwise it stays among the registry's closed reports and its outcome is built
  // kDeferredOutcomeDelay later, or it is taken at once when no runtime is attached.
  Fields& fields = *fields_;
  {
    // Released before the session registry is taken: the two are never held together.
    auto recorder = packet_analysis_.lock();
    warn_if_poisoned(recorder, "packet analysis lock poisoned finalizing traffic session");
    packet_analysis::end_session_capture(*recorder, record.traffic_session_id());
  }
  // The registry lock is held for the rest of the method, through publication and scheduling, so
  // no other report change interleaves.
  auto registry = fields.registry.lock();
  warn_if_poisoned(registry, "session registry lock poisoned finalizing traffic session");
  // One clock reading serves both for closing the report and for the deferred due time.
  const MonotonicInstant now = fields.clock->now();
  // Copied because record is moved into close_session_report below.
  const std::string id = record.traffic_session_id();

  // Only the recorder of this very session is closed and summarized; a recorder for another
  // session is left running.
  if (const LatenessRecorderRef recorder = *fields.lateness_recorder.load();
      recorder && recorder->traffic_session_id() == id) {
    recorder->close();
    *record.mutable_metrics()->mutable_delayed_forward_send_lateness() = recorder->summary();
  }

  // Log fields are read before the move; a record without a route logs an empty dst.
  const std::string dst = record.has_route() ? record.route().game_server_addr() : std::string();
  const std::int32_t transport = record.transport();
  const std::int32_t end_reason = record.end_reason();
  // A returned record means the report needed no waiting; an empty result leaves it among the
  // registry's closed reports.
  if (auto finished = registry->close_session_report(std::move(record), now)) {
    TOLV_INFO(kTarget, "traffic session finalized",
              {{"traffic_session_id", id},
               {"dst", dst},
               {"transport", transport_name(transport)},
               {"end_reason", end_reason_name(end_reason)}});
    publish_finalized(fields, *registry, std::move(*finished), false);
    return;
  }

  // The spawner is copied out under hooks_mutex so it is called without that mutex held.
  DeferredSpawner spawner;
  {
    std::lock_guard hooks(fields.hooks_mutex);
    spawner = fields.spawner;
  }
  if (!spawner) {
    TOLV_ERROR(kTarget, "session report drain requires runtime", {{"traffic_session_id", id}});
    // The report is taken as it stands and published without the newer-than check, with no wait
    // for its evidence to age.
    if (auto taken = registry->take_session_report(id)) publish_finalized(fields, *registry, std::move(*taken), false);
    return;
  }
  // Capturing the shared Fields keeps them alive until the task runs. Finalizing at time T builds
  // the outcome at T plus 210 ms, just past the 200 ms the closed report must age.
  spawner("deferred session outcome", fields.clock, now + kDeferredOutcomeDelay,
          [shared = fields_, id] { deferred_session_outcome(*shared, id); });
}

// Applies only to the current active route in an active state, and only when the registry accepts
// the type for this session; a refusal leaves the route untouched.
void TrafficSessionStore::set_client_access_network_type(std::string_view traffic_session_id, std::uint32_t type) {
  auto registry = fields_->registry.lock();
  warn_if_poisoned(registry, "session registry lock poisoned setting access network type");
  const auto active = active_route_.load();
  if (active->traffic_session_id() != traffic_session_id || !activated_state(active->state())) return;
  if (!registry->set_access_network_type(traffic_session_id, type)) return;
  // The route may have changed since the check; the update then returns nullopt and leaves the
  // cell as it is.
  active_route_.update([&](const ActiveRoute& current) -> std::optional<ActiveRoute> {
    if (current.traffic_session_id() != traffic_session_id) return std::nullopt;
    ActiveRoute next = current;
    next.set_client_reported_access_network_type(static_cast<std::int32_t>(type));
    return next;
  });
  // The generation is bumped once the registry took the type, even if the update found another
  // session in the cell.
  bump_watch_counter(fields_->active_route_generation);
}

// The first closed report with this id decides: its accounting is returned if present, else the
// search stops and the last ended record is tried. An empty id does not match the last ended
// record.
std::optional<PacketAccounting> TrafficSessionStore::live_session_summary(std::string_view traffic_session_id) const {
  auto registry = fields_->registry.lock();
  warn_if_poisoned(registry, "session registry lock poisoned reading live session summary");
  for (const auto& closed : registry->closed_reports()) {
    if (closed.snapshot.traffic_session_id() != traffic_session_id) continue;
    if (closed.snapshot.has_packet_accounting()) return closed.snapshot.packet_accounting();
    break;
  }
  const auto last = fields_->last_ended_traffic_session.load();
  if (!traffic_session_id.empty() && last->traffic_session_id() == traffic_session_id &&
      last->has_packet_accounting()) {
    return last->packet_accounting();
  }
  return std::nullopt;
}

bool TrafficSessionStore::is_latest_route_episode_open(std::string_view traffic_session_id,
                                                       std::uint64_t generation) const {
  auto registry = fields_->registry.lock();
  return registry->route_window_open(traffic_session_id, generation);
}

// Opens a window only for the route the quality prober is measuring: the probed route must exist,
// its probe target must equal target, and the active route's fingerprint must still match. The
// registry then records the generation and the open time.
bool TrafficSessionStore::open_route_episode(const ActiveRouteProbeTarget& target, std::uint64_t generation) {
  auto registry = fields_->registry.lock();
  warn_if_poisoned(registry, "session registry lock poisoned opening route episode");
  const auto probed = fields_->quality_probed_route.load();
  if (!*probed) return false;
  const auto probed_target = active_route_probe_target(**probed);
  if (!probed_target || *probed_target != target) return false;
  if (route_fingerprint(*active_route_.load()) != target.route_fingerprint) return false;
  return registry->open_route_window(target.traffic_session_id, generation, fields_->clock->now());
}

// The cutoff lies kCaptureStopGrace ahead of now, so evidence of the next 200 ms still counts for
// the current session.
void TrafficSessionStore::mark_capture_stopping() {
  auto registry = fields_->registry.lock();
  warn_if_poisoned(registry, "session registry lock poisoned marking capture stop");
  registry->cut_session_report(fields_->clock->now() + kCaptureStopGrace);
}

void TrafficSessionStore::forget_persisted_report(const TrafficSessionSnapshotRef& snapshot) {
  auto registry = fields_->registry.lock();
  warn_if_poisoned(registry, "session registry lock poisoned forgetting persisted report");
  registry->remove_session_persistence_entry(snapshot);
}

void TrafficSessionStore::record_route_quality(std::string_view traffic_session_id, const ActiveRouteQuality& sample) {
  // A cheap check first avoids taking the registry lock for samples of other sessions.
  if (active_route_.load()->traffic_session_id() != traffic_session_id) return;
  auto registry = fields_->registry.lock();
  warn_if_poisoned(registry, "session registry lock poisoned recording route quality");
  const auto active = active_route_.load();  // it may have changed meanwhile
  if (active->traffic_session_id() != traffic_session_id) return;
  registry->fold_session_sample(*active, sample);
}

// Stores the path state in the registry, stamped with the current time.
void TrafficSessionStore::record_path_state(std::string_view traffic_session_id, std::uint32_t value, bool overlay,
                                            bool present) {
  auto registry = fields_->registry.lock();
  warn_if_poisoned(registry, "session registry lock poisoned recording path state");
  registry->set_probing(traffic_session_id, value, overlay, present, fields_->clock->now());
}

// ---------------------------------------------------------------------------
// Report operations

std::optional<std::uint64_t> TrafficSessionStore::traffic_session_started_at(
    std::string_view traffic_session_id) const {
  // Answers only for the registry's current report once it has started; an empty id, another id or
  // a closed report give nullopt.
  auto registry = fields_->registry.lock();
  const auto& current = registry->current();
  if (traffic_session_id.empty() || current.traffic_session_id != traffic_session_id || !current.started) {
    return std::nullopt;
  }
  return current.started_at_ms;
}

void TrafficSessionStore::begin_traffic_session_origin(const SessionLocation& location) {
  // A location whose four fields all trim to empty starts no report; otherwise the fields are
  // stored as given, untrimmed.
  if (util::trim_white_space(location.country).empty() && util::trim_white_space(location.region).empty() &&
      util::trim_white_space(location.city).empty() && util::trim_white_space(location.isp_name).empty()) {
    return;
  }
  SessionOriginContext context;
  context.set_country(location.country);
  context.set_region(location.region);
  context.set_city(location.city);
  context.set_isp_name(location.isp_name);
  auto registry = fields_->registry.lock();
  warn_if_poisoned(registry, "session registry lock poisoned beginning origin context");
  // The report starts with the current active route and wall-clock milliseconds; the cell then
  // keeps the context as built here.
  registry->begin_session_report(*active_route_.load(), context, unix_millis(*fields_->clock));
  fields_->active_route_origin_context.store(std::move(context));
}

std::optional<SessionOriginContext> TrafficSessionStore::traffic_session_origin_context(
    std::string_view traffic_session_id) const {
  auto registry = fields_->registry.lock();
  return registry->session_origin_context(traffic_session_id);
}

bool TrafficSessionStore::is_traffic_session_finished(std::string_view traffic_session_id) const {
  auto registry = fields_->registry.lock();
  return registry->is_ended_session(traffic_session_id);
}

// Writes the summary into an existing message, such as one reused by the metrics recycler.
void LatenessRecorder::summary_into(DelayedForwardSendLateness& out) { out = summary(); }

// Takes the two submessages out of a reused message before clearing it, so no earlier value
// survives for the filler to see, while the detached objects can be reattached instead of
// allocated anew.
PacketMetricsParts::PacketMetricsParts(PacketMetrics& metrics)
    : metrics_(metrics),
      accounting_(metrics.release_packet_accounting()),
      lateness_(metrics.release_delayed_forward_send_lateness()) {
  metrics.Clear();
}

// Deletes whichever detached submessage was not handed back; reattached ones belong to the message
// and were set to null here.
PacketMetricsParts::~PacketMetricsParts() {
  delete accounting_;
  delete lateness_;
}

// The saved object is reattached only when the filler has not made one itself; std::exchange
// clears the member so the destructor does not delete what the message now owns.
void PacketMetricsParts::set_packet_accounting(const PacketAccounting& value) {
  if (!metrics_.has_packet_accounting() && accounting_) {
    metrics_.set_allocated_packet_accounting(std::exchange(accounting_, nullptr));
  }
  *metrics_.mutable_packet_accounting() = value;
}

// Same reuse as set_packet_accounting, returning the field for writing.
DelayedForwardSendLateness& PacketMetricsParts::delayed_forward_send_lateness() {
  if (!metrics_.has_delayed_forward_send_lateness() && lateness_) {
    metrics_.set_allocated_delayed_forward_send_lateness(std::exchange(lateness_, nullptr));
  }
  return *metrics_.mutable_delayed_forward_send_lateness();
}

// Whole-message form: the recycled object is overwritten by the given metrics.
void TrafficSessionStore::publish_packet_metrics(PacketMetrics metrics) {
  publish_packet_metrics_in_place([&](PacketMetrics& out, PacketMetricsParts&) { out = std::move(metrics); });
}

// Fills a recycled metrics object under the registry lock, then sets its lateness: a recorder of
// the same session writes its summary, and any other case clears the field, even one the filler
// set. For example, metrics for s2 carrying a sample count of 99 are published without lateness
// while the recorder belongs to s1.
void TrafficSessionStore::publish_packet_metrics_with(void (*fill)(void*, PacketMetrics&, PacketMetricsParts&),
                                                      void* context) {
  auto registry = fields_->registry.lock();
  warn_if_poisoned(registry, "session registry lock poisoned publishing packet metrics");
  const LatenessRecorderRef recorder = *fields_->lateness_recorder.load();
  fields_->packet_metrics.store_recycled(fields_->packet_metrics_recycler, [&](PacketMetrics& metrics) {
    PacketMetricsParts parts(metrics);
    fill(context, metrics, parts);
    if (recorder && recorder->traffic_session_id() == metrics.traffic_session_id()) {
      recorder->summary_into(parts.delayed_forward_send_lateness());
    } else {
      metrics.clear_delayed_forward_send_lateness();
    }
  });
  bump_watch_counter(fields_->packet_metrics_generation);
}

// The sample is folded into the current report under the lock; the cell is stored and the watch
// bumped after the lock is released.
void TrafficSessionStore::record_active_route_quality(ActiveRouteQuality record) {
  {
    auto registry = fields_->registry.lock();
    warn_if_poisoned(registry, "session registry lock poisoned recording route quality");
    registry->fold_session_sample(*active_route_.load(), record);
  }
  fields_->active_route_quality.store(std::move(record));
  bump_watch_counter(fields_->active_route_quality_generation);
}

// The cell is cleared while the registry lock is held; the watch is bumped after it is released.
void TrafficSessionStore::reset_session_snapshots() {
  {
    auto registry = fields_->registry.lock();
    warn_if_poisoned(registry, "session registry lock poisoned resetting session snapshots");
    fields_->active_route_quality.store(ActiveRouteQuality());
  }
  bump_watch_counter(fields_->active_route_quality_generation);
}

std::optional<session_report::SessionPersistenceEntry> TrafficSessionStore::peek_pending_session_report() const {
  auto registry = fields_->registry.lock();
  return registry->front_session_persistence_entry();
}

std::optional<MonotonicInstant> TrafficSessionStore::next_session_report_deadline() const {
  auto registry = fields_->registry.lock();
  return registry->next_session_report_deadline();
}

// Flushed records are published with the newer-than check, so an older report does not displace
// the last ended record.
void TrafficSessionStore::flush_due_session_reports() {
  auto registry = fields_->registry.lock();
  warn_if_poisoned(registry, "session registry lock poisoned draining session reports");
  for (auto& record : registry->flush_due_session_reports(fields_->clock->now())) {
    publish_finalized(*fields_, *registry, std::move(record), true);
  }
}

// Loops while the registry has a pending deadline, sleeping on the state clock until it and then
// flushing; it returns once no report is waiting.
boost::asio::awaitable<void> drain_session_reports(TrafficSessionStore& sessions,
                                                   std::shared_ptr<const StateClock> clock) {
  while (const auto due = sessions.next_session_report_deadline()) {
    co_await clock->sleep_until(*due);
    sessions.flush_due_session_reports();
  }
}

// Drops everything tied to the desktop user: the registry's reports, the lateness being gathered,
// lateness in the current packet metrics and the user-bound parts of the last ended record. The
// packet metrics and last ended cells are only replaced when they hold something to clear.
void reset_user_bound_state(TrafficSessionStore::Fields& fields, session_report::SessionReportStore& registry) {
  registry.clear_session_reports(fields.clock->now());

  // An open recorder is swapped for a fresh one on the same session and game server from the
  // factory, or for none without a factory; a closed one is dropped.
  if (const LatenessRecorderRef recorder = *fields.lateness_recorder.load()) {
    if (!recorder->is_closed()) {
      LatenessRecorderFactory factory;
      {
        std::lock_guard hooks(fields.hooks_mutex);
        factory = fields.lateness_factory;
      }
      LatenessRecorderRef fresh =
          factory ? factory(recorder->traffic_session_id(), recorder->game_server()) : LatenessRecorderRef();
      recorder->close();
      fields.lateness_recorder.store(std::move(fresh));
    } else {
      recorder->close();
      fields.lateness_recorder.store(nullptr);
    }
  }

  if (const auto metrics = fields.packet_metrics.load(); metrics->has_delayed_forward_send_lateness()) {
    PacketMetrics cleared = *metrics;
    cleared.clear_delayed_forward_send_lateness();
    fields.packet_metrics.store(std::move(cleared));
    bump_watch_counter(fields.packet_metrics_generation);
  }

  const auto last = fields.last_ended_traffic_session.load();
  const bool metrics_lateness = last->has_metrics() && last->metrics().has_delayed_forward_send_lateness();
  // The record keeps its id and other metrics; only its samples, origin, direct and overlay cqs,
  // probe summary and lateness are cleared.
  if (last->quality_samples_size() != 0 || last->has_origin_context() || last->has_direct_cqs() ||
      last->has_overlay_cqs() || last->has_probe_summary() || metrics_lateness) {
    TrafficSessionSnapshot cleared = *last;
    cleared.clear_quality_samples();
    cleared.clear_origin_context();
    cleared.clear_direct_cqs();
    cleared.clear_overlay_cqs();
    cleared.clear_probe_summary();
    if (cleared.has_metrics()) cleared.mutable_metrics()->clear_delayed_forward_send_lateness();
    fields.last_ended_traffic_session.store(std::move(cleared));
  }
}

void TrafficSessionStore::reset_for_desktop_session_change() {
  auto registry = fields_->registry.lock();
  warn_if_poisoned(registry, "session registry lock poisoned resetting for desktop session change");
  reset_user_bound_state(*fields_, *registry);
}

// The revision's low bit is the enabled flag: 0 is disabled, enabling gives 1, disabling again
// gives 2. Asking for the current state returns false and changes nothing.
bool TrafficSessionStore::set_alternative_route_probe_config(bool enabled) {
  auto registry = fields_->registry.lock();
  warn_if_poisoned(registry, "session registry lock poisoned switching alternative route probing");
  const std::uint64_t revision = fields_->alternative_route_probe_revision.load(std::memory_order_acquire);
  if (((revision & 1) != 0) == enabled) return false;
  // At the largest value no further switch is possible; an exception is thrown instead of wrapping
  // to 0.
  if (revision == std::numeric_limits<std::uint64_t>::max()) {
    throw StateInvariantViolation("alternative probe revision exhausted");
  }
  fields_->alternative_route_probe_revision.store(revision + 1, std::memory_order_release);
  // Paths not selected are dropped from the current quality; walking backwards keeps the indices
  // still to visit valid after each deletion.
  ActiveRouteQuality pruned = *fields_->active_route_quality.load();
  auto* paths = pruned.mutable_individual_paths();
  for (int i = paths->size() - 1; i >= 0; --i) {
    if (!paths->Get(i).selected()) paths->DeleteSubrange(i, 1);
  }
  fields_->active_route_quality.store(std::move(pruned));
  // Both watches are bumped so quality and probe-config subscribers each see one change.
  bump_watch_counter(fields_->active_route_quality_generation);
  bump_watch_counter(fields_->alternative_route_probe_generation);
  return true;
}

std::uint64_t TrafficSessionStore::alternative_route_probe_revision() const {
  return fields_->alternative_route_probe_revision.load(std::memory_order_acquire);
}

}  // namespace tolv::state
