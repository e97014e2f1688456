#pragma once

// One traffic session's collection of GameNetworkingSockets statistics blobs: a bounded
// history of snapshots for the session's wire-statistics report, and for each end of the
// game connection the latest non-empty statistics of its current connection.
//
//   GnsWireStatsCollector collector(capture->queue(), clock.now(), clock.wall_now());
//   while (session lasts) collect_gns_wire_stats_blobs(collector);
//   collect_gns_wire_stats_blobs(collector);   // once more at the end, then read it
//
// Only the wire-statistics worker touches a collector; the queue is the one thing it
// shares with the capture. Nothing fails and nothing is logged: every blob that cannot
// be decoded or kept counts in one of the counters.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gns_link_stats.pb.h"
#include "gns_wire_stats/gns_wire_stats_queue.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::gns_wire_stats {

using WallTime = std::chrono::system_clock::time_point;

// Bounds of one session's snapshot history.
inline constexpr std::size_t kMaxGnsSnapshots = 2048;
inline constexpr std::uint64_t kMaxGnsSnapshotJsonBytes = 98'304;
inline constexpr std::uint64_t kMaxGnsHistoryJsonBytes = 2'097'152;
// Blobs taken by one call, so that the worker gets back to its session in bounded time.
inline constexpr std::size_t kGnsBlobsPerCollect = 64;

// Statistics of one end together with the blob that carried them.
template <class Stats>
struct GnsWireStatsSample {
  Stats stats;
  std::string raw_protobuf;  // the whole blob
  Instant captured_at{};
};

struct GnsPeerWireState {
  // Connection of this end's latest decoded blob.
  std::optional<std::uint32_t> connection_id;
  // Changes from one connection id to another.
  std::uint64_t connection_changes = 0;
  // Latest statistics that carried at least one field, of the current connection.
  std::optional<GnsWireStatsSample<CMsgSteamDatagramLinkInstantaneousStats>> current;
  std::optional<GnsWireStatsSample<CMsgSteamDatagramLinkLifetimeStats>> lifetime;
};
// The game integration's name for it.
using GnsPeerState = GnsPeerWireState;

struct GnsWireStatsCollector {
  GnsWireStatsCollector(std::shared_ptr<GnsWireStatsQueue> queue, Instant start_instant, WallTime start_wall_time)
      : queue(std::move(queue)), start_instant(start_instant), start_wall_time(start_wall_time) {}

  std::shared_ptr<GnsWireStatsQueue> queue;
  // Taken together when the session's capture started; a snapshot's wall time is
  // `start_wall_time` plus its monotonic distance from `start_instant`, so the history
  // keeps the order and spacing of capture when the wall clock is set during a session.
  Instant start_instant;
  WallTime start_wall_time;
  GnsPeerWireState client;
  GnsPeerWireState server;
  // Oldest first.
  std::vector<tolv::api::v1::Cs2GnsStatsSnapshot> snapshots;
  // JSON text bytes of the snapshots in `snapshots`.
  std::uint64_t retained_json_bytes = 0;
  std::uint64_t decoded_blobs = 0;
  std::uint64_t decode_errors = 0;
  // Decoded blobs with statistics that got no place in `snapshots`.
  std::uint64_t snapshots_dropped = 0;
};

// Takes up to 64 blobs from the queue, oldest first, without waiting.
void collect_gns_wire_stats_blobs(GnsWireStatsCollector& collector);

// The game integration's name for the same pass.
inline void drain_gns_wire_stats_queue(GnsWireStatsCollector& collector) {
  collect_gns_wire_stats_blobs(collector);
}

// Whether a snapshot whose JSON text is `json_bytes` long still fits the history.
[[nodiscard]] bool gns_snapshot_json_fits(std::uint64_t retained_json_bytes, std::uint64_t json_bytes);

}  // namespace tolv::gns_wire_stats
