/*
 * Wraps the store's packet-analysis recorder for callers outside the recorder module. Each entry
 * point takes the recorder's mutex through locked_recorder and runs one recorder operation.
 * Starting, closing and disabling then notify packet_analysis_changed so the storage task wakes,
 * or finds the wake-up pending later. A poisoned mutex only logs a warning with the caller's
 * message, and the guard is used anyway. The identity helpers turn a desktop user, or an API
 * session via its desktop user, into the recorder's owner key; with no user there is no owner.
 */
#include "state/sessions/packet_analysis_registry.hpp"

#include <fmt/format.h>

#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "logging/log.hpp"
#include "rt/notify.hpp"
#include "state/log_target.hpp"

namespace tolv::state {

namespace {

// `message` names what the caller was doing when the lock was found poisoned.
auto locked_recorder(ClientCoreState& state, std::string_view message) {
  auto recorder = state.sessions().packet_analysis().lock();
  // Only a warning, with no early return: the caller goes on with the poisoned guard.
  if (recorder.poisoned()) TOLV_WARN(kTarget, message);
  return recorder;
}

}  // namespace

std::optional<PacketAnalysisOwner> packet_analysis_identity(const std::optional<DesktopUserIdentity>& user) {
  if (!user) return std::nullopt;
  return PacketAnalysisOwner{user->base_url, user->subject};
}

std::optional<PacketAnalysisOwner> packet_analysis_identity(const ApiSession& session) {
  return packet_analysis_identity(desktop_user_identity(session));
}

std::string packet_analysis_producer_id(std::uint64_t client_instance_id) {
  // Zero-padded upper-case hex, for example 0xAB becomes "00000000000000AB".
  return fmt::format("{:016X}", client_instance_id);
}

std::shared_ptr<packet_analysis::CaptureReadyQueue> capture_ready_queue(ClientCoreState& state) {
  return locked_recorder(state, "packet analysis lock poisoned sharing the ready queue")->ready_queue;
}

std::shared_ptr<packet_analysis::PacketCapture> start_session_capture(
    ClientCoreState& state, const std::string& traffic_session_id,
    const std::shared_ptr<packet_analysis::PacketCapture>& flow_capture, std::uint64_t a, std::uint64_t b) {
  std::shared_ptr<packet_analysis::PacketCapture> capture;
  {
    auto recorder = locked_recorder(state, "packet analysis lock poisoned starting a session capture");
    capture = packet_analysis::start_session_capture(*recorder, traffic_session_id, flow_capture, a, b, state.clock());
  }
  state.sessions().packet_analysis_changed().notify_one();
  return capture;
}

void close_packet_analysis(ClientCoreState& state) {
  // The guard is a temporary that lives until the end of this statement, so the mutex is released
  // before the notification below.
  packet_analysis::close_packet_analysis(*locked_recorder(state, "packet analysis lock poisoned closing packet analysis"));
  state.sessions().packet_analysis_changed().notify_one();
}

void disable_packet_analysis(ClientCoreState& state) {
  packet_analysis::disable_packet_analysis(*locked_recorder(state, "packet analysis lock poisoned disabling packet analysis"), state.clock());
  state.sessions().packet_analysis_changed().notify_one();
}

}  // namespace tolv::state
