#pragma once

// Per-destination forwarding bookkeeping: decision reasons, route entries and
// the pure map rebuilds that the state store publishes through its cells.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "state/net.hpp"

namespace corvan::client::session_telemetry::v1 {
class TransportSelectionExplanation;
}  // namespace corvan::client::session_telemetry::v1

namespace tolv::state {

enum class ForwardingDecisionReason : std::uint8_t {
  DirectVsOverlayDirectCqsHigher = 0,
  DirectVsOverlayMissingOverlayCqs = 1,
  DirectVsOverlayDirectRttLower = 2,
  DirectVsOverlayDirectCostLower = 3,
  DirectVsOverlayMissingDirectRtt = 4,
  DirectVsOverlayMissingOverlayRtt = 5,
  DirectVsOverlayDirectMeasurementUnavailable = 6,
  OverlayUnavailable = 7,
  DirectVsOverlayOverlayProviderTimedOut = 8,
  ForwardingDecisionBudgetElapsed = 9,
  ClientPreferencesDisabled = 10,
  BypassTrieSdrOff = 11,
  RouteRequestTimedOut = 12,
  RouteRequestFailed = 13,
  VexorRetryableFallback = 14,
  VexorNoRoutes = 15,
  VexorProtocolUnsupported = 16,
  VexorInvalidResponse = 17,
  RoutingTestOverrideFiltered = 18,
  None = 255,
};

// Fixed snake_case name ("client_preferences_disabled"); empty for None.
std::string_view forwarding_decision_reason_name(ForwardingDecisionReason reason);
// The reason for a stored byte; any value outside 0..18 is None.
ForwardingDecisionReason forwarding_decision_reason_from_byte(std::uint8_t value);

// Game-mode codes of the client preferences.
inline constexpr std::int32_t kGameModeMatchmaking = 1;
inline constexpr std::int32_t kGameModePendra = 2;
inline constexpr std::int32_t kGameModeUnknown = -1;
inline constexpr std::string_view kGameModeNamePendra = "cs2_pendra";
inline constexpr std::string_view kGameModeNameMatchmaking = "cs2_matchmaking";

enum class ForwardingSelectionMode : std::uint8_t { Automatic = 1, OverlayPreferred = 2 };
std::string_view forwarding_selection_mode_name(ForwardingSelectionMode mode);
// Any stored byte other than 2 reads as automatic.
constexpr ForwardingSelectionMode forwarding_selection_mode_from_byte(std::uint8_t value) {
  return value == 2 ? ForwardingSelectionMode::OverlayPreferred : ForwardingSelectionMode::Automatic;
}

// The forwarding-decision record: the session-telemetry selection explanation
// that the local API reports. Shared and immutable once stored.
using DecisionRecord = ::corvan::client::session_telemetry::v1::TransportSelectionExplanation;
using DecisionRecordRef = std::shared_ptr<const DecisionRecord>;

inline constexpr std::int32_t kTransportDirect = 1;
inline constexpr std::int32_t kTransportOverlay = 2;

struct NodeRecord;  // valve_sdr.hpp

// One ingress route of an overlay route: where the game traffic enters.
struct OverlayIngressRoute {
  std::uint64_t route_id = 0;
  std::string route_label;
  std::string entry_node_id;
  std::string entry_pop_id;
  util::SocketAddress entry_addr;
  std::string entry_label;
  std::uint32_t hop_count = 0;
  // What the route was chosen with, for comparisons and analytics: the route
  // provider's full-route RTT (finite and > 0) and the hops' node ids in order.
  std::optional<double> full_route_rtt_ms;
  std::vector<std::string> hops;
};

// The route chosen through the overlay; shared and immutable once built, so
// that "the same route" is the same object. The state store reads only the
// game mode and the destination (the game server); route activation reads
// the path.
struct OverlayRouteRecord {
  std::int32_t game_mode = kGameModeUnknown;
  util::SocketAddress destination;
  std::shared_ptr<const std::string> detail;
  std::uint64_t detail_len = 0;

  std::optional<double> estimated_rtt_ms;
  std::optional<double> route_cost;
  std::string session_id;
  std::vector<OverlayIngressRoute> ingress_routes;
  std::string destination_pop_id;
  std::optional<std::string> valve_pop_code;
  std::optional<std::string> egress_node_id;
  std::shared_ptr<const NodeRecord> egress_node;  // null: none carried
  util::SocketAddress egress_addr;
  std::int32_t destination_kind = 0;
  // Return deduplication parameters; bundle routes carry 0 and 0. A
  // route_byte of 2 means none.
  std::uint8_t route_byte = 0;
  std::uint32_t return_dedup_value = 0;
  // Loss-mitigation order of the first two ingress routes (data-plane copies).
  std::uint8_t preferred_path = 0;
  bool single_route = true;
};

// A decision task is running; the data plane drops the destination's packets.
struct PendingRoute {
  std::uint64_t started_at_ms = 0;
  friend bool operator==(const PendingRoute&, const PendingRoute&) = default;
};

// Decided: through the overlay.
struct SharedRoute {
  std::shared_ptr<const OverlayRouteRecord> route;
};

// Decided: straight to the destination.
struct InlineRoute {
  util::SocketAddress destination;
  // Null for an empty text: entries then share no reference count that
  // packet-path readers would all touch.
  std::shared_ptr<const std::string> detail;
  std::uint64_t detail_len = 0;
  std::uint32_t marker = 0;
  std::int32_t game_mode = kGameModeUnknown;
  ForwardingDecisionReason reason = ForwardingDecisionReason::None;
};

// One destination's entry of `destination_routes`. Copying takes new
// references to the shared parts and allocates nothing.
struct RouteEntry {
  std::uint64_t decision_id = 0;
  DecisionRecordRef record;  // absent for pending entries
  std::variant<PendingRoute, SharedRoute, InlineRoute> route;

  bool is_pending() const { return std::holds_alternative<PendingRoute>(route); }
  bool is_shared() const { return std::holds_alternative<SharedRoute>(route); }
  const InlineRoute* inline_route() const { return std::get_if<InlineRoute>(&route); }
  // The reason of a decided inline entry; None for pending and shared entries.
  ForwardingDecisionReason reason() const {
    const InlineRoute* r = inline_route();
    return r ? r->reason : ForwardingDecisionReason::None;
  }
};

// Hash of IPv4 keys with a per-map random seed, so that outside parties can't
// pick addresses that collide.
struct SeededIpv4Hash {
  std::uint64_t seed = 0;
  std::size_t operator()(Ipv4Bits key) const noexcept {
    std::uint64_t x = (std::uint64_t{key} ^ seed) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    return static_cast<std::size_t>(x ^ (x >> 32));
  }
};
std::uint64_t fresh_hash_seed();

template <class V>
using Ipv4Map = std::unordered_map<Ipv4Bits, V, SeededIpv4Hash>;

template <class V>
Ipv4Map<V> new_ipv4_map(std::size_t capacity = 0) {
  return Ipv4Map<V>(capacity, SeededIpv4Hash{fresh_hash_seed()});
}

using DestinationRouteMap = Ipv4Map<RouteEntry>;

// A destination's direct-against-overlay comparison record. The decision
// acceptance fills in its members; the state store only copies it whole.
struct ComparisonRecord {
  std::uint64_t decision_id = 0;
};
using ComparisonRecordMap = Ipv4Map<ComparisonRecord>;

// One route of a route-provider bundle, as far as the bundle choice reads it.
struct RouteBundleRoute {
  std::uint64_t route_id = 0;
  std::string first_node_id;  // the route's first overlay node; may be empty
  std::uint32_t hop_count = 0;
};

// A route-provider bundle: routes that end at one egress node.
struct RouteBundle {
  std::string egress_node_id;
  double cost = 0.0;
  std::vector<RouteBundleRoute> routes;
};

// Entry kind of a Valve relay destination answered with routes.
inline constexpr std::uint8_t kValveSdrEntryAnswered = 1;

// A Valve relay destination's route-provider answer.
struct ValveSdrRouteEntry {
  ValveSdrRouteEntry() = default;
  explicit ValveSdrRouteEntry(std::int32_t mode) : game_mode(mode) {}

  std::int32_t game_mode = kGameModeMatchmaking;
  std::uint8_t kind = 0;  // kValveSdrEntryAnswered when the provider gave routes
  std::shared_ptr<const std::vector<RouteBundle>> bundles;  // null: none
};
using ValveSdrRouteStore = Ipv4Map<ValveSdrRouteEntry>;

// The applied SDR relay catalogue: a destination listed here counts as
// matchmaking traffic. Maps each relay address to its Valve POP code.
struct SdrRelayCatalog {
  Ipv4Map<std::string> relay_addresses = new_ipv4_map<std::string>();

  // The POP code of a relay address; null when the address is no relay.
  const std::string* pop_of(Ipv4Bits address) const {
    const auto it = relay_addresses.find(address);
    return it == relay_addresses.end() ? nullptr : &it->second;
  }
};

// Display label of a route endpoint: the name, then " [" + parts + "]" where
// the parts are the first and second texts when not empty, then the third,
// or failing that the fourth, joined with " / ".
struct RouteEndpointTexts {
  std::string_view name;
  std::string_view first;
  std::string_view second;
  std::string_view third;
  std::string_view fourth;
};
std::string route_label(const RouteEndpointTexts& endpoint);

// What the loss-mitigation word means for the copy plan and the local API.
struct LossMitigationView {
  std::optional<std::uint32_t> manual_delay_ms;  // bits 1-5 minus 1, when set
  std::uint32_t effective_delay_ms = 10;         // 0 with delayed copy off, else manual, else 10
  std::uint64_t settings_revision = 0;           // word >> 7
  bool delayed_copy_disabled = false;            // bit 6
};
inline constexpr std::uint32_t kDefaultCopyDelayMs = 10;
LossMitigationView loss_mitigation_view(std::uint64_t word);

// Relay-cache key of a relay name: every leading "relay-" removed, ASCII
// upper case lowered ("relay-relay-FRA" -> "fra").
std::string relay_short_name(std::string_view relay_name);

// Which destinations an invalidation keeps.
enum class InvalidationScope : std::uint8_t {
  SelectionMode = 0,  // keeps reasons 10..18
  HopFilters = 1,     // keeps reasons 10..17
  ExactHopCount = 2,  // keeps nothing
};

struct InvalidationCounts {
  std::uint64_t invalidated_pending = 0;
  std::uint64_t invalidated_decisions = 0;
  friend bool operator==(const InvalidationCounts&, const InvalidationCounts&) = default;
};

// Drops what the scope invalidates: pending entries (first count), shared
// entries and decided entries whose reason the scope does not keep (second).
DestinationRouteMap invalidate_destination_routes(const DestinationRouteMap& current, InvalidationScope scope,
                                                  InvalidationCounts& counts);

// Which known game modes changed their enabled state.
struct GameModeChanges {
  bool pendra = false;
  bool matchmaking = false;
  bool changed(std::int32_t game_mode) const {
    return (game_mode == kGameModePendra && pendra) || (game_mode == kGameModeMatchmaking && matchmaking);
  }
};

// Builds the decided direct entry of a destination whose game mode is off.
using DisabledEntryFactory =
    std::function<RouteEntry(const util::SocketAddress& destination, std::int32_t game_mode,
                             std::shared_ptr<const std::string> detail, std::uint64_t detail_len)>;

struct GameModeReconcileInputs {
  GameModeChanges changes;
  bool no_game_mode_enabled = false;
  const ValveSdrRouteStore* route_store = nullptr;
  const SdrRelayCatalog* relay_catalog = nullptr;
  std::function<bool(std::int32_t game_mode)> is_enabled;
  DisabledEntryFactory disabled_entry;
};

// Drops or rewrites the entries of game modes whose setting changed.
DestinationRouteMap reconcile_routes_with_game_modes(const DestinationRouteMap& current,
                                                     const GameModeReconcileInputs& inputs);

// Routing test overrides, stored packed in one byte.
struct RoutingTestOverrides {
  std::uint32_t exact_route_hops = 0;  // 0 = any; low three bits stored
  bool require_single_hop = false;
  bool force_one_overlay_path = false;
  bool require_three_or_four_hops = false;
  bool disable_delayed_copy = false;

  std::uint8_t pack() const {
    return static_cast<std::uint8_t>((require_single_hop ? 1u : 0u) | (force_one_overlay_path ? 2u : 0u) |
                                     (require_three_or_four_hops ? 4u : 0u) | ((exact_route_hops & 7u) << 3) |
                                     (disable_delayed_copy ? 64u : 0u));
  }
  static RoutingTestOverrides unpack(std::uint8_t byte) {
    RoutingTestOverrides o;
    o.require_single_hop = (byte & 1u) != 0;
    o.force_one_overlay_path = (byte & 2u) != 0;
    o.require_three_or_four_hops = (byte & 4u) != 0;
    o.exact_route_hops = (byte >> 3) & 7u;
    o.disable_delayed_copy = (byte & 64u) != 0;
    return o;
  }
  friend bool operator==(const RoutingTestOverrides&, const RoutingTestOverrides&) = default;
};

}  // namespace tolv::state
