/*
 * Builds the open sample batch from the client state and closes it into the telemetry database.
 * `capture_telemetry_sample` reads the packet counters, active route and route quality cells and
 * keeps a sample only when all three agree on one session. `add_telemetry_sample` then checks, in
 * order, the user and identity, the batch's age, an exact repeat of the last sample, and finally
 * the size and count limits. `flush_active_telemetry_batch` writes the batch through
 * `telemetry_db_call`, clears the slot only after that succeeds, and then wakes the uploader. All
 * of this state lives in the one `TelemetryBatchSlot` that these functions share.
 */
#include "session_telemetry/sample_batching.hpp"

#include <utility>

#include "logging/log.hpp"
#include "proto/session_telemetry/session_telemetry.hpp"
#include "session_report/session_report_store.hpp"
#include "session_telemetry/telemetry_ids.hpp"
#include "session_telemetry_db/telemetry_db_request.hpp"
#include "state/client_core_state.hpp"
#include "util/text_trim.hpp"
#include "util/uuid.hpp"

namespace tolv::session_telemetry {
namespace {

using session_telemetry_db::TelemetryDbErrorKind;

// Log target for the size warning; the batching tests check this exact string.
constexpr std::string_view kTarget = "tolv_service::session_telemetry";

// A sample without packet counters counts as taken at time 0.
std::uint64_t sample_time(const pb::SessionNetworkTelemetrySample& sample) {
  return sample.has_packet_metrics() ? sample.packet_metrics().sampled_at_ms() : 0;
}

// How far the new sample lies after the batch's first one; a batch without a timed first
// sample counts as expired.
std::uint64_t batch_age(const ActiveTelemetryBatch& batch, std::uint64_t sampled_at_ms) {
  // This also covers an empty batch left by `start_telemetry_batch`. The raw timestamp, for
  // example 1,700,000,000,000 ms, is far above any interval, so the caller flushes, the empty
  // batch is dropped without a write and a new one starts.
  if (batch.samples.empty() || !batch.samples.front().has_packet_metrics()) return sampled_at_ms;
  const std::uint64_t first = batch.samples.front().packet_metrics().sampled_at_ms();
  // Saturates at 0, so a sample stamped before the first one joins the batch. For example, first
  // 1,700,000,000,000 and new 1,700,000,180,000 gives 180,000, which reaches an interval of
  // 180,000 and closes the batch.
  return sampled_at_ms > first ? sampled_at_ms - first : 0;
}

}  // namespace

std::optional<pb::SessionNetworkTelemetrySample> capture_telemetry_sample(state::ClientCoreState& state) {
  const auto metrics = state.sessions().packet_metrics();
  // Only the counters' id goes through `valid_telemetry_identifier`. The route's and quality's ids
  // must equal the value it returns exactly, so in the tests padding is accepted only on the
  // counters' id.
  const auto session_id = valid_telemetry_identifier(metrics->traffic_session_id());
  // A `sampled_at_ms` of 0 means the counters were never sampled.
  if (!session_id || metrics->sampled_at_ms() == 0) return std::nullopt;

  const auto route = state.sessions().active_route().load();
  if (!valid_telemetry_identifier(route->traffic_session_id()) || route->traffic_session_id() != *session_id) {
    return std::nullopt;
  }
  // State 1 and every other value give no sample.
  if (route->state() != 2 && route->state() != 3) return std::nullopt;
  const auto quality = state.sessions().active_route_quality();
  if (quality->traffic_session_id() != *session_id || util::trim_white_space(quality->route_fingerprint()).empty()) {
    return std::nullopt;
  }

  pb::SessionNetworkTelemetrySample sample;
  *sample.mutable_active_route() = *route;
  pb::ActiveRouteQuality& trimmed = *sample.mutable_active_route_quality();
  // The quality is copied first, so the compaction below changes only the sample and not the
  // store's cell.
  trimmed = *quality;
  session_report::compact_route_quality(trimmed);
  *sample.mutable_packet_metrics() = *metrics;
  return sample;
}

void start_telemetry_batch(TelemetryBatchSlot& slot, const std::string& user_id, SampleBatchIdentity identity) {
  // `emplace` replaces any batch in the slot without writing it, so callers flush first when the
  // old batch holds samples.
  slot.active_batch.emplace(ActiveTelemetryBatch{
      .user_id = user_id, .event_id = util::new_uuid_v4(), .identity = std::move(identity), .samples = {},
      .last_encoded_sample = {}, .stored_sample_count = 0});
}

boost::asio::awaitable<TelemetryResult<void>> add_telemetry_sample(TelemetryBatchSlot& slot, const std::string& user_id,
                                                                  std::uint64_t interval_ms,
                                                                  state::ClientCoreState& state) {
  auto captured = capture_telemetry_sample(state);
  // No capturable sample is not an error, and the batch is left untouched.
  if (!captured) co_return TelemetryResult<void>{};
  auto identity = sample_batch_identity(*captured);
  if (!identity) {
    co_return std::unexpected(
        TelemetryError(TelemetryDbErrorKind::kOther, "session telemetry sample identity unavailable"));
  }
  // The encoding is used only to spot an exact repeat of the last sample accepted into the batch.
  std::vector<std::uint8_t> encoded = proto_session_telemetry::session_network_telemetry_sample_encode_to_vec(*captured);
  const std::uint64_t sampled_at_ms = sample_time(*captured);

  if (!slot.active_batch) {
    start_telemetry_batch(slot, user_id, *identity);
  } else if (slot.active_batch->user_id != user_id || slot.active_batch->identity != *identity) {
    auto flushed = co_await flush_active_telemetry_batch(slot, BatchFlushReason::kRouteIdentityChange);
    if (!flushed) co_return flushed;
    start_telemetry_batch(slot, user_id, *identity);
  } else if (batch_age(*slot.active_batch, sampled_at_ms) >= interval_ms) {
    auto flushed = co_await flush_active_telemetry_batch(slot, BatchFlushReason::kDurationLimit);
    if (!flushed) co_return flushed;
    start_telemetry_batch(slot, user_id, *identity);
  } else if (encoded == slot.active_batch->last_encoded_sample) {
    co_return TelemetryResult<void>{};
  }

  // The size test measures the batch with the sample in place, taken out again when it
  // does not fit. After a size flush the sample is measured once more on its own.
  for (;;) {
    // The reference is taken again on each pass, because a size flush and `start_telemetry_batch`
    // replace the batch.
    ActiveTelemetryBatch& batch = *slot.active_batch;
    batch.samples.push_back(*captured);
    auto size = telemetry_batch_event_size(batch.event_id, batch.samples);
    // The limit is strict, and a failed size measure takes the removal path below.
    if (size && *size < kMaxBatchEventBytes) {
      batch.last_encoded_sample = std::move(encoded);
      // The count is checked after the add, so the 180th sample is kept and the full batch is
      // closed with reason 1, leaving the slot empty.
      if (batch.samples.size() >= kMaxBatchSamples) {
        co_return co_await flush_active_telemetry_batch(slot, BatchFlushReason::kSampleCountLimit);
      }
      co_return TelemetryResult<void>{};
    }
    // The sample is removed before any error is returned, so the batch is left as it was before
    // the call.
    batch.samples.pop_back();
    if (!size) co_return std::unexpected(std::move(size.error()));
    // An empty batch here means the sample alone exceeds the limit. This can happen on the first
    // pass of a fresh batch or on the pass after a size flush, so the loop runs at most twice.
    if (batch.samples.empty()) {
      TOLV_WARN(kTarget, "session telemetry sample exceeds event limit");
      slot.active_batch.reset();
      co_return TelemetryResult<void>{};
    }
    // The batch without the new sample is closed with reason 3, and the loop retries the sample on
    // its own in a new batch.
    auto flushed = co_await flush_active_telemetry_batch(slot, BatchFlushReason::kSizeLimit);
    if (!flushed) co_return flushed;
    start_telemetry_batch(slot, user_id, *identity);
  }
}

boost::asio::awaitable<TelemetryResult<void>> flush_active_telemetry_batch(TelemetryBatchSlot& slot,
                                                                          BatchFlushReason reason) {
  if (!slot.active_batch) co_return TelemetryResult<void>{};
  // A batch with no samples is discarded without a database call.
  if (slot.active_batch->samples.empty()) {
    slot.active_batch.reset();
    co_return TelemetryResult<void>{};
  }
  const ActiveTelemetryBatch& batch = *slot.active_batch;
  // The request is built from a const reference; the batch itself is not moved from, so a failed
  // call leaves it whole.
  session_telemetry_db::FlushBatch request{.event_id = batch.event_id,
                                           .samples = batch.samples,
                                           .traffic_session_id = batch.identity.traffic_session_id,
                                           .user_id = batch.user_id,
                                           .flush_reason = static_cast<std::int32_t>(reason)};
  auto stored = co_await session_telemetry_db::telemetry_db_call(slot.db, std::move(request));
  // The slot is cleared only after the store succeeds.
  if (!stored) co_return stored;
  slot.active_batch.reset();
  // The uploader is woken only after the row exists.
  signal_upload(slot.upload_kick);
  co_return TelemetryResult<void>{};
}

}  // namespace tolv::session_telemetry
