/*
 * Turns a session's collector into one report at session end and splits that report into chunks
 * bounded by JSON size. finish_gns_wire_stats_session drains the queue once more and copies the
 * queue's atomic counters and the collector's own counters into a health message. It warns and
 * gives up when nothing was collected, logs a summary at info level, then builds each end with
 * build_peer_wire_stats and moves the snapshot history in. chunk_gns_wire_stats sets the snapshots
 * aside, copies the rest of the report into every chunk, and fills the chunks greedily by each
 * snapshot's serialized JSON size.
 */
#include "gns_wire_stats/gns_wire_stats_report.hpp"

#include <limits>
#include <utility>

#include <boost/json/serialize.hpp>

#include "gns_wire_stats/link_stats.hpp"
#include "logging/log.hpp"
#include "proto/json/tolv_api_json.hpp"

namespace tolv::gns_wire_stats {
namespace {

namespace api = ::tolv::api::v1;

constexpr std::string_view kTarget = "tolv_service::gns_wire_stats";

// Whole milliseconds from `from` to `to`; 0 when `to` is earlier.
std::uint64_t millis_between(Instant from, Instant to) {
  // Checked first because subtracting the unsigned counts with to before from would wrap to a huge
  // value.
  if (to <= from) return 0;
  const auto ns = static_cast<std::uint64_t>(to.time_since_epoch().count()) -
                  static_cast<std::uint64_t>(from.time_since_epoch().count());
  // Truncates: 1,999,999 ns gives 1 ms.
  return ns / 1'000'000;
}

template <class Stats, class Serialize>
std::expected<google::protobuf::Struct, std::string> stats_struct(const Stats& stats, Serialize serialize) {
  auto converted = json_object_to_struct(serialize(stats, {}));
  if (!converted) return std::unexpected(converted.error().display());
  return std::move(*converted);
}

// An end counts as reporting when either kind of statistics was captured; a connection id alone is
// not enough.
bool has_statistics(const GnsPeerState& peer) { return peer.current || peer.lifetime; }

}  // namespace

std::expected<std::optional<api::Cs2GnsPeerWireStats>, std::string> build_peer_wire_stats(const GnsPeerState& peer,
                                                                                          Instant ended_at) {
  // None rather than an empty message, so the report leaves that end unset.
  if (!has_statistics(peer)) return std::nullopt;
  api::Cs2GnsPeerWireStats out;
  if (peer.current) {
    auto current = stats_struct(peer.current->stats, link_instantaneous_stats_serialize);
    // An error in either kind fails the whole end, and no partial message is returned.
    if (!current) return std::unexpected(std::move(current.error()));
    *out.mutable_current() = std::move(*current);
    // Age is how long before the session end the statistics were captured, or 0 when captured_at
    // is not earlier than ended_at.
    out.set_current_age_ms(millis_between(peer.current->captured_at, ended_at));
    out.set_current_raw_protobuf(peer.current->raw_protobuf);
  }
  if (peer.lifetime) {
    auto lifetime = stats_struct(peer.lifetime->stats, link_lifetime_stats_serialize);
    if (!lifetime) return std::unexpected(std::move(lifetime.error()));
    *out.mutable_lifetime() = std::move(*lifetime);
    out.set_lifetime_age_ms(millis_between(peer.lifetime->captured_at, ended_at));
    out.set_lifetime_raw_protobuf(peer.lifetime->raw_protobuf);
  }
  if (peer.connection_id) out.set_connection_id(*peer.connection_id);
  out.set_connection_changes(peer.connection_changes);
  return out;
}

boost::json::object peer_wire_stats_summary(const GnsPeerState& peer, Instant ended_at) {
  boost::json::object out;
  // Missing values become explicit JSON nulls, so the summary always has the same six keys.
  out["connection_id"] = peer.connection_id ? boost::json::value(*peer.connection_id) : boost::json::value(nullptr);
  out["connection_changes"] = peer.connection_changes;
  if (peer.current) {
    out["current"] = link_instantaneous_stats_serialize(peer.current->stats);
    out["current_age_ms"] = millis_between(peer.current->captured_at, ended_at);
  } else {
    out["current"] = nullptr;
    out["current_age_ms"] = nullptr;
  }
  if (peer.lifetime) {
    out["lifetime"] = link_lifetime_stats_serialize(peer.lifetime->stats);
    out["lifetime_age_ms"] = millis_between(peer.lifetime->captured_at, ended_at);
  } else {
    out["lifetime"] = nullptr;
    out["lifetime_age_ms"] = nullptr;
  }
  return out;
}

std::optional<api::Cs2GnsWireStats> finish_gns_wire_stats_session(GnsWireStatsCollector collector,
                                                                  std::string_view traffic_session_id,
                                                                  const util::SocketAddress& destination,
                                                                  std::string_view end_reason, Instant ended_at) {
  // Drains before reading any counter, so blobs still queued are collected first; collector is a
  // by-value copy owned here.
  drain_gns_wire_stats_queue(collector);
  // Requires collector.queue to be non-null.
  const GnsWireStatsQueue& queue = *collector.queue;
  api::Cs2GnsWireStatsHealth health;
  health.set_blobs_seen(queue.blobs_seen.load(std::memory_order_relaxed));
  health.set_decoded_blobs(collector.decoded_blobs);
  health.set_malformed_packets(queue.malformed_packets.load(std::memory_order_relaxed));
  health.set_oversized_blobs(queue.oversized_blobs.load(std::memory_order_relaxed));
  health.set_queue_overwritten(queue.queue_overwritten.load(std::memory_order_relaxed));
  health.set_decode_errors(collector.decode_errors);
  health.set_snapshots_dropped(collector.snapshots_dropped);
  const std::string dst = destination.to_string();

  // Snapshots alone are enough for a report, even when neither end has latest statistics.
  if (!has_statistics(collector.client) && !has_statistics(collector.server) && collector.snapshots.empty()) {
    TOLV_WARN(kTarget, "gns wire stats unavailable",
              {{"traffic_session_id", traffic_session_id},
               {"dst", dst},
               {"end_reason", end_reason},
               {"blobs_seen", health.blobs_seen()},
               {"decoded_blobs", health.decoded_blobs()},
               {"malformed_packets", health.malformed_packets()},
               {"oversized_blobs", health.oversized_blobs()},
               {"queue_overwritten", health.queue_overwritten()},
               {"decode_errors", health.decode_errors()},
               {"snapshots_dropped", health.snapshots_dropped()}});
    return std::nullopt;
  }
  const std::uint64_t retained = collector.snapshots.size();
  // A separate warning: the report still goes out with the retained snapshots.
  if (collector.snapshots_dropped != 0) {
    TOLV_WARN(kTarget, "gns wire stats history incomplete",
              {{"traffic_session_id", traffic_session_id},
               {"snapshots_retained", retained},
               {"snapshots_dropped", collector.snapshots_dropped},
               {"history_json_bytes", collector.retained_json_bytes}});
  }
  const std::uint64_t duration_ms = millis_between(collector.start_instant, ended_at);
  // Checks the level first, so the two summaries are serialized only when the info event will be
  // emitted.
  if (logging::enabled(logging::Level::kInfo, kTarget)) {
    const std::string client = boost::json::serialize(peer_wire_stats_summary(collector.client, ended_at));
    const std::string server = boost::json::serialize(peer_wire_stats_summary(collector.server, ended_at));
    logging::emit(logging::Level::kInfo, kTarget, "gns wire stats session summary",
                  {{"traffic_session_id", traffic_session_id},
                   {"dst", dst},
                   {"end_reason", end_reason},
                   {"collection_duration_ms", duration_ms},
                   {"blobs_seen", health.blobs_seen()},
                   {"decoded_blobs", health.decoded_blobs()},
                   {"malformed_packets", health.malformed_packets()},
                   {"oversized_blobs", health.oversized_blobs()},
                   {"queue_overwritten", health.queue_overwritten()},
                   {"decode_errors", health.decode_errors()},
                   {"snapshots_retained", retained},
                   {"snapshots_dropped", health.snapshots_dropped()},
                   {"client_reported", client},
                   {"server_reported", server}});
  }

  auto client = build_peer_wire_stats(collector.client, ended_at);
  auto server = build_peer_wire_stats(collector.server, ended_at);
  // When both ends fail, the client's error is the one logged.
  if (!client || !server) {
    TOLV_WARN(kTarget, "gns wire stats json conversion failed",
              {{"traffic_session_id", traffic_session_id}, {"error", client ? server.error() : client.error()}});
    return std::nullopt;
  }
  api::Cs2GnsWireStats report;
  report.set_traffic_session_id(std::string(traffic_session_id));
  report.set_destination_addr(dst);
  report.set_end_reason(std::string(end_reason));
  report.set_collection_duration_ms(duration_ms);
  // The expected holds an optional; an end without statistics stays unset.
  if (*client) *report.mutable_client_reported() = std::move(**client);
  if (*server) *report.mutable_server_reported() = std::move(**server);
  *report.mutable_health() = std::move(health);
  report.set_event_name(std::string(kGnsWireStatsEventName));
  report.set_decoder_schema_revision(std::string(kGnsDecoderSchemaRevision));
  for (auto& snapshot : collector.snapshots) *report.add_snapshots() = std::move(snapshot);
  return report;
}

std::expected<std::vector<api::Cs2GnsWireStats>, std::string> chunk_gns_wire_stats(api::Cs2GnsWireStats report) {
  google::protobuf::RepeatedPtrField<api::Cs2GnsStatsSnapshot> snapshots;
  // Swapping out the snapshots leaves report as the base that every chunk copies.
  snapshots.Swap(report.mutable_snapshots());
  std::vector<api::Cs2GnsWireStats> chunks;
  // Without snapshots a single chunk numbered 0 of 0 is returned, with no JSON size check.
  if (snapshots.empty()) {
    report.set_snapshot_chunk_index(0);
    report.set_snapshot_chunk_count(0);
    chunks.push_back(std::move(report));
    return chunks;
  }
  std::string json;
  if (auto written = proto_json::serialize_cs2_gns_wire_stats(report, json); !written) {
    return std::unexpected(written.error().display());
  }
  // The base is the report's JSON without snapshots plus 128 bytes of slack; the chunk index and
  // count set later are not yet in this JSON.
  const std::uint64_t base = json.size() + 128;
  std::uint64_t estimate = base;
  chunks.push_back(report);
  for (auto& snapshot : snapshots) {
    json.clear();
    if (auto written = proto_json::serialize_cs2_gns_stats_snapshot(snapshot, json); !written) {
      return std::unexpected(written.error().display());
    }
    const std::uint64_t length = json.size();
    // Each snapshot adds its JSON length plus 1. A new chunk starts only when the current one
    // already has a snapshot, so a snapshot too large on its own still gets a chunk and is caught
    // by the final check. Example: with a base of 1,000 and snapshots of 100,000 bytes, the first
    // brings the estimate to 101,001; the second would reach 201,002, which is above 196,608, so
    // it opens a second chunk.
    if (estimate + length + 1 > kGnsChunkJsonLimit && chunks.back().snapshots_size() > 0) {
      chunks.push_back(report);
      estimate = base;
    }
    *chunks.back().add_snapshots() = std::move(snapshot);
    estimate += length + 1;
  }
  // Numbering waits until all chunks exist because each chunk carries the total count.
  const auto count = static_cast<std::uint32_t>(chunks.size());
  for (std::uint32_t i = 0; i < count; ++i) {
    chunks[i].set_snapshot_chunk_index(i);
    chunks[i].set_snapshot_chunk_count(count);
  }
  // The estimate is only a guide: each chunk is serialized in full, and any chunk over the limit
  // fails the whole call.
  for (const auto& chunk : chunks) {
    json.clear();
    if (auto written = proto_json::serialize_cs2_gns_wire_stats(chunk, json); !written) {
      return std::unexpected(written.error().display());
    }
    if (json.size() > kGnsChunkJsonLimit) return std::unexpected(std::string("gns wire stats chunk exceeds json byte limit"));
  }
  return chunks;
}

}  // namespace tolv::gns_wire_stats
