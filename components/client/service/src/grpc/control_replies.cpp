#include "grpc/control_replies.hpp"

namespace tolv::grpc {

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
  return pb::CLIENT_LIFECYCLE_STATE_UNSPECIFIED;
}

}  // namespace tolv::grpc
