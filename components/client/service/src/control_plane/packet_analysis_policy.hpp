#pragma once
// Installs the control plane's packet-analysis policy for the owner of the session it
// came with: only for the identity the recorder holds, and only forward in both
// revisions (equal ones are installed again) unless no policy is held.

#include <optional>

#include "state/api_session/api_session.hpp"

namespace tolv::api::v1 {
class PacketAnalysisPolicy;
}  // namespace tolv::api::v1

namespace tolv::state {
class ClientCoreState;
}  // namespace tolv::state

namespace tolv::control_plane {

void apply_packet_analysis_policy(state::ClientCoreState& state, const state::ApiSession& session,
                                  const tolv::api::v1::PacketAnalysisPolicy* policy);

}  // namespace tolv::control_plane
