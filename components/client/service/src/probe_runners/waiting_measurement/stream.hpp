#pragma once
// One arm's probe stream: the stream that starts a probe every 50 ms and hands
// on what the transport sees, the task that runs it, and the quality windows
// that turn its events into outcomes (a reply, or a timeout 200 ms after the
// start), keep the last 100, and decide when the generation loop is owed a
// report of the current window.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "client/measurement/ewma.hpp"
#include "corvan_client_session_telemetry_v1.pb.h"
#include "probe_runners/waiting_measurement/window_report.hpp"
#include "networking/overlay-protocol/sequence_window.hpp"
#include "networking/probe-runtime/flow.hpp"
#include "networking/probe-runtime/probe_transport.hpp"
#include "probe_runners/destination_probe/leg_result.hpp"
#include "rt/cancellation.hpp"
#include "rt/clock.hpp"
#include "rt/mpsc.hpp"
#include "state/clock.hpp"

namespace tolv::probe_observability {
class ProbeOutcomeCounters;
}

namespace tolv::probe_runners {

class WaitingArmTracker;

enum class WaitingArm : std::uint8_t { Direct = 0, Overlay = 1 };

inline constexpr std::uint32_t kDestinationKindSdr = 1;
inline constexpr std::uint32_t kDestinationKindPendra = 2;
inline constexpr std::uint32_t kDestinationKindGeneric = 3;

inline constexpr std::size_t kWaitingWindowSize = 100;
inline constexpr std::uint32_t kWaitingScoredMinimum = 20;
inline constexpr std::chrono::milliseconds kWaitingProbeTimeout{200};
inline constexpr std::chrono::milliseconds kWaitingProbeInterval{50};
// Probe events between an arm's stream and its task; arm events between the
// arm tasks and their generation loop.
inline constexpr std::size_t kWaitingProbeEventCapacity = 1024;
inline constexpr std::size_t kWaitingArmEventCapacity = 1024;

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

// What the probe stream hands its task: a started probe, or one outcome of
// the transport's step passed on unchanged.
struct WaitingProbeSent {
  std::uint64_t sequence = 0;
  state::MonotonicInstant sent_at;
};
struct WaitingProbeStep {
  probe_runtime::FlowEvent outcome;
};
using WaitingProbeEvent = std::variant<WaitingProbeSent, WaitingProbeStep>;

// Why an arm's probe stream can no longer run.
struct WaitingProbeError {
  enum class Kind : std::uint8_t { ConsumerClosed, StalledAtCapacity, FlowFailed, SequenceExhausted };
  Kind kind = Kind::ConsumerClosed;
  std::uint64_t sequence = 0;  // StalledAtCapacity
  std::string message;         // FlowFailed

  static WaitingProbeError consumer_closed() { return {Kind::ConsumerClosed, 0, {}}; }
  static WaitingProbeError stalled_at_capacity(std::uint64_t sequence) { return {Kind::StalledAtCapacity, sequence, {}}; }
  static WaitingProbeError flow_failed(std::string message) { return {Kind::FlowFailed, 0, std::move(message)}; }
  static WaitingProbeError sequence_exhausted() { return {Kind::SequenceExhausted, 0, {}}; }
  friend bool operator==(const WaitingProbeError&, const WaitingProbeError&) = default;
};
// "waiting probe event consumer closed", "waiting probe flow stalled at
// capacity for sequence N", "waiting probe flow failed: ...", "waiting probe
// sequence exhausted".
std::string display_text(const WaitingProbeError& error);

// What an arm task sends its generation loop. The report is on the heap so the
// channel's items stay small.
struct WaitingArmEvent {
  std::variant<std::unique_ptr<WaitingWindowReport>, WaitingProbeError> payload;
  std::uint64_t route_generation = 0;
  WaitingArm arm = WaitingArm::Direct;
};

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

// ---- the arm's probe stream and its task -----------------------------------

// One arm task in its tracker's count: counted when made (by the spawn),
// uncounted when dropped, however the task ends. Move only.
class WaitingArmTrackerSlot {
 public:
  WaitingArmTrackerSlot() = default;
  explicit WaitingArmTrackerSlot(std::shared_ptr<WaitingArmTracker> tracker);
  WaitingArmTrackerSlot(WaitingArmTrackerSlot&& other) noexcept;
  WaitingArmTrackerSlot& operator=(WaitingArmTrackerSlot&& other) noexcept;
  WaitingArmTrackerSlot(const WaitingArmTrackerSlot&) = delete;
  WaitingArmTrackerSlot& operator=(const WaitingArmTrackerSlot&) = delete;
  ~WaitingArmTrackerSlot();

  // Uncounts now (the count drops by 1, its waiters are woken at 0).
  void release();

 private:
  std::shared_ptr<WaitingArmTracker> tracker_;
};

// Everything an arm task owns from its spawn on.
struct WaitingStreamTaskInputs {
  // The arm's opened flow (50 ms cadence, 200 ms response timeout): node-echo
  // for the direct arm, overlay for the overlay arm.
  std::unique_ptr<probe_runtime::ProbeTransport> flow;
  std::size_t counter_slot = 0;  // waiting_counter_slot(arm)
  std::string game_id;
  // The first tick; both arms of a generation get the same one.
  state::MonotonicInstant start;
  WaitingArmTrackerSlot arm_tracker;
  std::shared_ptr<probe_observability::ProbeOutcomeCounters> counters;
  rt::mpsc::Sender<WaitingArmEvent> arm_sender;
  rt::CancellationToken cancel;  // the arm's token
  std::uint64_t route_generation = 0;
  std::uint32_t destination_kind = 0;  // of the generation's plan
  WaitingArm arm = WaitingArm::Direct;
  // Ticks, deadlines and report times: the state store's clock (none: the
  // system clocks).
  std::shared_ptr<const rt::Clock> clock;
};

// Lets the stream work only while its task waits for it (opaque).
struct WaitingStreamGate;

// Starts one probe per 50 ms tick from `start` (missed ticks skipped), numbered
// 1, 2, 3, ... without gaps, and delivers every start and transport outcome
// into `events`, waiting for room. Success only on cancellation. Releases the
// flow and the sender (closing the channel) when it returns. With a gate it
// starts and delivers nothing while the gate is shut.
boost::asio::awaitable<std::expected<void, WaitingProbeError>> run_waiting_probe_stream(
    std::unique_ptr<probe_runtime::ProbeTransport> flow, state::MonotonicInstant start,
    rt::mpsc::Sender<WaitingProbeEvent> events, rt::CancellationToken token, std::shared_ptr<const rt::Clock> clock,
    std::shared_ptr<WaitingStreamGate> gate = nullptr);

// The arm task: runs the probe stream, feeds the windows, and sends the loop a
// report whenever one is due and one error when the stream can no longer run.
// Ends silently on cancellation. Releases the tracker slot last.
boost::asio::awaitable<void> run_waiting_stream_task(WaitingStreamTaskInputs inputs);

namespace detail {
// The task body over any stream in place of the one over `inputs.flow`
// (tests give it streams that end or fail on cue).
using WaitingStreamRunner = std::move_only_function<boost::asio::awaitable<std::expected<void, WaitingProbeError>>(
    rt::mpsc::Sender<WaitingProbeEvent>, rt::CancellationToken, std::shared_ptr<WaitingStreamGate>)>;
boost::asio::awaitable<void> run_waiting_stream_task_over(WaitingStreamTaskInputs inputs, WaitingStreamRunner runner);
}  // namespace detail

}  // namespace tolv::probe_runners
