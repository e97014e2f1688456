/*
 * Runs one background thread that collects GNS wire statistics for one traffic session at a time
 * and sends each finished report as analytics chunks. start_capture hands out a Capture and queues
 * a SessionStart, with at most kWaitingSessions waiting. The thread takes one and drains the
 * capture's packet queue into its collector every end_wait. It stops when the capture posts a
 * SessionEnd or goes away, then finishes, chunks and enqueues the report. Each stage rechecks
 * feature_holds against the revision taken at start, so disabling the feature or changing its
 * revision drops a session quietly. drain closes the start queue and waits up to drain_wait for
 * the thread to finish.
 */
#include "gns_wire_stats_worker/gns_wire_stats_worker.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "gns_wire_stats/gns_wire_stats_collector.hpp"
#include "gns_wire_stats/gns_wire_stats_packet.hpp"
#include "gns_wire_stats/gns_wire_stats_report.hpp"
#include "logging/log.hpp"
#include "rt/clock.hpp"
#include "rt/thread.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "state/sessions/route_analytics.hpp"

namespace tolv::gns_wire_stats_worker {
namespace {

namespace api = ::tolv::api::v1;
using gns_wire_stats::GnsWireStatsCollector;
using gns_wire_stats::Instant;

constexpr std::string_view kTarget = "tolv_service::gns_wire_stats_worker";
// Sessions that may wait for the worker besides the one it collects.
constexpr std::size_t kWaitingSessions = 4;

// What the capture hands over at session end. The recorder and end time are taken on the capture's
// thread when finish runs.
struct SessionEnd {
  std::optional<GnsRouteAnalyticsRecorder> recorder;
  Instant ended_at{};
  std::string end_reason;
};

// A session's end channel with room for one message; the capture is its only sender.
struct EndChannel {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<SessionEnd> message;
  // Set by close. The worker treats it, with no message, as an end that will never come.
  bool sender_gone = false;

  void close() {
    {
      std::lock_guard lock(mutex);
      sender_gone = true;
    }
    // Notifies after releasing the lock, so the woken waiter can take the mutex at once.
    changed.notify_all();
  }
};

struct SessionStart {
  GnsWireStatsCollector collector;
  std::shared_ptr<EndChannel> end;
  std::string traffic_session_id;
  util::SocketAddress destination;
  // Feature revision at start. Any later revision, or a disabled feature, ends the session.
  std::uint64_t generation = 0;
};

// What the worker thread, its handle and the captures share.
struct WorkerShared {
  explicit WorkerShared(GnsWireStatsSystem system) : system(std::move(system)) {}

  // Requires both enabled and an unchanged revision, so disabling and re-enabling the feature
  // still ends older sessions.
  bool feature_holds(std::uint64_t generation) const {
    const state::GnsWireStatsFeature feature = system.feature();
    return feature.enabled && feature.revision == generation;
  }

  const GnsWireStatsSystem system;
  std::mutex mutex;
  std::condition_variable start_ready;
  std::deque<SessionStart> starts;  // at most kWaitingSessions
  bool start_closed = false;
  std::condition_variable done_ready;
  bool done = false;
  // Atomic because start_capture counts skips after releasing the mutex.
  std::atomic<std::uint64_t> skipped_sessions{0};
};

class Capture final : public runtime::GnsWireStatsCapture {
 public:
  Capture(std::shared_ptr<WorkerShared> shared, std::shared_ptr<EndChannel> end, std::uint64_t generation)
      : shared_(std::move(shared)), end_(std::move(end)), generation_(generation) {}
  // Closes the channel even if finish was never called, so the worker stops waiting for this
  // session.
  ~Capture() override { end_->close(); }

  void offer(std::span<const std::uint8_t> payload, std::uint8_t direction, Instant at) override {
    // Outbound packets count as the client's reports; all others count as the server's.
    gns_wire_stats::record_gns_wire_stats_packet(
        *queue(), payload,
        direction == runtime::kGnsDirectionOutbound ? gns_wire_stats::GnsWireStatsSide::kClient
                                                    : gns_wire_stats::GnsWireStatsSide::kServer,
        at);
  }

  // A capture whose feature no longer holds ends without a message: the worker drops
  // the session when it next looks at the feature.
  void finish(std::string_view end_reason_name) override {
    if (shared_->feature_holds(generation_)) {
      // The recorder is optional in the system, so a missing one gives an end without a recorder,
      // which report_session treats as unavailable.
      SessionEnd end{shared_->system.recorder ? shared_->system.recorder() : std::nullopt,
                     shared_->system.clock->now(), std::string(end_reason_name)};
      std::lock_guard lock(end_->mutex);
      // Keeps only the first end. A second finish, or one after close, leaves the slot as it is.
      if (!end_->message && !end_->sender_gone) end_->message = std::move(end);
    }
    end_->close();
  }

 private:
  std::shared_ptr<WorkerShared> shared_;
  std::shared_ptr<EndChannel> end_;
  std::uint64_t generation_;
};

// A session with nothing to report ends silently. A chunking error is logged once, and sending
// stops at the first chunk that cannot be enqueued.
void report_session(WorkerShared& shared, SessionStart& session, SessionEnd& end) {
  auto report = gns_wire_stats::finish_gns_wire_stats_session(std::move(session.collector), session.traffic_session_id,
                                                              session.destination, end.end_reason, end.ended_at);
  if (!report) return;
  auto chunks = gns_wire_stats::chunk_gns_wire_stats(std::move(*report));
  if (!chunks) {
    TOLV_WARN(kTarget, "gns wire stats chunk conversion failed",
              {{"traffic_session_id", session.traffic_session_id}, {"error", chunks.error()}});
    return;
  }
  for (api::Cs2GnsWireStats& chunk : *chunks) {
    // Checked before each chunk, so a feature change stops the rest of the report.
    if (!shared.feature_holds(session.generation)) return;
    const std::uint32_t index = chunk.snapshot_chunk_index();
    const std::uint32_t count = chunk.snapshot_chunk_count();
    // Fails when there is no recorder, or when the recorder refuses the event.
    if (!end.recorder || !send_gns_wire_stats_chunk(*end.recorder, std::move(chunk))) {
      TOLV_WARN(kTarget, "gns wire stats analytics unavailable",
                {{"traffic_session_id", session.traffic_session_id},
                 {"snapshot_chunk_index", index},
                 {"snapshot_chunk_count", count}});
      return;
    }
  }
}

void collect_session(WorkerShared& shared, SessionStart& session) {
  EndChannel& channel = *session.end;
  for (;;) {
    if (!shared.feature_holds(session.generation)) return;
    // Drains before each wait, so packets are collected at least once per end_wait while the
    // session runs.
    gns_wire_stats::drain_gns_wire_stats_queue(session.collector);
    std::unique_lock lock(channel.mutex);
    if (!channel.changed.wait_for(lock, shared.system.end_wait,
                                  [&] { return channel.message.has_value() || channel.sender_gone; })) {
      // Timed out: loop back to recheck the feature and drain again.
      continue;
    }
    // The sender left without a message, because it was destroyed or finish found the feature off.
    // The warning is only logged while the feature still holds.
    if (!channel.message) {
      lock.unlock();
      if (shared.feature_holds(session.generation)) {
        TOLV_WARN(kTarget, "gns wire stats session end unavailable",
                  {{"traffic_session_id", session.traffic_session_id}});
      }
      return;
    }
    SessionEnd end = std::move(*channel.message);
    // Empties the slot while still holding the lock.
    channel.message.reset();
    lock.unlock();
    // The feature is checked once more, since it may have changed while the worker waited.
    if (shared.feature_holds(session.generation)) report_session(shared, session, end);
    return;
  }
}

void run_gns_wire_stats_worker(WorkerShared& shared) {
  for (;;) {
    std::optional<SessionStart> session;
    {
      std::unique_lock lock(shared.mutex);
      shared.start_ready.wait(lock, [&] { return !shared.starts.empty() || shared.start_closed; });
      // Returns only when starts are closed and none are left, so sessions queued before closing
      // are still collected.
      if (shared.starts.empty()) return;
      session.emplace(std::move(shared.starts.front()));
      shared.starts.pop_front();
    }
    // Skips counted since the last session are logged once and reset to zero.
    if (const std::uint64_t skipped = shared.skipped_sessions.exchange(0); skipped != 0) {
      TOLV_WARN(kTarget, "gns wire stats worker queue full", {{"skipped_sessions", skipped}});
    }
    collect_session(shared, *session);
  }
}

void gns_wire_stats_thread_main(const std::shared_ptr<WorkerShared>& shared) {
  run_gns_wire_stats_worker(*shared);
  {
    std::lock_guard lock(shared->mutex);
    // Set under the mutex so drain's predicate sees it consistently.
    shared->done = true;
  }
  shared->done_ready.notify_all();
}

class Worker final : public runtime::GnsWireStatsWorker {
 public:
  explicit Worker(std::shared_ptr<WorkerShared> shared) : shared_(std::move(shared)) {}
  // Closing starts lets the thread finish its queued sessions and exit. The thread holds its own
  // reference to the shared state.
  ~Worker() override { close_starts(); }

  bool feature_enabled() const override { return shared_->system.feature().enabled; }

  std::shared_ptr<runtime::GnsWireStatsCapture> start_capture(std::string_view traffic_session_id,
                                                              const util::SocketAddress& destination) override {
    const state::GnsWireStatsFeature feature = shared_->system.feature();
    if (!feature.enabled) return nullptr;
    auto end = std::make_shared<EndChannel>();
    auto capture = std::make_shared<Capture>(shared_, end, feature.revision);
    const rt::Clock& clock = *shared_->system.clock;
    // The collector is built before taking the lock, over the capture's queue and the current
    // clock readings.
    SessionStart start{GnsWireStatsCollector(capture->queue(), clock.now(), clock.wall_now()), std::move(end),
                       std::string(traffic_session_id), destination, feature.revision};
    {
      std::lock_guard lock(shared_->mutex);
      // When closed or full, the session is counted as skipped and no capture is returned.
      if (!shared_->start_closed && shared_->starts.size() < kWaitingSessions) {
        shared_->starts.push_back(std::move(start));
        shared_->start_ready.notify_one();
        return capture;
      }
    }
    shared_->skipped_sessions.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }

  void drain() override {
    close_starts();
    std::unique_lock lock(shared_->mutex);
    // After a timeout the detached thread keeps running; only a warning is logged.
    if (!shared_->done_ready.wait_for(lock, shared_->system.drain_wait, [&] { return shared_->done; })) {
      lock.unlock();
      TOLV_WARN(kTarget, "gns wire stats worker drain unavailable", {{"error", "timed out waiting on channel"}});
    }
  }

 private:
  void close_starts() {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->start_closed = true;
    }
    shared_->start_ready.notify_all();
  }

  std::shared_ptr<WorkerShared> shared_;
};

}  // namespace

bool send_gns_wire_stats_chunk(const GnsRouteAnalyticsRecorder& recorder, api::Cs2GnsWireStats chunk) {
  // Returns false without a recorder, so the caller logs the chunk as unavailable.
  if (!recorder.recorder) return false;
  state::RouteEvent event{
      .body = state::WireStatsRouteEvent{std::make_shared<const api::Cs2GnsWireStats>(std::move(chunk))},
      .recorded_at_ms = recorder.ended_at_ms,
      .user_id = recorder.user_id,
  };
  return recorder.recorder->enqueue_route_event(std::move(event));
}

std::shared_ptr<runtime::GnsWireStatsWorker> spawn_gns_wire_stats_worker(GnsWireStatsSystem system) {
  auto shared = std::make_shared<WorkerShared>(std::move(system));
  try {
    // Detached at once: nothing joins it, and a joinable thread object would end the
    // process when destroyed.
    rt::start_thread("gns-wire-stats", gns_wire_stats_thread_main, shared).detach();
  } catch (const std::system_error& e) {
    TOLV_WARN(kTarget, "gns wire stats worker unavailable", {{"error", e.what()}});
    return nullptr;
  }
  return std::make_shared<Worker>(std::move(shared));
}

GnsWireStatsSystem gns_wire_stats_system(std::shared_ptr<state::ClientCoreState> core) {
  GnsWireStatsSystem system;
  system.clock = core->shared_clock();
  // Each lambda holds core by shared_ptr, keeping it alive as long as the system is.
  system.feature = [core] { return core->control().gns_wire_stats_feature(); };
  // Looked up on each call. The end time in milliseconds is read from core's clock at that moment.
  system.recorder = [core]() -> std::optional<GnsRouteAnalyticsRecorder> {
    auto recorder = core->sessions().route_analytics_recorder();
    if (!recorder) return std::nullopt;
    std::optional<std::string> user = recorder->route_analytics_user();
    return GnsRouteAnalyticsRecorder{std::move(recorder), std::move(user), state::unix_millis(core->clock())};
  };
  return system;
}

runtime::GnsWireStatsSpawner gns_wire_stats_spawner(std::shared_ptr<state::ClientCoreState> core) {
  // Each call spawns a new worker thread with a fresh system built from the same core.
  return [core = std::move(core)] { return spawn_gns_wire_stats_worker(gns_wire_stats_system(core)); };
}

}  // namespace tolv::gns_wire_stats_worker
