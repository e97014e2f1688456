/*
 * Copies the registry's waiting-recorder queue handle while holding the registry lock, and returns
 * it to the caller.
 */
#include "state/packet_analysis_registry.hpp"

#include "state/client_core_state.hpp"

namespace tolv::state {

std::shared_ptr<WaitingRecorderQueue> share_waiting_recorders(ClientCoreState& state) {
  auto registry = state.sessions().packet_analysis().lock();
  return registry->waiting_recorders;
}

}  // namespace tolv::state
