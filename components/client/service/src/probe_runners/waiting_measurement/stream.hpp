#pragma once
// One arm's probe stream: the quality windows that turn its probe events into
// outcomes (a reply, or a timeout 200 ms after the start), keep the last 100,
// and decide when the generation loop is owed a report of the current window.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "client/measurement/ewma.hpp"
#include "corvan_client_session_telemetry_v1.pb.h"
#include "probe_runners/waiting_measurement/window_report.hpp"
#include "networking/overlay-protocol/sequence_window.hpp"
#include "probe_runners/destination_probe/leg_result.hpp"
#include "state/clock.hpp"

namespace tolv::probe_observability {
class ProbeOutcomeCounters;
}

namespace tolv::probe_runners {

enum class WaitingArm : std::uint8_t { Direct = 0, Overlay = 1 };

inline constexpr std::uint32_t kDestinationKindSdr = 1;
inline constexpr std::uint32_t kDestinationKindPendra = 2;
inline constexpr std::uint32_t kDestinationKindGeneric = 3;

inline constexpr std::size_t kWaitingWindowSize = 100;
inline constexpr std::uint32_t kWaitingScoredMinimum = 20;
inline constexpr std::chrono::milliseconds kWaitingProbeTimeout{200};

// The terminal leg's round trip an overlay reply may carry, and how long it holds.
struct WaitingTerminalEstimate {
  std::uint16_t rtt_tenths_ms = 0;
  state::MonotonicInstant valid_until;
};

struct WaitingOutcomeRecord {
  std::optional<double> rtt_ms;              // a matched reply
  std::optional<double> timed_out_after_ms;  // a timeout: from the start to the expiry
  std::uint64_t sequence = 0;
  bool received = false;
};

struct PendingWaitingProbe {
  state::MonotonicInstant sent_at;
  state::MonotonicInstant deadline;
};

// What the stream task hands the windows.
struct WaitingProbeSent {
  std::uint64_t sequence = 0;
  state::MonotonicInstant sent_at;
};
struct WaitingProbeReply {
  std::uint64_t sequence = 0;
  std::chrono::nanoseconds rtt{0};
  std::optional<WaitingTerminalEstimate> terminal;
};
struct WaitingSendReport {
  std::uint64_t sequence = 0;
  std::uint8_t flag = 0;
  std::uint8_t kind = 0;  // 0 marks the sample weird, 2 is a failed send
};
struct WaitingOtherOutcome {};
using WaitingProbeEvent = std::variant<WaitingProbeSent, WaitingProbeReply, WaitingSendReport, WaitingOtherOutcome>;

struct WaitingLatestReply {
  std::uint64_t sequence = 0;
  std::optional<WaitingTerminalEstimate> terminal;
};

// Owned by one arm stream task. Sample-window entries: value = sequence,
// first flag = received, second flag = weird.
struct WaitingQualityWindows {
  overlay_protocol::SequenceWindow sequence_window;
  measurement::Ewma rtt;
  std::array<std::optional<WaitingOutcomeRecord>, kWaitingWindowSize> outcomes;
  std::size_t next_outcome = 0;
  std::size_t counter_slot = 0;
  std::optional<WaitingLatestReply> latest_reply;
  WaitingSampleWindow samples;
  std::shared_ptr<probe_observability::ProbeOutcomeCounters> counters;
  std::map<std::uint64_t, PendingWaitingProbe> pending;
  std::uint32_t since_last_report = 0;
  bool reported = false;
  bool rtt_at_report = false;
  bool jitter_at_report = false;
};

// Counter slot 6 for the direct arm, 5 for the overlay arm.
std::size_t waiting_counter_slot(WaitingArm arm);

WaitingQualityWindows new_waiting_quality_windows(std::shared_ptr<probe_observability::ProbeOutcomeCounters> counters,
                                                  std::size_t counter_slot);
std::optional<state::MonotonicInstant> first_pending_deadline(const WaitingQualityWindows& windows);
// `now_unix_ms` stamps the sequence window.
void apply_waiting_probe_event(WaitingQualityWindows& windows, const WaitingProbeEvent& event,
                               std::uint64_t now_unix_ms);
void expire_waiting_probes(WaitingQualityWindows& windows, state::MonotonicInstant now);
bool waiting_report_due(const WaitingQualityWindows& windows);
// Closes the current window into a report (scored or counts-only by
// destination kind and arm) and marks it reported.
WaitingWindowReport build_waiting_window_report(WaitingQualityWindows& windows, std::uint64_t now_unix_ms,
                                                std::string_view game_id, WaitingArm arm,
                                                std::uint32_t destination_kind, state::MonotonicInstant now);

}  // namespace tolv::probe_runners
