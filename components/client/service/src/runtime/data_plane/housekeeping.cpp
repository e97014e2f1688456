/*
 * Applies the published wire-statistics switch to the context: first drops a held capture that no
 * longer matches, then spawns a missing worker.
 */
#include "runtime/data_plane/housekeeping.hpp"

#include "state/client_core_state.hpp"

namespace tolv::runtime {

void sync_gns_wire_stats_worker(RuntimeContext& ctx, const state::ClientCoreState& state) {
  const state::GnsWireStatsFeature feature = state.control().gns_wire_stats_feature();
  if (ctx.held_gns_capture && (!feature.enabled || feature.revision != ctx.held_gns_capture->generation)) {
    // Each flow keeps its own shared pointer to the capture, so the flows and the held slot must
    // all be cleared before the capture can be destroyed.
    for (auto& [dest, flow] : ctx.flows) flow.gns_capture.reset();
    ctx.held_gns_capture.reset();
  }
  if (feature.enabled && !ctx.gns_wire_stats_worker && ctx.spawn_gns_wire_stats_worker) {
    ctx.gns_wire_stats_worker = ctx.spawn_gns_wire_stats_worker();
  }
}

}  // namespace tolv::runtime
