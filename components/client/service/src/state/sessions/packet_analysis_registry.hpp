#pragma once

// The packet-analysis recorder of the store, behind its own `packet_analysis`
// mutex: one object for the control plane's slot (owner and stored policy),
// the captures and the current traffic session's capture. Its change
// notification (TrafficSessionStore::packet_analysis_changed) wakes the
// storage task, or stays pending for it.
// Lock order: taken after the desktop-user lock, released before the
// traffic-session registry mutex is taken.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "packet_analysis/packet_analysis_recorder.hpp"
#include "state/api_session/api_session.hpp"

namespace tolv::state {

class ClientCoreState;

using PacketAnalysisRegistry = packet_analysis::PacketAnalysisRecorder;
// The owner of packet analysis: API base URL and access-token subject.
using PacketAnalysisOwner = packet_analysis::PacketAnalysisIdentity;

// None for a session without an access token, or a token without subject.
std::optional<PacketAnalysisOwner> packet_analysis_identity(const ApiSession& session);
std::optional<PacketAnalysisOwner> packet_analysis_identity(const std::optional<DesktopUserIdentity>& user);

// The client instance id as the captures' producer id: 16 upper-case hex digits.
std::string packet_analysis_producer_id(std::uint64_t client_instance_id);

// A shared handle of the recorder's ready queue, taken under the mutex (a
// poisoned mutex is used anyway); the data-plane loop pops from it without it.
std::shared_ptr<packet_analysis::CaptureReadyQueue> capture_ready_queue(ClientCoreState& state);

// A flow joins a new traffic session: the capture now bound to it, or none.
// `a`: the flow's packets since its last session; `b`: those of them before
// its capture was claimed.
std::shared_ptr<packet_analysis::PacketCapture> start_session_capture(
    ClientCoreState& state, const std::string& traffic_session_id,
    const std::shared_ptr<packet_analysis::PacketCapture>& flow_capture, std::uint64_t a, std::uint64_t b);

// The runtime stopped: the current session's capture and every unbound one close.
void close_packet_analysis(ClientCoreState& state);

// Storage cannot run: nothing is created any more and every capture is discarded.
void disable_packet_analysis(ClientCoreState& state);

}  // namespace tolv::state
