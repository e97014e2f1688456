#pragma once
// What arrives on the overlay socket, told apart and believed or not: probe
// replies go to the probe transport, route-dispatch refusals are logged and
// throttled per route, return data frames are attributed to the local game
// flow they belong to. Also the classification of receive errors and the
// per-flow accounting of returns. Runs on the data-plane loop's task only.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <variant>

#include "client/measurement/event_rate_limiter.hpp"
#include "networking/overlay-protocol/chaos_link.hpp"
#include "runtime/data_plane/lru_cache.hpp"
#include "runtime/roads/return_path.hpp"
#include "runtime/data_plane/runtime_context.hpp"
#include "state/packet_path/destination_route_table.hpp"
#include "state/packet_path/packet_counters.hpp"
#include "transport/chaos_emulation.hpp"

namespace tolv::state {
class ClientCoreState;
}

namespace tolv::runtime {

inline constexpr std::size_t kRefusalThrottleCapacity = 256;
inline constexpr std::chrono::seconds kRefusalLogInterval{10};

struct RouteIdHash {
  std::size_t operator()(std::uint64_t id) const noexcept { return std::hash<std::uint64_t>{}(id); }
};
// A refusal is logged as observed at most once a second per route id, and at
// most once per interval over all route ids: the route id is the sender's
// word, so refusals naming ever new ones must not multiply the lines.
struct RefusalThrottle {
  RefusalThrottle();
  // Route id -> the instant its refusal was last logged as observed.
  LruCache<std::uint64_t, Instant, RouteIdHash> per_route;
  measurement::EventRateLimiter all_routes;
};
inline RefusalThrottle new_refusal_throttle() { return RefusalThrottle(); }

enum class ReceiveErrorClass : std::uint8_t { PortUnreachable, NetworkReset, MessageTooLarge, Interrupted, Fatal };
std::string_view receive_error_class_name(ReceiveErrorClass error_class);

struct ReceiveErrorCounter {
  std::uint64_t total = 0;  // saturating
  measurement::EventRateLimiter limiter;
};
// One record per absorbed class, in class order.
struct ReceiveErrorCounters {
  ReceiveErrorCounters();
  std::array<ReceiveErrorCounter, 4> classes;
};

// One more error of a class: counted, and "overlay udp receive error" (WARN,
// DEBUG with `debug`) once per limiter interval with `burst`, the number of
// errors the line stands for.
void log_overlay_receive_error(ReceiveErrorCounter& log, std::string_view error, std::string_view error_class,
                               int raw_os_error, Instant now, bool debug = false);

// Counts and logs the absorbed classes; every other error is Fatal and
// counts nothing.
ReceiveErrorClass classify_overlay_receive_error(const std::error_code& error, ReceiveErrorCounters& counters,
                                                 Instant now);

// Whether the overlay socket believes `source`: a registered overlay peer, an
// entry node of a Valve relay answer, or a node of an installed overlay route.
bool is_overlay_peer(const state::ClientCoreState& state, const state::DestinationRouteTable& routes,
                     const util::SocketAddress& source);

// True when it took the datagram: a probe reply (through the chaos reply
// path) or a route-dispatch refusal. Refusals from senders that are no
// overlay peer are taken without a count or a log line.
bool handle_route_dispatch_nack(std::span<const std::uint8_t> datagram, const util::SocketAddress& source,
                                state::PacketCounters& counters, RefusalThrottle& throttle,
                                transport::OverlayProbeReplyHandler& probes, transport::ProbeReplyScheduler& replies,
                                const state::ClientCoreState& state, Instant now);

// An accepted return frame; the payload points into the receive buffer.
struct ReturnPacket {
  util::SocketAddress game_server;
  util::SocketAddress local_game;
  std::uint32_t hold_ms = 0;
  bool ordered = false;
  std::uint16_t latency_in_ms = 0;
  std::uint16_t jitter_in_ms = 0;
  std::span<const std::uint8_t> payload;
  std::uint64_t sequence = 0;
  std::uint8_t copy_index = 0;
  bool chaos_drop = false;
};
struct ReturnDrop {};
// The run ends: the route's own egress keeps sending frames without a game
// server address.
struct ReturnFatal {
  util::SocketAddress source;
};
using EgressReturn = std::variant<ReturnDrop, ReturnFatal, ReturnPacket>;

// A single unstamped frame is dropped (one spoofed datagram must not stop
// routing); only a run of them from a route's egress with no valid frame in
// between ends the run.
inline constexpr std::uint32_t kUnstampedFatalStreak = 100;
inline constexpr std::chrono::seconds kUnstampedFatalWindow{10};
// Also limits the per-datagram warnings of the return road: anyone can send
// to the overlay socket, so a flood must not become a flood of log lines.
struct UnstampedReturnGuard {
  UnstampedReturnGuard();
  measurement::EventRateLimiter limiter;
  std::uint64_t total = 0;
  std::uint32_t streak = 0;
  Instant streak_start{};
  measurement::EventRateLimiter unknown_source;
  measurement::EventRateLimiter missing_route;
  measurement::EventRateLimiter unknown_flow;
};

EgressReturn handle_egress_return(std::span<const std::uint8_t> datagram, const util::SocketAddress& source,
                                  Instant start, state::ClientCoreState& state, RuntimeContext& ctx,
                                  UnstampedReturnGuard& guard,
                                  overlay_protocol::ChaosRandom& random = overlay_protocol::thread_chaos_random());

ReturnAcceptance lookup_route_cached(ReturnFlowCache& flows, const util::SocketAddress& game_server,
                                     const util::SocketAddress& source, std::uint64_t sequence, std::uint64_t now_ms,
                                     std::uint32_t hold_ms, bool ordered, std::span<const std::uint8_t> payload,
                                     Instant now);

std::shared_ptr<SessionHandle> record_flow_outbound(RuntimeContext& ctx, const util::SocketAddress& game_server,
                                                    std::uint64_t sequence, std::uint64_t payload_length);
// A return dropped by the inbound chaos loss.
void record_flow_overlay_send(RuntimeContext& ctx, const util::SocketAddress& game_server,
                              const util::SocketAddress& source, std::uint64_t sequence, std::uint64_t payload_length,
                              Instant start, std::uint8_t copy_index);
void add_flow_traffic_counters(state::PacketCounters& counters, RuntimeContext& ctx,
                               const util::SocketAddress& game_server, std::uint64_t duplicates,
                               std::uint64_t obsolete);
// One game server reply injected at once (overlay return or direct reply).
void record_return_injected(state::PacketCounters& counters, RuntimeContext& ctx,
                            const util::SocketAddress& game_server, std::optional<std::uint64_t> sequence,
                            std::uint64_t payload_length, std::uint64_t now_ms);
// A reply that was not injected (error or refused).
void count_return_not_injected(RuntimeContext& ctx, const util::SocketAddress& game_server);

}  // namespace tolv::runtime
