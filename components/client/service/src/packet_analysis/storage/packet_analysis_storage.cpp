/*
 * Runs a background coroutine that moves capture observations into the telemetry database. Each
 * pass copies the recorder's exportable captures under its lock and processes them one by one. A
 * capture in export state gets up to 16 batches per pass, and a failed store is counted as
 * dropped. Once a capture is closed, has no holds and is balanced (stored + dropped == total), one
 * final batch is sent, the capture is marked finished, and a later pass removes it from the
 * recorder. On cancellation the recorder is closed, one last pass runs, and the coroutine returns.
 */
#include "packet_analysis/storage/packet_analysis_storage.hpp"

#include <chrono>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "logging/log.hpp"
#include "packet_analysis/packet_analysis_recorder.hpp"
#include "packet_analysis/packet_capture.hpp"
#include "rt/notify.hpp"
#include "session_telemetry_db/telemetry_db_request.hpp"
#include "state/client_core_state.hpp"
#include "state/sessions/packet_analysis_registry.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::packet_analysis {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
namespace db = session_telemetry_db;

constexpr std::string_view kTarget = "tolv_service::packet_analysis";
// kInterval is the pass period; kExportAge is how long a partial batch may wait after the last
// export; kBatchesPerPass caps the work per capture per pass.
constexpr std::chrono::milliseconds kInterval{100};
constexpr std::chrono::seconds kExportAge{1};
constexpr int kBatchesPerPass = 16;

// Clamps instead of wrapping: UINT64_MAX - 1 plus 5 gives UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

class Storage {
 public:
  explicit Storage(PacketAnalysisStorageInputs in) : in_(std::move(in)), clock_(in_.state->clock()) {}

  // A poisoned lock only logs a warning; the guard is still returned and used.
  state::PoisonMutex<PacketAnalysisRecorder>::Guard lock() {
    auto recorder = in_.state->sessions().packet_analysis().lock();
    if (recorder.poisoned()) TOLV_WARN(kTarget, "packet analysis lock poisoned in storage");
    return recorder;
  }

  asio::awaitable<void> run() {
    Instant next_tick = clock_.now() + kInterval;
    for (;;) {
      const bool cancelled = in_.token.is_cancelled();
      // Closing the recorder first means the snapshot below also takes every closed capture, so
      // this pass can finish them before returning.
      if (cancelled) {
        {
          auto recorder = lock();
          recorder->closed = true;
        }
        state::close_packet_analysis(*in_.state);
      }
      std::vector<std::shared_ptr<PacketCapture>> snapshot = take_snapshot();
      // With nothing to do, the loop sleeps until cancellation or a recorder change and then
      // restarts the tick schedule from now.
      if (snapshot.empty() && !cancelled) {
        co_await (in_.token.cancelled() || in_.state->sessions().packet_analysis_changed().notified());
        next_tick = clock_.now() + kInterval;
        continue;
      }
      for (const auto& capture : snapshot) co_await process(capture);
      if (cancelled) co_return;
      co_await (in_.token.cancelled() || clock_.sleep_until(next_tick));
      // A missed tick is skipped, not caught up.
      const Instant now = clock_.now();
      while (next_tick <= now) next_tick += kInterval;
    }
  }

 private:
  // Bound, closed or discarded captures, in list order; open unbound ones wait for flows.
  std::vector<std::shared_ptr<PacketCapture>> take_snapshot() {
    std::vector<std::shared_ptr<PacketCapture>> snapshot;
    auto recorder = lock();
    // The shared pointers are copied under the lock, and the guard ends on return, so process
    // awaits database calls without holding it.
    for (const auto& capture : recorder->captures) {
      if (capture->bound() || capture->closed.load() != 0 || capture->state.load() == kCaptureDiscarded) {
        snapshot.push_back(capture);
      }
    }
    return snapshot;
  }

  // A capture that is closed or discarded but never reached export is marked finished without a
  // final batch.
  asio::awaitable<void> process(const std::shared_ptr<PacketCapture>& capture) {
    const std::string& id = capture->capture_id();
    if (finished_.contains(id)) {
      // Only the recorder's list and this pass's snapshot still hold it.
      if (capture.use_count() == 2) remove(capture);
      co_return;
    }
    const std::uint8_t state = capture->state.load();
    if (state != kCaptureExport) {
      if (capture->closed.load() != 0 || state == kCaptureDiscarded) finished_.insert(id);
      co_return;
    }
    // The batch index starts at 1, and the first export time starts at the first visit, so a small
    // first batch waits kExportAge.
    std::uint64_t& next_index = next_batch_index_.try_emplace(id, 1).first->second;
    Instant& last_export = last_export_.try_emplace(id, clock_.now()).first->second;
    for (int i = 0; i < kBatchesPerPass; ++i) {
      const Instant now = clock_.now();
      const std::uint64_t pending = pending_observation_count(*capture);
      if (pending == 0) break;
      const bool drained = capture->closed.load() != 0 && capture->in_flight.load() == 0;
      // A partial batch waits unless the capture is drained or kExportAge has passed, so 100
      // pending observations 300 ms after the last export wait, but are sent once a full second
      // has passed.
      if (pending < kBatchObservations && !drained && now - last_export < kExportAge) break;
      ExportedBatch batch = export_capture(*capture, next_index, false, clock_.wall_now());
      last_export = now;
      ++next_index;  // before the store: a failed batch leaves a gap
      // A named request: GCC 12 may destroy a temporary coroutine argument twice.
      db::PacketAnalysisEvent request{.user_id = capture->identity().user_id, .event = std::move(batch.event)};
      auto stored = co_await db::telemetry_db_call(in_.db, std::move(request));
      if (!stored) {
        // Counting the lost observations as dropped keeps stored + dropped == total reachable for
        // final_check; the warning is logged once per failure streak, because failed_ is cleared
        // on the next success.
        capture->dropped.fetch_add(batch.observations);
        if (failed_.insert(id).second) {
          TOLV_WARN(kTarget, "packet analysis storage failed",
                    {{"error", stored.error().display()}, {"capture_id", id}, {"discarded", batch.observations}});
        }
        break;
      }
      failed_.erase(id);
      stored_[id] += batch.observations;
    }
    co_await final_check(capture, next_index);
  }

  // Sends the final batch only when the capture is closed, has nothing in flight or pending, and
  // every offered observation is either stored or dropped.
  asio::awaitable<void> final_check(const std::shared_ptr<PacketCapture>& capture, std::uint64_t next_index) {
    const std::string& id = capture->capture_id();
    if (capture->closed.load() == 0 || capture->in_flight.load() != 0) co_return;
    if (pending_observation_count(*capture) != 0) co_return;
    const auto it = stored_.find(id);
    const std::uint64_t stored = it == stored_.end() ? 0 : it->second;
    if (saturating_add(stored, capture->dropped.load()) != capture->total.load()) co_return;
    auto& final_event = final_batch_[id];
    // Built once: a resend carries the same batch id and totals.
    if (!final_event) final_event = export_capture(*capture, next_index, true, clock_.wall_now()).event;
    db::PacketAnalysisEvent request{.user_id = capture->identity().user_id,
                                    .event = std::make_unique<api::v1::AnalyticsEvent>(*final_event)};
    auto sent = co_await db::telemetry_db_call(in_.db, std::move(request));
    if (!sent) co_return;  // tried again next pass
    finished_.insert(id);
    if (in_.wake_upload) in_.wake_upload();
  }

  // The capture is erased and reconcile_captures runs under one lock, then every bookkeeping entry
  // for the id is cleared.
  void remove(const std::shared_ptr<PacketCapture>& capture) {
    const std::string id = capture->capture_id();
    {
      auto recorder = lock();
      std::erase(recorder->captures, capture);
      reconcile_captures(*recorder, clock_);
    }
    next_batch_index_.erase(id);
    last_export_.erase(id);
    final_batch_.erase(id);
    finished_.erase(id);
    failed_.erase(id);
    stored_.erase(id);
  }

  PacketAnalysisStorageInputs in_;
  const rt::Clock& clock_;
  // All state below is keyed by capture id and lives until remove.
  std::unordered_map<std::string, std::uint64_t> next_batch_index_;
  std::unordered_map<std::string, Instant> last_export_;
  std::unordered_map<std::string, std::unique_ptr<api::v1::AnalyticsEvent>> final_batch_;
  // finished_ marks captures whose final batch was sent, or that ended without exporting; failed_
  // marks captures whose last store failed.
  std::unordered_set<std::string> finished_;
  std::unordered_set<std::string> failed_;
  std::unordered_map<std::string, std::uint64_t> stored_;
};

}  // namespace

// Returns only after the pass that follows cancellation.
asio::awaitable<void> run_packet_analysis_storage(PacketAnalysisStorageInputs in) {
  Storage storage(std::move(in));
  co_await storage.run();
}

}  // namespace tolv::packet_analysis
