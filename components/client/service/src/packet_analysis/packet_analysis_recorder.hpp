#pragma once

// The process-wide packet-analysis state: every live capture, the 256 unbound
// captures ready for new flows, the spare observation queues, the signed-in
// identity, the accepted policy and the current traffic session with its
// capture. It has no lock of its own: the state store keeps it behind the
// packet-analysis mutex and wakes the storage task when an operation answers
// that it should. Only the ready queue and the start-up history are shared
// with the data path, lock-free.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packet_analysis/packet_capture.hpp"
#include "rt/clock.hpp"

namespace tolv::packet_analysis {

// PacketAnalysisRecorder::mode
inline constexpr std::uint8_t kModeDisabled = 0;
inline constexpr std::uint8_t kModeEnabled = 1;
// No policy accepted since start-up or since the identity last changed.
inline constexpr std::uint8_t kModeNoPolicy = 2;

// Spare queues and queue-owning captures kept at least.
inline constexpr std::size_t kMinObservationQueues = 4;

struct PacketAnalysisPolicySnapshot {
  std::uint64_t revision = 0;
  std::uint64_t global_revision = 0;
  std::uint8_t mode = kModeNoPolicy;
  friend bool operator==(const PacketAnalysisPolicySnapshot&, const PacketAnalysisPolicySnapshot&) = default;
};

struct PacketAnalysisPolicyUpdate {
  std::uint64_t revision = 0;
  std::uint64_t global_revision = 0;
  bool enabled = false;
};

struct CurrentSessionCapture {
  std::string traffic_session_id{};
  std::optional<PacketAnalysisIdentity> identity{};  // at the session's start
  PacketAnalysisPolicySnapshot policy{};             // at the session's start
  std::shared_ptr<PacketCapture> capture{};
};

struct PacketAnalysisRecorder {
  // Client instance id as 16 upper-case hex digits: the captures' producer id.
  std::string producer_id;
  std::vector<std::shared_ptr<PacketCapture>> captures;
  std::vector<std::unique_ptr<ObservationQueue>> spare_queues;
  std::optional<PacketAnalysisIdentity> identity;
  std::optional<CurrentSessionCapture> current_session;
  std::uint64_t policy_revision = 0;
  std::uint64_t global_revision = 0;
  std::uint8_t mode = kModeNoPolicy;
  std::shared_ptr<CaptureReadyQueue> ready_queue = std::make_shared<CaptureReadyQueue>(kReadyQueueCapacity);
  std::shared_ptr<StartupHistory> startup_history;
  bool closed = false;

  // Open, of the recorder's identity and policy revision, with the mode enabled.
  bool matches(const PacketCapture& capture) const;
};

// Each operation below runs with the recorder locked; a true answer (or, for
// start_session_capture, every call) means: wake the storage task.

// Discards unbound captures that no longer match, refills the ready queue, and
// keeps 256 unbound captures and at least 4 queues while recording is on.
void reconcile_captures(PacketAnalysisRecorder& recorder, const rt::Clock& clock);

bool apply_packet_analysis_policy(PacketAnalysisRecorder& recorder, const std::optional<PacketAnalysisIdentity>& from,
                                  const std::optional<PacketAnalysisPolicyUpdate>& policy, const rt::Clock& clock);

bool set_desktop_user(PacketAnalysisRecorder& recorder, const std::optional<PacketAnalysisIdentity>& identity,
                      const rt::Clock& clock);

// The capture now bound to the session, or none. `a` and `b` come from the
// flow's packet counters: its packets since the last session, and those before
// its capture was claimed.
std::shared_ptr<PacketCapture> start_session_capture(PacketAnalysisRecorder& recorder, const std::string& session_id,
                                                     const std::shared_ptr<PacketCapture>& flow_capture,
                                                     std::uint64_t a, std::uint64_t b, const rt::Clock& clock);

void end_session_capture(PacketAnalysisRecorder& recorder, std::string_view session_id);

// The live-session answer for a session: confirms (state 1) or refuses (state 2)
// its capture, once.
void confirm_session_capture(PacketAnalysisRecorder& recorder, const std::optional<PacketAnalysisIdentity>& from,
                             std::string_view session_id, std::uint64_t revision, std::optional<bool> enabled);

std::optional<PacketAnalysisPolicySnapshot> session_packet_analysis(const PacketAnalysisRecorder& recorder,
                                                                    std::string_view session_id);

void close_packet_analysis(PacketAnalysisRecorder& recorder);

void disable_packet_analysis(PacketAnalysisRecorder& recorder, const rt::Clock& clock);

}  // namespace tolv::packet_analysis
