#include "runtime/controller/route_state_reset.hpp"

#include "runtime/route_activation/active_route.hpp"
#include "runtime/data_plane/runtime_context.hpp"
#include "runtime/route_activation/traffic_sessions.hpp"
#include "state/probing/chaos_state.hpp"
#include "state/client_core_state.hpp"
#include "state/sessions/packet_analysis_registry.hpp"

namespace tolv::runtime {

void reset_runtime_route_state(state::ClientCoreState& state, RuntimeContext& ctx) {
  finalize_active_traffic_session(ctx, state, TrafficSessionEndReason::ServiceStopping);
  state::close_packet_analysis(state);
  // Readers that still hold the old map keep it until they let go.
  state.packet_path().destination_routes().clear();
  state::reset_chaos_state(state);
  // The Valve SDR switch is the run's; until the next run bypassing is on again.
  state.packet_path().set_sdr_enabled(false);
  state.sessions().reset_session_snapshots();
  clear_active_route(ctx, state);
  state.control().publish_lifecycle();
}

}  // namespace tolv::runtime
