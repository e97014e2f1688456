#include "state/sessions/packet_analysis_registry.hpp"

#include <algorithm>

#include "packet_analysis/packet_analysis_recorder.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"

namespace tolv::state {

std::shared_ptr<WaitingRecorderQueue> share_waiting_recorders(ClientCoreState& state) {
  auto registry = state.sessions().packet_analysis().lock();
  return registry->waiting_recorders;
}

std::shared_ptr<packet_analysis::PacketAnalysisRecorder> begin_traffic_session_metrics(
    ClientCoreState& state, std::string traffic_session_id, std::uint64_t packets_since_last_close,
    const std::shared_ptr<packet_analysis::PacketAnalysisRecorder>& previous,
    std::uint64_t packets_before_first_seen) {
  using packet_analysis::PacketAnalysisRecorder;
  if (previous) previous->closed.store(1, std::memory_order_release);
  // A session's handle records into a queue of its own from the start; the
  // start-up history it is built with is never written.
  auto handle = PacketAnalysisRecorder::create(state.clock().now(), std::make_shared<packet_analysis::StartupHistory>(2));
  handle->switch_to_own_queue();
  {
    auto registry = state.sessions().packet_analysis().lock();
    auto& handles = registry->session_handles;
    std::erase_if(handles, [](const SessionHandleRecord& r) { return r.handle->closed.load() != 0; });
    if (handles.size() >= kMaxSessionHandles) handles.erase(handles.begin());
    handles.push_back(SessionHandleRecord{std::move(traffic_session_id), handle, packets_since_last_close,
                                          packets_before_first_seen});
  }
  state.sessions().wake_session_handle_waiters();
  return handle;
}

}  // namespace tolv::state
