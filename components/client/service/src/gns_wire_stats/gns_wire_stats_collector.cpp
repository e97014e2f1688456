/*
 * Drains statistics blobs from the capture queue, decodes them, and turns each decoded blob that
 * carries statistics into a timestamped snapshot. Each snapshot holds the statistics as a
 * JSON-derived struct plus the blob's raw bytes, and is appended to the collector's history. For
 * each blob, collect_gns_wire_stats_blobs calls keep_snapshot, then track_connection, then
 * keep_sample for each kind of statistics. A snapshot's wall time comes from observed_time, and
 * the history is bounded by snapshot count, per-snapshot JSON size and total JSON size. A blob
 * that fails a check is counted in decode_errors or snapshots_dropped, and nothing throws.
 */
#include "gns_wire_stats/gns_wire_stats_collector.hpp"

#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/json/monotonic_resource.hpp>

#include "gns_wire_stats/link_stats.hpp"
#include "proto/json/tolv_api_json.hpp"

namespace tolv::gns_wire_stats {
namespace {

namespace api = ::tolv::api::v1;

// The time arithmetic below uses raw count() values as nanoseconds, which is only correct while
// both clocks tick in nanoseconds.
static_assert(std::is_same_v<Instant::duration, std::chrono::nanoseconds>);
static_assert(std::is_same_v<WallTime::duration, std::chrono::nanoseconds>);

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerMilli = 1'000'000;

// When the blob was observed on the wall clock, derived from its monotonic capture
// instant; none when that is no time since the Unix epoch that a system clock holds.
struct ObservedTime {
  std::int64_t since_epoch_ns;
  std::int64_t elapsed_ns;
};

// The elapsed time stays 0 when the capture is at or before the start, so early blobs are stamped
// with the start's wall time. A later capture whose distance from the start overflows int64 gives
// none. The start's wall time plus the elapsed time must not overflow and must not be negative.
// For example, a wall start of -10 s plus 1 s elapsed is -9 s, which gives none.
std::optional<ObservedTime> observed_time(const GnsWireStatsCollector& c, Instant captured_at) {
  std::int64_t elapsed = 0;
  if (captured_at > c.start_instant &&
      __builtin_sub_overflow(captured_at.time_since_epoch().count(), c.start_instant.time_since_epoch().count(),
                             &elapsed)) {
    return std::nullopt;
  }
  const std::int64_t start = c.start_wall_time.time_since_epoch().count();
  std::int64_t observed = 0;
  if (__builtin_add_overflow(start, elapsed, &observed) || observed < 0) return std::nullopt;
  return ObservedTime{observed, elapsed};
}

// The serialized size is zero when nothing would be written, so a submessage that is present but
// empty counts as carrying no fields.
bool carries_fields(const google::protobuf::Message& stats) { return stats.ByteSizeLong() != 0; }

// Builds and keeps the snapshot of one decoded blob with statistics; false when it was
// dropped. `scratch` holds the snapshot's JSON text while it is measured.
bool keep_snapshot(GnsWireStatsCollector& c, const GnsWireStatsBlob& blob, std::span<const std::uint8_t> bytes,
                   const CMsgSteamDatagramConnectionQuality& stats, std::string& scratch) {
  // The count bound is checked before any other work, so a full history costs nothing more per
  // blob.
  if (c.snapshots.size() >= kMaxGnsSnapshots) return false;
  const std::optional<ObservedTime> observed = observed_time(c, blob.captured_at);
  if (!observed) return false;
  // The JSON object lives only until it is converted: on the stack while it fits.
  unsigned char object_memory[8192];
  boost::json::monotonic_resource object_storage(object_memory, sizeof object_memory);
  // Failing to turn the statistics into an object drops the snapshot, not the blob.
  auto fields = json_object_to_struct(connection_quality_serialize(stats, &object_storage));
  if (!fields) return false;

  api::Cs2GnsStatsSnapshot snapshot;
  // since_epoch_ns is never negative here, so division and remainder give seconds plus nanos in
  // [0, 1e9). For example, 1'700'000'001'500'999'999 ns becomes 1'700'000'001 s and 500'999'999
  // ns.
  snapshot.mutable_observed_at()->set_seconds(observed->since_epoch_ns / kNanosPerSecond);
  snapshot.mutable_observed_at()->set_nanos(static_cast<std::int32_t>(observed->since_epoch_ns % kNanosPerSecond));
  // The division truncates, so 1'500'999'999 ns becomes 1500 ms.
  snapshot.set_elapsed_ms(static_cast<std::uint64_t>(observed->elapsed_ns / kNanosPerMilli));
  snapshot.set_reporter(blob.side == GnsWireStatsSide::kClient ? api::CS2_GNS_STATS_REPORTER_CLIENT
                                                                : api::CS2_GNS_STATS_REPORTER_SERVER);
  snapshot.set_connection_id(blob.connection_id);
  snapshot.set_raw_protobuf(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  *snapshot.mutable_stats() = std::move(*fields);

  // The scratch string is reused across the blobs of one call, and it measures the whole
  // snapshot's JSON, the raw bytes included.
  scratch.clear();
  if (!proto_json::serialize_cs2_gns_stats_snapshot(snapshot, scratch)) return false;
  if (!gns_snapshot_json_fits(c.retained_json_bytes, scratch.size())) return false;
  // Bytes are added only once the snapshot is certain to be kept.
  c.retained_json_bytes += scratch.size();
  c.snapshots.push_back(std::move(snapshot));
  return true;
}

// The first id seen on a side is set without counting a change. The presence test is on the
// optional itself, so an id of 0 also counts as known.
void track_connection(GnsPeerWireState& peer, std::uint32_t connection_id) {
  if (peer.connection_id == connection_id) return;
  if (peer.connection_id) ++peer.connection_changes;
  peer.connection_id = connection_id;
  peer.current.reset();
  peer.lifetime.reset();
}

template <class Stats>
void keep_sample(std::optional<GnsWireStatsSample<Stats>>& slot, Stats& stats, const GnsWireStatsBlob& blob,
                 std::span<const std::uint8_t> bytes) {
  // Statistics that are empty leave the older sample in place.
  if (!carries_fields(stats)) return;
  slot.emplace();
  // The swap moves the decoded statistics out without a copy. The decoded message is thrown away
  // after the blob anyway.
  slot->stats.Swap(&stats);
  slot->raw_protobuf.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  slot->captured_at = blob.captured_at;
}

}  // namespace

// The third test can only subtract once the second has shown that retained_json_bytes ≤ the
// maximum, and it avoids the overflow of adding the two. For example, with 2'097'000 bytes
// retained, 152 bytes fit and 153 do not.
bool gns_snapshot_json_fits(std::uint64_t retained_json_bytes, std::uint64_t json_bytes) {
  return json_bytes <= kMaxGnsSnapshotJsonBytes && retained_json_bytes <= kMaxGnsHistoryJsonBytes &&
         json_bytes <= kMaxGnsHistoryJsonBytes - retained_json_bytes;
}

void collect_gns_wire_stats_blobs(GnsWireStatsCollector& c) {
  std::string scratch;
  for (std::size_t taken = 0; taken < kGnsBlobsPerCollect; ++taken) {
    std::optional<GnsWireStatsBlob> blob = c.queue->pop();
    // An empty queue ends the call before 64 blobs have been taken.
    if (!blob) return;
    // A length past the slot is a capture fault: the slot is not read beyond its end.
    if (blob->length > blob->bytes.size()) {
      ++c.decode_errors;
      continue;
    }
    const std::span<const std::uint8_t> bytes(blob->bytes.data(), blob->length);
    auto decoded = udp_stats_decode(bytes);
    if (!decoded) {
      ++c.decode_errors;
      continue;
    }
    ++c.decoded_blobs;
    // The snapshot is tried before the connection is tracked, and a dropped snapshot still lets
    // the samples below be updated.
    if (decoded->has_stats() && !keep_snapshot(c, *blob, bytes, decoded->stats(), scratch)) {
      ++c.snapshots_dropped;
    }
    // Any side other than kClient is filed under the server.
    GnsPeerWireState& peer = blob->side == GnsWireStatsSide::kClient ? c.client : c.server;
    // Tracking runs for every decoded blob, flags-only ones included. It runs before the samples,
    // so a change clears them before this blob's statistics are kept.
    track_connection(peer, blob->connection_id);
    if (!decoded->has_stats()) continue;
    CMsgSteamDatagramConnectionQuality& stats = *decoded->mutable_stats();
    if (stats.has_instantaneous()) keep_sample(peer.current, *stats.mutable_instantaneous(), *blob, bytes);
    if (stats.has_lifetime()) keep_sample(peer.lifetime, *stats.mutable_lifetime(), *blob, bytes);
  }
}

}  // namespace tolv::gns_wire_stats
