#pragma once

// The active route of a run: which flow's route the game session is using.
// Evaluated once per loop tick; promotion opens the destination's traffic
// session and publishes the route through the state store.

#include <cstdint>
#include <memory>

#include "runtime/data_plane/runtime_context.hpp"

namespace tolv::state {
class ClientCoreState;
}  // namespace tolv::state

namespace tolv::runtime {

struct OverlayPromotionCandidate {
  util::SocketAddress destination;
  std::shared_ptr<const state::OverlayRouteRecord> route;
  std::uint64_t decision_id = 0;
  state::DecisionRecordRef selection_summary;
  std::uint64_t delta = 0;
  std::uint64_t flow_id = 0;
};

struct DirectPromotionCandidate {
  util::SocketAddress destination;
  std::shared_ptr<const std::string> destination_pop_id;  // never null
  std::uint32_t destination_kind = 0;
  std::uint32_t direct_reason = 0;
  std::uint32_t route_fallback_reason = 0;
  std::uint64_t decision_id = 0;
  state::DecisionRecordRef selection_summary;
  std::uint64_t delta = 0;
};

// Once per tick: first-packet expiry, promotion, idle check, metrics.
void evaluate_active_route(RuntimeContext& ctx, state::ClientCoreState& state);
// A changed routing policy ends the current session and clears the route.
void sync_routing_policy(RuntimeContext& ctx, state::ClientCoreState& state);
void deactivate_active_route(RuntimeContext& ctx, state::ClientCoreState& state);
void clear_active_route(RuntimeContext& ctx, state::ClientCoreState& state);

bool prepare_active_route_promotion(RuntimeContext& ctx, state::ClientCoreState& state,
                                    const util::SocketAddress& destination, std::uint64_t decision_id);
bool promote_overlay_active_route(RuntimeContext& ctx, state::ClientCoreState& state,
                                  OverlayPromotionCandidate candidate);
bool promote_direct_active_route(RuntimeContext& ctx, state::ClientCoreState& state,
                                 DirectPromotionCandidate candidate);

// Publishes the active flow's packet counters and keeps them as the sample
// the idle check compares against.
void publish_active_route_metrics(RuntimeContext& ctx, state::ClientCoreState& state);

}  // namespace tolv::runtime
