#pragma once
// What a run leaves behind in the state store when it ends: no traffic session, no
// packet-analysis capture, no destination route, no chaos, no route published.

namespace tolv::state {
class ClientCoreState;
}

namespace tolv::runtime {

struct RuntimeContext;

// In this order: the current traffic session ends (service stopping), packet analysis
// closes (the session's capture and the unbound ones), the destination routes are replaced by an empty map, the chaos state is reset,
// the Valve SDR switch is cleared, the published session figures are emptied, and the
// active route goes back to waiting with the lifecycle published again so that
// watchers see it.
void reset_runtime_route_state(state::ClientCoreState& state, RuntimeContext& ctx);

}  // namespace tolv::runtime
