/*
 * Implements the helpers declared in routes.hpp: reason and selection-mode names, byte decoding,
 * endpoint labels, the loss-mitigation view, relay short names, per-thread hash seeds and the two
 * route-map rebuilds. Both rebuilds only read the current map and return a fresh map with a new
 * hash seed, so the caller can swap the result in whole. The reason table's order must match the
 * enum values 0..18, because naming and byte decoding index it directly.
 */
#include "state/routes/routes.hpp"

#include <array>
#include <random>

namespace tolv::state {

namespace {

// Position equals the enum value; a new reason needs its name here and a larger size, or byte
// decoding turns it into None.
constexpr std::array<std::string_view, 19> kReasonNames = {
    "direct_vs_overlay_direct_cqs_higher",
    "direct_vs_overlay_missing_overlay_cqs",
    "direct_vs_overlay_direct_rtt_lower",
    "direct_vs_overlay_direct_cost_lower",
    "direct_vs_overlay_missing_direct_rtt",
    "direct_vs_overlay_missing_overlay_rtt",
    "direct_vs_overlay_direct_measurement_unavailable",
    "overlay_unavailable",
    "direct_vs_overlay_overlay_provider_timed_out",
    "forwarding_decision_budget_elapsed",
    "client_preferences_disabled",
    "bypass_trie_sdr_off",
    "route_request_timed_out",
    "route_request_failed",
    "vexor_retryable_fallback",
    "vexor_no_routes",
    "vexor_protocol_unsupported",
    "vexor_invalid_response",
    "routing_test_override_filtered",
};

// True when a decided inline entry with this reason survives invalidation: selection-mode changes
// keep 10..18, hop-filter changes keep 10..17 so RoutingTestOverrideFiltered is decided again, and
// an exact hop count keeps none. None (255) and reasons 0..9 are dropped under every scope.
bool scope_keeps(InvalidationScope scope, ForwardingDecisionReason reason) {
  const auto value = static_cast<std::uint8_t>(reason);
  switch (scope) {
    case InvalidationScope::SelectionMode: return value >= 10 && value <= 18;
    case InvalidationScope::HopFilters: return value >= 10 && value <= 17;
    case InvalidationScope::ExactHopCount: return false;
  }
  return false;
}

}  // namespace

std::string_view forwarding_decision_reason_name(ForwardingDecisionReason reason) {
  const auto value = static_cast<std::size_t>(reason);
  if (value < kReasonNames.size()) return kReasonNames[value];
  // Values 19..254 give an empty name; only None gives "none".
  return reason == ForwardingDecisionReason::None ? "none" : std::string_view{};
}

ForwardingDecisionReason forwarding_decision_reason_from_byte(std::uint8_t value) {
  // 255 falls outside the table too, so it decodes to None.
  return value < kReasonNames.size() ? static_cast<ForwardingDecisionReason>(value) : ForwardingDecisionReason::None;
}

std::string_view forwarding_selection_mode_name(ForwardingSelectionMode mode) {
  // Every mode but OverlayPreferred, including an out-of-range value, is named automatic.
  return mode == ForwardingSelectionMode::OverlayPreferred ? "overlay_preferred" : "automatic";
}

std::string route_label(const RouteEndpointTexts& endpoint) {
  std::string parts;
  auto add = [&parts](std::string_view text) {
    if (text.empty()) return;
    if (!parts.empty()) parts += " / ";
    parts += text;
  };
  add(endpoint.first);
  add(endpoint.second);
  // The third text wins over the fourth: name "A", first "x", second and third empty, fourth "z"
  // gives "A [x / z]".
  add(endpoint.third.empty() ? endpoint.fourth : endpoint.third);
  if (parts.empty()) return std::string(endpoint.name);
  return std::string(endpoint.name) + " [" + parts + "]";
}

LossMitigationView loss_mitigation_view(std::uint64_t word) {
  LossMitigationView view;
  // Bits 1..5 hold the manual delay plus one, so 0 means unset; word 10 gives bits 5, a 4 ms
  // delay, delayed copy on and revision 0.
  const auto manual_bits = static_cast<std::uint32_t>((word >> 1) & 31u);
  if (manual_bits != 0) view.manual_delay_ms = manual_bits - 1;
  view.delayed_copy_disabled = (word & 64u) != 0;
  view.effective_delay_ms = view.delayed_copy_disabled ? 0 : view.manual_delay_ms.value_or(kDefaultCopyDelayMs);
  view.settings_revision = word >> 7;
  return view;
}

std::string relay_short_name(std::string_view relay_name) {
  constexpr std::string_view kPrefix = "relay-";
  while (relay_name.starts_with(kPrefix)) relay_name.remove_prefix(kPrefix.size());
  std::string key(relay_name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::uint64_t fresh_hash_seed() {
  // Each thread seeds its own generator once, so drawing seeds needs no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

DestinationRouteMap invalidate_destination_routes(const DestinationRouteMap& current, InvalidationScope scope,
                                                  InvalidationCounts& counts) {
  // Reset first so the counts cover only this call.
  counts = {};
  DestinationRouteMap next = new_ipv4_map<RouteEntry>(current.size());
  for (const auto& [key, entry] : current) {
    // Pending entries are always dropped, and shared overlay entries are dropped under every
    // scope.
    if (entry.is_pending()) {
      ++counts.invalidated_pending;
    } else if (entry.is_shared() || !scope_keeps(scope, entry.reason())) {
      ++counts.invalidated_decisions;
    } else {
      next.emplace(key, entry);
    }
  }
  return next;
}

DestinationRouteMap reconcile_routes_with_game_modes(const DestinationRouteMap& current,
                                                     const GameModeReconcileInputs& in) {
  DestinationRouteMap next = new_ipv4_map<RouteEntry>(current.size());

  // A known game mode: enabled drops the entry (the next packet decides anew),
  // disabled replaces it with a direct preferences decision.
  auto judge = [&](Ipv4Bits key, std::int32_t game_mode, const util::SocketAddress& destination,
                   const std::shared_ptr<const std::string>& detail, std::uint64_t detail_len) {
    // An enabled mode leaves the key out, so the next packet starts a new decision.
    if (in.is_enabled(game_mode)) return;
    next.emplace(key, in.disabled_entry(destination, game_mode, detail, detail_len));
  };

  for (const auto& [key, entry] : current) {
    if (entry.is_pending()) {
      std::int32_t game_mode = kGameModeUnknown;
      if (in.route_store) {
        if (auto it = in.route_store->find(key); it != in.route_store->end()) game_mode = it->second.game_mode;
      }
      if (game_mode == kGameModeUnknown && in.relay_catalog && in.relay_catalog->relay_addresses.contains(key)) {
        game_mode = kGameModeMatchmaking;
      }
      // No pending entry is carried over: a known mode is judged, an unknown one becomes a direct
      // preferences entry only when no mode is enabled, and is otherwise dropped. Port 0 is used
      // because only the IPv4 key is known.
      if (game_mode != kGameModeUnknown) {
        judge(key, game_mode, util::SocketAddress::v4(key, 0), nullptr, 0);
      } else if (in.no_game_mode_enabled) {
        next.emplace(key, in.disabled_entry(util::SocketAddress::v4(key, 0), kGameModeUnknown, nullptr, 0));
      }
      continue;
    }
    if (const auto* shared = std::get_if<SharedRoute>(&entry.route)) {
      const OverlayRouteRecord* route = shared->route.get();
      // A shared entry with a null route or an unchanged mode is kept as it is.
      if (route && in.changes.changed(route->game_mode)) {
        judge(key, route->game_mode, route->destination, route->detail, route->detail_len);
      } else {
        next.emplace(key, entry);
      }
      continue;
    }
    const InlineRoute& direct = *entry.inline_route();
    // Unknown-mode direct entries are kept unless preferences disabled them; those are rebuilt
    // only while no mode is enabled, and otherwise dropped.
    if (direct.game_mode == kGameModeUnknown) {
      if (direct.reason != ForwardingDecisionReason::ClientPreferencesDisabled) {
        next.emplace(key, entry);
      } else if (in.no_game_mode_enabled) {
        next.emplace(key, in.disabled_entry(direct.destination, kGameModeUnknown, direct.detail, direct.detail_len));
      }
      continue;
    }
    if (in.changes.changed(direct.game_mode)) {
      judge(key, direct.game_mode, direct.destination, direct.detail, direct.detail_len);
    } else {
      next.emplace(key, entry);
    }
  }
  return next;
}

}  // namespace tolv::state
