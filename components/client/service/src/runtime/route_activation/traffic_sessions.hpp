#pragma once

// Traffic sessions of a run: one per destination while it holds the active
// route; opened by the promotions, closed into a TrafficSessionSnapshot that
// the state store finalizes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/data_plane/runtime_context.hpp"
#include "state/sessions/active_route.hpp"

namespace tolv::state {
class ClientCoreState;
}  // namespace tolv::state

namespace tolv::runtime {

enum class TrafficSessionEndReason : std::uint8_t {
  ServiceStopping = 0,
  IdleTimeout = 1,
  ReplacedByNewDestination = 2,
  CaptureDisabled = 3,
  RoutingPolicyChanged = 4,
};

// The snapshot's enumeration value (4, 1, 2, 3, 5) and name.
std::int32_t end_reason_snapshot_value(TrafficSessionEndReason reason);
std::string_view end_reason_snapshot_name(TrafficSessionEndReason reason);
// "overlay", "direct", "unknown".
std::string_view transport_name(std::uint8_t transport);

// "traffic-<runtime session id>-<sequence>".
std::string format_traffic_session_id(std::string_view runtime_session_id, std::uint64_t sequence);
// The same id appended to `out`.
void append_traffic_session_id(std::string& out, std::string_view runtime_session_id, std::uint64_t sequence);

void log_traffic_session_state(std::string_view runtime_session_id, std::uint64_t sequence,
                               const util::SocketAddress& destination, std::string_view from, std::string_view to,
                               std::uint8_t transport);

// Opens or keeps the destination's session for a promotion; none when a
// current session of the destination uses the other transport.
std::optional<std::string> open_traffic_session(RuntimeContext& ctx, state::ClientCoreState& state,
                                                const util::SocketAddress& destination, std::uint8_t transport,
                                                std::uint8_t route_byte);

// The session an open kept or inserted, handed back so that the caller
// changes that very entry instead of looking it up again.
struct OpenedTrafficSession {
  std::string id;
  // Never null; valid while the entry stays in the table.
  TrafficSessionEntry* entry = nullptr;
};
std::optional<OpenedTrafficSession> open_traffic_session_entry(RuntimeContext& ctx, state::ClientCoreState& state,
                                                               const util::SocketAddress& destination,
                                                               std::uint8_t transport, std::uint8_t route_byte);

// The flow's counters since the session's baseline; none before accounting started.
std::optional<state::PacketAccounting> session_packet_accounting(const RuntimeContext& ctx,
                                                                 const util::SocketAddress& destination,
                                                                 const PacketAccountingBaseline& baseline,
                                                                 std::optional<std::uint64_t> accounting_started_at_ms,
                                                                 bool return_dedup_reportable);

// The flow's lifetime counters into the metrics message, in the column of
// the transport.
void set_flow_packet_counters(state::PacketMetrics& metrics, const FlowStats& flow, bool direct);

// Turns the session into its report and hands it to the state store; leaves
// the traffic-session table alone.
void close_active_traffic_session(RuntimeContext& ctx, state::ClientCoreState& state, const TrafficSessionEntry& entry,
                                  TrafficSessionEndReason reason);

// Ends the session of the active destination (current or idle).
void finalize_active_traffic_session(RuntimeContext& ctx, state::ClientCoreState& state,
                                     TrafficSessionEndReason reason);

// Recomputes whether some flow still holds a live handle in use.
void refresh_session_handles_outstanding(RuntimeContext& ctx);

}  // namespace tolv::runtime
