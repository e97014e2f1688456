#pragma once

// The end of one traffic session's wire statistics: its collector becomes one report
// (each end's latest statistics, the capture's health counters and the snapshot
// history), logged as a summary and cut into chunks whose JSON stays within 196,608
// bytes for route analytics.
//
//   if (auto report = finish_gns_wire_stats_session(std::move(collector), id, dst, reason, ended_at)) {
//     auto chunks = chunk_gns_wire_stats(std::move(*report));   // or the error of the whole
//   }
//
// Runs on the wire-statistics worker thread, never on the packet path.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "gns_wire_stats/gns_wire_stats_collector.hpp"
#include "util/socket_address.hpp"

namespace tolv::gns_wire_stats {

inline constexpr std::size_t kGnsChunkJsonLimit = 196'608;
inline constexpr std::string_view kGnsWireStatsEventName = "cs2.gns_wire_stats";
inline constexpr std::string_view kGnsDecoderSchemaRevision = "d534c19aa760df3fb75fd20db13ba1932b8a5463";

// The report of a session, after one last collection pass; none (with a WARN) when
// neither end reported statistics and no snapshot was kept, or when an end's statistics
// cannot be converted.
[[nodiscard]] std::optional<::tolv::api::v1::Cs2GnsWireStats> finish_gns_wire_stats_session(
    GnsWireStatsCollector collector, std::string_view traffic_session_id, const util::SocketAddress& destination,
    std::string_view end_reason, Instant ended_at);

// One end's latest statistics; none without current or lifetime statistics.
[[nodiscard]] std::expected<std::optional<::tolv::api::v1::Cs2GnsPeerWireStats>, std::string> build_peer_wire_stats(
    const GnsPeerState& peer, Instant ended_at);

// What the summary log event says of one end, nulls for what it lacks.
[[nodiscard]] boost::json::object peer_wire_stats_summary(const GnsPeerState& peer, Instant ended_at);

// The report in chunks of its snapshots, numbered in order; one chunk numbered 0 of 0
// without snapshots. Fails as a whole when any chunk cannot be written or is too long.
[[nodiscard]] std::expected<std::vector<::tolv::api::v1::Cs2GnsWireStats>, std::string> chunk_gns_wire_stats(
    ::tolv::api::v1::Cs2GnsWireStats report);

}  // namespace tolv::gns_wire_stats
