#pragma once

// The data-plane state of one run: the flow table, the destination tables,
// the return-flow cache, the traffic sessions and the active route. Built at
// run start, owned by the data-plane loop's task alone (nothing here is
// locked) and dropped with the run.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/route_activation/flow_stats.hpp"
#include "runtime/data_plane/gns_wire_stats.hpp"
#include "runtime/data_plane/lru_cache.hpp"
#include "runtime/roads/return_flow_state.hpp"
#include "state/clock_fwd.hpp"
#include "state/net.hpp"
#include "state/sessions/packet_analysis_registry.hpp"
#include "state/routes/routes.hpp"

namespace tolv::runtime {

inline constexpr std::size_t kReturnFlowCapacity = 1000;

template <class V>
using SocketAddressMap = std::unordered_map<util::SocketAddress, V, state::SeededSocketAddressHash>;

// Transport byte of a traffic session.
inline constexpr std::uint8_t kTransportOverlay = 0;
inline constexpr std::uint8_t kTransportDirect = 1;
inline constexpr std::uint8_t kTransportUnknown = 2;

// route_byte of a route that carries none.
inline constexpr std::uint8_t kRouteByteAbsent = 2;

// A destination seen but not yet forwarded (IPv4 only).
struct FirstPacketRecord {
  util::SocketAddress first_packet_dest_addr;
  std::optional<Instant> route_ready_at;
  std::uint64_t first_packet_len = 0;
  std::uint64_t dropped_packets_before_forward = 0;
  Instant first_seen{};
};

// Coarse outbound and return activity of a destination. The Unix stamps are
// what leaves the runtime; ages are taken from the monotonic instants, so a
// stepped wall clock neither resets a return path nor ages a decision.
struct RuntimeDestinationEntry {
  std::uint64_t outbound_mark_ms = 0;  // 0 = never
  std::uint64_t return_mark_ms = 0;    // 0 = never
  std::optional<Instant> outbound_mark_at;
  std::optional<Instant> return_mark_at;

  // The later of the two monotonic marks.
  std::optional<Instant> last_activity() const;
};

struct TrafficSessionEntry {
  bool promoted = false;
  std::uint64_t decision_id = 0;
  std::optional<std::uint64_t> current_since_ms;
  std::optional<std::uint64_t> accounting_started_at_ms;
  util::SocketAddress destination;
  std::uint64_t sequence = 0;
  PacketAccountingBaseline baseline;
  bool idle = false;
  bool return_dedup_reportable = false;
  std::uint8_t transport = kTransportUnknown;
};

struct OverlayActiveRoute {
  std::string traffic_session_id;
  util::SocketAddress destination;
  std::shared_ptr<const state::OverlayRouteRecord> route;
  state::DecisionRecordRef selection_summary;
  std::uint64_t promoted_at_ms = 0;
  std::uint64_t flow_id = 0;
};

struct DirectActiveRoute {
  util::SocketAddress destination;
  std::shared_ptr<const std::string> destination_pop_id;  // never null
  std::uint32_t destination_kind = 0;
  std::uint32_t direct_reason = 0;
  std::uint32_t route_fallback_reason = 0;
  state::DecisionRecordRef selection_summary;
};

// The active route's four metric counters at the last publication.
struct ActiveRouteMetricsSample {
  util::SocketAddress destination;
  std::array<std::uint64_t, 4> counters{};
  std::uint64_t sampled_at_ms = 0;
  // Windows are measured on the monotonic clock: a stepped wall clock must
  // not give a 1 ms window with rates a thousand times too high.
  Instant sampled_at{};
};

// Two counters of a candidate flow at the previous evaluation.
struct ActivityBaseline {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
};

// Route use of a destination in the current 30-second window; a null label
// counts direct sends.
struct RouteStatsWindow {
  std::vector<std::pair<std::shared_ptr<const std::string>, std::uint64_t>> counts;
  Instant window_start{};
};

struct CurrentSessionHandle {
  util::SocketAddress destination;
  std::weak_ptr<SessionHandle> handle;
};

struct HeldGnsCapture {
  std::uint64_t sequence = 0;
  std::shared_ptr<GnsWireStatsCapture> capture;
  // The feature switch's revision when the capture was made.
  std::uint64_t generation = 0;
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
// One shared text per distinct route label of the run.
using RouteLabelTable = std::unordered_map<std::string, std::shared_ptr<const std::string>, TextHash, std::equal_to<>>;

using ReturnFlowCache = LruCache<util::SocketAddress, ReturnFlowState, state::SeededSocketAddressHash>;

struct RuntimeContext {
  explicit RuntimeContext(std::shared_ptr<const state::StateClock> time_source);
  RuntimeContext(RuntimeContext&&) = default;
  RuntimeContext& operator=(RuntimeContext&&) = default;
  RuntimeContext(const RuntimeContext&) = delete;
  RuntimeContext& operator=(const RuntimeContext&) = delete;

  // The clocks of the run: Unix stamps that leave the runtime and monotonic ages.
  std::shared_ptr<const state::StateClock> clock;

  std::shared_ptr<GnsWireStatsWorker> gns_wire_stats_worker;
  // Empty while the game integration offers no worker.
  GnsWireStatsSpawner spawn_gns_wire_stats_worker;
  std::optional<HeldGnsCapture> held_gns_capture;
  // "<unix ms>-<pid>-<context sequence>"
  std::string runtime_session_id;
  std::optional<OverlayActiveRoute> overlay_active_route;
  Instant flow_stats_logged_at{};
  std::optional<CurrentSessionHandle> current_session_handle;
  std::optional<DirectActiveRoute> direct_active_route;
  std::optional<ActiveRouteMetricsSample> active_route_metrics_sample;

  // Return path: per game server address the sequence window and held
  // payloads, and the local game address replies go back to.
  ReturnFlowCache return_flows;
  SocketAddressMap<util::SocketAddress> reply_addresses;

  SocketAddressMap<RuntimeDestinationEntry> destinations;
  state::Ipv4Map<FirstPacketRecord> first_packets;
  state::Ipv4Map<RouteStatsWindow> route_stats_windows;
  state::Ipv4Map<std::uint8_t> route_kinds;  // 0 overlay, 1 direct
  RouteLabelTable route_labels;
  SocketAddressMap<FlowStats> flows;
  SocketAddressMap<TrafficSessionEntry> traffic_sessions;

  SocketAddressMap<ActivityBaseline> overlay_activity_baselines;
  std::uint8_t overlay_switch_idle = 0;
  SocketAddressMap<ActivityBaseline> direct_activity_baselines;
  std::uint8_t direct_switch_idle = 0;
  // 0 = none seen yet.
  std::uint64_t routing_policy_generation = 0;

  std::uint64_t next_packet_sequence = 1;
  std::shared_ptr<packet_analysis::CaptureReadyQueue> pending_session_handles;
  std::uint64_t next_flow_id = 0;
  std::uint64_t next_traffic_session_sequence = 1;
  bool session_handles_outstanding = false;
  bool cs2_relay_forward_logged = false;
  bool cs2_return_path_ready_logged = false;
  bool cs2_active_relay_logged = false;
  std::uint8_t active_idle_windows = 0;

  // Destinations still wait for their first forward.
  bool tracks_first_forward() const { return !first_packets.empty(); }
  // The destination of the overlay slot, else of the direct slot.
  std::optional<util::SocketAddress> active_destination() const;
  // The packet's sequence number; the counter moves on.
  std::uint64_t take_packet_sequence() { return next_packet_sequence++; }
};

// A context with the system clocks.
RuntimeContext new_runtime_context();
RuntimeContext new_runtime_context(std::shared_ptr<const state::StateClock> clock);

// "<unix ms>-<pid>-<sequence>".
std::string format_runtime_session_id(std::uint64_t unix_ms, std::uint64_t pid, std::uint64_t sequence);

}  // namespace tolv::runtime
