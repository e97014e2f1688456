/*
 * Applies a control-plane packet-analysis policy to the recorder under its lock, for the session's
 * packet-analysis identity, and wakes one waiter when the recorder reports a change.
 */
#include "control_plane/packet_analysis_policy.hpp"

#include "logging/log.hpp"
#include "packet_analysis/packet_analysis_recorder.hpp"
#include "rt/notify.hpp"
#include "state/client_core_state.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::control_plane {

void apply_packet_analysis_policy(state::ClientCoreState& state, const state::ApiSession& session,
                                  const tolv::api::v1::PacketAnalysisPolicy* policy) {
  // With no policy in the response, the recorder is left as it is.
  if (policy == nullptr) return;
  bool changed = false;
  {
    auto recorder = state.sessions().packet_analysis().lock();
    // A poisoned lock is only logged; the policy is still applied through it.
    if (recorder.poisoned()) {
      TOLV_WARN("tolv_service::control_plane::api", "packet analysis lock poisoned on policy install");
    }
    changed = packet_analysis::apply_packet_analysis_policy(
        *recorder, state::packet_analysis_identity(session),
        packet_analysis::PacketAnalysisPolicyUpdate{policy->revision(), policy->global_revision(), policy->enabled()},
        state.clock());
  }
  // The notify comes after the lock scope ends, so the woken waiter does not find the recorder
  // still locked.
  if (changed) state.sessions().packet_analysis_changed().notify_one();
}

}  // namespace tolv::control_plane
