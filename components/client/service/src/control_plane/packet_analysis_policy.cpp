#include "control_plane/packet_analysis_policy.hpp"

#include "control_plane/api/api_request.hpp"
#include "logging/log.hpp"
#include "rt/notify.hpp"
#include "state/client_core_state.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::control_plane {

void apply_packet_analysis_policy(state::ClientCoreState& state, const state::ApiSession& session,
                                  const tolv::api::v1::PacketAnalysisPolicy* policy) {
  if (policy == nullptr) return;
  const std::optional<state::PacketAnalysisOwner> owner = state::desktop_user_identity(session);
  if (!owner) return;
  auto slot = state.sessions().packet_analysis().lock();
  if (slot.poisoned()) TOLV_WARN("tolv_service::control_plane::api", "packet analysis lock poisoned on policy install");
  if (slot->owner != owner) return;
  if (slot->policy &&
      (policy->revision() < slot->policy->revision || policy->global_revision() < slot->policy->global_revision)) {
    return;
  }
  slot->policy = state::StoredPacketAnalysisPolicy{policy->revision(), policy->global_revision(), policy->enabled()};
  if (slot->recorder) {
    slot->recorder->refresh_packet_captures(*slot, client_instance_id_text(state.client_instance_id()));
  }
  state.sessions().packet_analysis_changed().notify_one();
}

}  // namespace tolv::control_plane
