#pragma once
// Two diagnostic logs of the data plane: the busiest flows every 10 s (only
// with --record-flow-stats) and, per sent packet, which route carried a
// destination's packets in 30-second windows and when its route kind changed.

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/data_plane/runtime_context.hpp"

namespace tolv::state {
class ClientCoreState;
}

namespace tolv::runtime {

inline constexpr std::size_t kFlowStatsRows = 12;

// DEBUG "flow stats summary" and one "flow stats row" per flow of the twelve
// busiest (larger total first, then flow label in byte order); nothing for an
// empty flow table.
void log_flow_stats(const RuntimeContext& ctx, const state::ClientCoreState& state, bool final_summary);
// log_flow_stats when at least 10 whole seconds passed since the last one.
void maybe_log_flow_stats(RuntimeContext& ctx, const state::ClientCoreState& state, Instant now);

inline constexpr std::uint8_t kRouteKindOverlay = 0;
inline constexpr std::uint8_t kRouteKindDirect = 1;

// Counts one sent packet under its route label (null: direct). Labels are
// keyed by object, so the same route's label is one key without comparing
// texts; a steady destination allocates nothing.
void log_route_stats(RuntimeContext& ctx, state::Ipv4Bits destination,
                     const std::shared_ptr<const std::string>& route_label, std::uint8_t route_kind, bool on_relay,
                     Instant now);

}  // namespace tolv::runtime
