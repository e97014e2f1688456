/*
 * Builds local-API replies from client state: one copies a control snapshot into a control-plane
 * health reply, the other maps the internal lifecycle enum onto the wire enum case by case.
 */
#include "grpc/control_replies.hpp"

#include "state/client_core_state.hpp"
#include "util/text_trim.hpp"

namespace tolv::grpc {

pb::GetControlPlaneHealthResponse control_plane_health(const state::ClientCoreState& state) {
  state::ControlSnapshot snapshot = state.control().snapshot_control();
  pb::GetControlPlaneHealthResponse reply;
  // Any nonzero control_plane_state counts as connected; the label and error are set only when the
  // snapshot holds them, and are moved out because the snapshot is a local copy.
  reply.set_connected(snapshot.control_plane_state != 0);
  if (snapshot.control_plane_detail) reply.set_control_plane_label(std::move(*snapshot.control_plane_detail));
  if (snapshot.error_message) reply.set_error_message(std::move(*snapshot.error_message));
  return reply;
}

pb::ClientLifecycleState client_lifecycle_state(state::ClientLifecycle lifecycle) {
  switch (lifecycle) {
    case state::ClientLifecycle::Idle:
      return pb::CLIENT_LIFECYCLE_STATE_IDLE;
    case state::ClientLifecycle::Configured:
      return pb::CLIENT_LIFECYCLE_STATE_CONFIGURED;
    case state::ClientLifecycle::Running:
      return pb::CLIENT_LIFECYCLE_STATE_RUNNING;
    case state::ClientLifecycle::Preparing:
      return pb::CLIENT_LIFECYCLE_STATE_PREPARING;
    case state::ClientLifecycle::Ready:
      return pb::CLIENT_LIFECYCLE_STATE_READY;
    case state::ClientLifecycle::Intercepting:
      return pb::CLIENT_LIFECYCLE_STATE_INTERCEPTING;
    case state::ClientLifecycle::Stopping:
      return pb::CLIENT_LIFECYCLE_STATE_STOPPING;
    case state::ClientLifecycle::Errored:
      return pb::CLIENT_LIFECYCLE_STATE_ERRORED;
  }
  // Reached only for a lifecycle value outside the listed enumerators, such as one cast from a
  // bare integer; the switch has no default, so compilers can warn when an enumerator is left
  // unmapped.
  return pb::CLIENT_LIFECYCLE_STATE_UNSPECIFIED;
}

}  // namespace tolv::grpc
