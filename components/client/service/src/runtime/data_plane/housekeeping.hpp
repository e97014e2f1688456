#pragma once
// Keeping the game wire-statistics worker and the held capture in step with
// the "cs2-gns-wire-stats" feature switch.

#include "runtime/data_plane/runtime_context.hpp"

namespace tolv::state {
class ClientCoreState;
}

namespace tolv::runtime {

// Called when the context is made and whenever the switch's watch moves. A
// held capture whose switch went off, or was republished under a new
// revision, is released together with every flow's link to it (the traffic
// session goes on without one). With the switch on and no worker, one is
// started; a switch going off leaves a running worker alone.
void sync_gns_wire_stats_worker(RuntimeContext& ctx, const state::ClientCoreState& state);

}  // namespace tolv::runtime
