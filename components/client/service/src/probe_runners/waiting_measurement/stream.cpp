/*
 * Runs one waiting-measurement probe arm as two coroutines. The stream coroutine sends a probe on
 * each tick of a fixed grid and forwards transport results over a bounded channel. The task
 * coroutine folds those events into a WaitingQualityWindows and sends window reports to the arm's
 * consumer when waiting_report_due allows. Sent events open pending entries with a deadline;
 * replies close them and feed the RTT EWMA, the outcome ring and the sample window, while the
 * task's expiry pass turns overdue entries into timeouts. The two coroutines share a gate that
 * pauses probing while the task is blocked on its consumer, a child cancellation token that stops
 * the stream, and a ready flag raised when the stream returns.
 */
#include "probe_runners/waiting_measurement/stream.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "logging/log.hpp"
#include "networking/connection-quality/profile.hpp"
#include "networking/connection-quality/score.hpp"
#include "probe_observability/probe_outcome_counters.hpp"
#include "probe_runners/waiting_measurement/generation.hpp"
#include "rt/notify.hpp"
#include "rt/ready_flag.hpp"
#include "rt/select.hpp"
#include "session_cqs/probe_cqs.hpp"

namespace tolv::probe_runners {

namespace {

constexpr std::string_view kStreamTarget = "tolv_service::probe_runners::waiting_measurement::stream";
// Converts a sequence distance into time: two sequences apart are treated as 2 × kTickMs apart in
// every delivery-gap feature below.
constexpr double kTickMs = connection_quality::kQualityTickIntervalMs;

// Sticks at the maximum instead of wrapping to 0, so a counter or run length is never reset by
// overflow.
std::uint32_t saturating_add(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }

// Splits off whole seconds so the double keeps nanosecond detail for long durations; 1,500,000,000
// ns gives 1 s plus 0.5e9 ns, that is 1500.0 ms.
double millis(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = d - secs;
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

// The counter slot stored by new_waiting_quality_windows is reused as the ProbeSurface value for
// every counter update.
probe_observability::ProbeSurface surface(const WaitingQualityWindows& w) {
  return static_cast<probe_observability::ProbeSurface>(w.counter_slot);
}

// Fixed-size ring: next_outcome wraps modulo kWaitingWindowSize, so once full each record
// overwrites the oldest and the ring is in arrival order, not sequence order.
void record_outcome(WaitingQualityWindows& w, WaitingOutcomeRecord record) {
  w.outcomes[w.next_outcome] = record;
  w.next_outcome = (w.next_outcome + 1) % kWaitingWindowSize;
}

// Sets the second flag, which reports count as weird, on the first filled sample with this
// sequence; a sequence no longer in the sample window is ignored.
void mark_weird(WaitingQualityWindows& w, std::uint64_t sequence) {
  for (std::size_t i = 0; i < w.samples.filled; ++i) {
    if (w.samples.entries[i].value == sequence) {
      w.samples.entries[i].second_flag = true;
      return;
    }
  }
}

// A duplicate is dropped outright, while a too-old sequence, or one whose pending entry has
// already expired, only marks its sample weird; just the remaining case feeds the EWMA, the
// outcome ring, the counters and the sample window.
void apply_reply(WaitingQualityWindows& w, std::uint64_t sequence, const probe_runtime::FlowReply& reply,
                 std::uint64_t now_unix_ms) {
  const overlay_protocol::SequenceCheck check =
      overlay_protocol::sequence_window_check_detailed(w.sequence_window, sequence, now_unix_ms);
  if (check.verdict == overlay_protocol::SequenceVerdict::Duplicate) return;
  if (check.verdict == overlay_protocol::SequenceVerdict::TooOld) {
    mark_weird(w, sequence);
    return;
  }
  if (w.pending.erase(sequence) == 0) {
    mark_weird(w, sequence);  // it had already timed out
    return;
  }
  const double rtt_ms = millis(reply.rtt.to_chrono());
  w.rtt.fold(rtt_ms);
  record_outcome(w, {.rtt_ms = rtt_ms, .timed_out_after_ms = std::nullopt, .sequence = sequence, .received = true});
  // latest_reply only moves forward in sequence, so a reply for an older probe cannot replace
  // newer terminal data; a newer reply without terminal data clears the earlier estimate.
  if (!w.latest_reply || sequence >= w.latest_reply->sequence) {
    std::optional<WaitingTerminalEstimate> terminal;
    if (reply.terminal) terminal = WaitingTerminalEstimate{reply.terminal->value, reply.terminal->at};
    w.latest_reply = WaitingLatestReply{sequence, terminal};
  }
  if (w.counters) w.counters->add_replies(surface(w), 1);
  // The reordered flag from the sequence check travels into the sample window with the received
  // sample.
  sample_window_push(w.samples, sequence, true, check.reordered);
  // since_last_report counts samples since the last report and is what waiting_report_due tests.
  w.since_last_report = saturating_add(w.since_last_report);
}

// A send report: kind 0 (a late reply) marks the sample, kind 2 is a failed
// send. The transport's reports carry no flag, so a failed send always counts.
void apply_send_report(WaitingQualityWindows& w, std::uint64_t sequence, const probe_runtime::FlowReport& report) {
  const auto kind = static_cast<std::uint8_t>(report.subkind);
  if (kind == 0) {
    mark_weird(w, sequence);
  } else if (kind == 2 && w.counters) {
    w.counters->add_send_failures(surface(w), 1);
  }
}

// Nearest rank: ceiling(n x p / 100), 1-based; none without samples.
std::optional<double> percentile(const std::vector<double>& sorted, std::uint32_t p) {
  const std::size_t n = sorted.size();
  // Integer ceiling: n = 20 and p = 95 give (1900 + 99) / 100 = 19, the 19th smallest; n = 0 gives
  // rank 0 and so no value.
  const std::size_t rank = (n * p + 99) / 100;
  if (rank == 0) return std::nullopt;
  return sorted[rank - 1];
}

// The features of a window of at least 20 samples, and its score.
void score_waiting_window(const WaitingQualityWindows& w, std::string_view game_id, double offset,
                          WaitingWindowReport& report) {
  // report.samples is set by the caller before this runs; a short window or a game id without a
  // quality profile leaves both features and score unset.
  if (report.samples < kWaitingScoredMinimum) return;
  if (!connection_quality::quality_profile_for_process(game_id).profile) return;

  // Outcomes are collected from the ring and sorted by sequence, because timeouts are recorded on
  // expiry and can land after replies for later sequences.
  std::vector<WaitingOutcomeRecord> records;
  for (const auto& slot : w.outcomes) {
    if (slot) records.push_back(*slot);
  }
  std::sort(records.begin(), records.end(),
            [](const WaitingOutcomeRecord& a, const WaitingOutcomeRecord& b) { return a.sequence < b.sequence; });
  std::vector<double> rtts;
  for (const auto& r : records) {
    if (r.rtt_ms) rtts.push_back(*r.rtt_ms);
  }
  // strong_order gives a total order over doubles, NaN included, so the sort stays well defined
  // for any RTT value.
  std::sort(rtts.begin(), rtts.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });

  ::corvan::client::session_telemetry::v1::ProbeCqsInputs features;
  // The offset is added to each percentile: a p50 of 40 ms with a 12.5 ms offset becomes 52.5 ms.
  if (auto v = percentile(rtts, 50)) features.set_rtt_p50_ms(*v + offset);
  if (auto v = percentile(rtts, 95)) features.set_rtt_p95_ms(*v + offset);
  if (auto v = percentile(rtts, 99)) features.set_rtt_p99_ms(*v + offset);
  // Loss is the share of outcomes without an RTT: 20 records with 17 RTTs give 0.15.
  features.set_logical_round_trip_loss_fraction(
      records.empty() ? 0.0
                      : static_cast<double>(records.size() - rtts.size()) / static_cast<double>(records.size()));

  // Longest run of timeouts with consecutive sequences: a received outcome resets the run to 0 and
  // a sequence break restarts it at 1. Lost sequences 5, 6, 7 and then 9 give runs 1, 2, 3, 1, so
  // the longest is 3.
  std::uint32_t run = 0;
  std::uint32_t longest = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].received) {
      run = 0;
    } else if (i > 0 && records[i].sequence == records[i - 1].sequence + 1) {
      run = saturating_add(run);
    } else {
      run = 1;
    }
    longest = std::max(longest, run);
  }
  features.set_max_consecutive_missing_probes(longest);

  // Each contiguous sequence block is handled on its own: a reply's arrival is its tick offset
  // from the block start plus its RTT, arrivals are sorted, and the largest rise between
  // neighbours is the block's gap. Sequences 10 and 11 both with RTT 30 give arrivals 30 and
  // kTickMs + 30, so a gap of kTickMs. Blocks with fewer than two replies add nothing.
  std::optional<double> max_gap;
  for (std::size_t start = 0; start < records.size();) {
    std::size_t end = start + 1;
    while (end < records.size() && records[end].sequence == records[end - 1].sequence + 1) ++end;
    std::vector<double> arrivals;
    for (std::size_t i = start; i < end; ++i) {
      if (records[i].rtt_ms) {
        arrivals.push_back(static_cast<double>(records[i].sequence - records[start].sequence) * kTickMs +
                           *records[i].rtt_ms);
      }
    }
    if (arrivals.size() >= 2) {
      std::sort(arrivals.begin(), arrivals.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
      double gap = 0.0;
      for (std::size_t i = 1; i < arrivals.size(); ++i) gap = std::max(gap, std::max(0.0, arrivals[i] - arrivals[i - 1]));
      max_gap = max_gap ? std::max(*max_gap, gap) : gap;
    }
    start = end;
  }
  if (max_gap) features.set_max_completed_delivery_gap_ms(*max_gap);

  // The ongoing gap is 0 when the newest outcome was received. When it timed out, the loop walks
  // back over consecutive sequences to the nearest reply. If z timed out 1000 ms after sending,
  // three ticks after a reply r with RTT 40, the gap is 1000 + 3 × kTickMs − 40. A sequence break
  // before any reply leaves it unset.
  if (!records.empty()) {
    const WaitingOutcomeRecord& z = records.back();
    if (z.received) {
      features.set_ongoing_delivery_gap_ms(0.0);
    } else if (z.timed_out_after_ms && records.size() > 1) {
      for (std::size_t i = records.size() - 1; i > 0; --i) {
        if (records[i - 1].sequence + 1 != records[i].sequence) break;
        const WaitingOutcomeRecord& r = records[i - 1];
        if (r.received && r.rtt_ms) {
          features.set_ongoing_delivery_gap_ms(std::max(
              0.0, *z.timed_out_after_ms + static_cast<double>(z.sequence - r.sequence) * kTickMs - *r.rtt_ms));
          break;
        }
      }
    }
  }
  features.set_reference_interval_ms(kTickMs);

  // Features are stored in the report even when scoring fails; only the score is then missing, and
  // a warning is logged.
  auto scored = session_cqs::score_probe_features(game_id, session_cqs::quality_features_of(features));
  report.features = features;
  if (!scored) {
    std::string text;
    connection_quality::fmt_quality_error(scored.error(), text);
    TOLV_WARN(kStreamTarget, "waiting measurement cqs scoring failed", {{"error", text}, {"game_id", game_id}});
    return;
  }
  report.score = std::move(*scored);
}

}  // namespace

// Arm value k maps to counter slot 6 − k, so arm 0 takes slot 6.
std::size_t waiting_counter_slot(WaitingArm arm) { return 6 - static_cast<std::size_t>(arm); }

WaitingQualityWindows new_waiting_quality_windows(std::shared_ptr<probe_observability::ProbeOutcomeCounters> counters,
                                                  std::size_t counter_slot) {
  WaitingQualityWindows w;
  w.rtt = measurement::ewma_new(7, 3, 10);
  w.counter_slot = counter_slot;
  w.counters = std::move(counters);
  return w;
}

// pending is keyed by sequence, so this is the deadline of the lowest outstanding sequence, the
// same entry the expiry pass checks first.
std::optional<state::MonotonicInstant> first_pending_deadline(const WaitingQualityWindows& windows) {
  if (windows.pending.empty()) return std::nullopt;
  return windows.pending.begin()->second.deadline;
}

void apply_waiting_probe_event(WaitingQualityWindows& w, const WaitingProbeEvent& event, std::uint64_t now_unix_ms) {
  if (const auto* sent = std::get_if<WaitingProbeSent>(&event)) {
    // insert_or_assign: a repeated Sent for the same sequence restarts its deadline instead of
    // adding a second entry.
    w.pending.insert_or_assign(sent->sequence, PendingWaitingProbe{sent->sent_at, sent->sent_at + kWaitingProbeTimeout});
    return;
  }
  // Timeouts come only from the expiry pass: the transport's own verdicts and
  // completions change nothing here.
  const probe_runtime::FlowEvent& outcome = std::get<WaitingProbeStep>(event).outcome;
  if (const auto* reply = std::get_if<probe_runtime::FlowReply>(&outcome.kind)) {
    apply_reply(w, outcome.sequence, *reply, now_unix_ms);
  } else if (const auto* report = std::get_if<probe_runtime::FlowReport>(&outcome.kind)) {
    apply_send_report(w, outcome.sequence, *report);
  }
}

// Works from the lowest sequence upward and stops at the first entry not yet due. Later entries
// wait for a later pass even if their own deadline has passed. Each expiry records the time since
// sending, counts a timeout and pushes an unreceived sample.
void expire_waiting_probes(WaitingQualityWindows& w, state::MonotonicInstant now) {
  while (!w.pending.empty()) {
    const auto first = w.pending.begin();
    if (first->second.deadline > now) return;
    const std::uint64_t sequence = first->first;
    const double after = millis(now - first->second.sent_at);
    w.pending.erase(first);
    record_outcome(w, {.rtt_ms = std::nullopt, .timed_out_after_ms = after, .sequence = sequence, .received = false});
    if (w.counters) w.counters->add_timeouts(surface(w), 1);
    sample_window_push(w.samples, sequence, false, false);
    w.since_last_report = saturating_add(w.since_last_report);
  }
}

// Needs at least one new sample, and then either no report sent yet, the EWMA or jitter having a
// value for the first time, or kWaitingScoredMinimum new samples.
bool waiting_report_due(const WaitingQualityWindows& w) {
  if (w.since_last_report == 0) return false;
  return !w.reported || (w.rtt.value && !w.rtt_at_report) || w.since_last_report >= kWaitingScoredMinimum ||
         (w.rtt.jitter && !w.jitter_at_report);
}

WaitingWindowReport build_waiting_window_report(WaitingQualityWindows& w, std::uint64_t now_unix_ms,
                                                std::string_view game_id, WaitingArm arm,
                                                std::uint32_t destination_kind, state::MonotonicInstant now) {
  // The offset decides whether the window is scored. It is 0 for the two named destination kinds.
  // Other nonzero kinds get one only on the overlay arm, and only while the latest terminal
  // estimate is still valid; its tenths become milliseconds, so 125 gives 12.5. Otherwise no
  // offset is set and no score is computed.
  std::optional<double> offset;
  if (destination_kind == kDestinationKindPendra || destination_kind == kDestinationKindGeneric) {
    offset = 0.0;
  } else if (destination_kind != 0 && arm == WaitingArm::Overlay && w.latest_reply && w.latest_reply->terminal &&
             w.latest_reply->terminal->valid_until > now) {
    offset = static_cast<double>(w.latest_reply->terminal->rtt_tenths_ms) / 10.0;
  }

  WaitingWindowReport report;
  std::uint32_t received = 0;
  std::uint32_t weird = 0;
  // received and weird are counted over the whole sample window, not just since the last report;
  // the flags come from sample_window_push and mark_weird.
  for (std::size_t i = 0; i < w.samples.filled; ++i) {
    if (w.samples.entries[i].first_flag) received = saturating_add(received);
    if (w.samples.entries[i].second_flag) weird = saturating_add(weird);
  }
  report.samples = static_cast<std::uint32_t>(w.samples.filled);
  report.received = received;
  report.weird = weird;
  // 20 samples with 17 received give lost 3, loss_pct 15.0; the guard keeps lost at 0 rather than
  // wrapping.
  report.lost = report.samples > received ? report.samples - received : 0;
  if (report.samples > 0) {
    report.loss_pct = static_cast<double>(report.lost) / report.samples * 100.0;
    report.weird_pct = static_cast<double>(weird) / report.samples * 100.0;
  }
  report.rtt_ewma_ms = w.rtt.value;
  report.jitter_ewma_ms = w.rtt.jitter;
  report.sampled_at_unix_ms = now_unix_ms;
  if (offset) score_waiting_window(w, game_id, *offset, report);

  // These are reset after building so the next waiting_report_due compares against what this
  // report carried.
  w.since_last_report = 0;
  w.reported = true;
  w.rtt_at_report = w.rtt.value.has_value();
  w.jitter_at_report = w.rtt.jitter.has_value();
  return report;
}

// ---- the probe stream and its task ---------------------------------------------

std::string display_text(const WaitingProbeError& error) {
  switch (error.kind) {
    case WaitingProbeError::Kind::ConsumerClosed: return "waiting probe event consumer closed";
    case WaitingProbeError::Kind::StalledAtCapacity:
      return fmt::format("waiting probe flow stalled at capacity for sequence {}", error.sequence);
    case WaitingProbeError::Kind::FlowFailed: return "waiting probe flow failed: " + error.message;
    case WaitingProbeError::Kind::SequenceExhausted: return "waiting probe sequence exhausted";
  }
  // Reached only for a kind value outside the listed cases.
  return {};
}

// Pairs arm_started here with one arm_ended from release; a null tracker, or a moved-from slot,
// ends nothing.
WaitingArmTrackerSlot::WaitingArmTrackerSlot(std::shared_ptr<WaitingArmTracker> tracker) : tracker_(std::move(tracker)) {
  if (tracker_) tracker_->arm_started();
}

WaitingArmTrackerSlot::WaitingArmTrackerSlot(WaitingArmTrackerSlot&& other) noexcept
    : tracker_(std::exchange(other.tracker_, nullptr)) {}

// Assigning over a slot that holds a tracker ends that arm first.
WaitingArmTrackerSlot& WaitingArmTrackerSlot::operator=(WaitingArmTrackerSlot&& other) noexcept {
  if (this != &other) {
    release();
    tracker_ = std::exchange(other.tracker_, nullptr);
  }
  return *this;
}

WaitingArmTrackerSlot::~WaitingArmTrackerSlot() { release(); }

void WaitingArmTrackerSlot::release() {
  if (auto tracker = std::exchange(tracker_, nullptr)) tracker->arm_ended();
}

// Shut while the task is busy elsewhere (sending to its loop), so the stream
// starts nothing then, as if it were only polled by the task's wait.
struct WaitingStreamGate {
  // Written with release by shut and reopen and read with acquire by gate_open.
  std::atomic<bool> open{true};
  rt::Notify opened;

  void shut() { open.store(false, std::memory_order_release); }
  void reopen() {
    open.store(true, std::memory_order_release);
    // The notification wakes a waiting gate_open, whose loop checks open again before going on.
    opened.notify_one();
  }
};

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using StreamResult = std::expected<void, WaitingProbeError>;

// Sends probes on a fixed tick grid and turns transport steps into events. run alternates wait
// with either handle_step or send_due, and stepped_ carries a finished transport step from the
// race in wait to handle_step.
class WaitingProbeStream {
 public:
  WaitingProbeStream(std::unique_ptr<probe_runtime::ProbeTransport> flow, state::MonotonicInstant start,
                     rt::mpsc::Sender<WaitingProbeEvent> events, rt::CancellationToken token,
                     std::shared_ptr<const rt::Clock> clock, std::shared_ptr<WaitingStreamGate> gate)
      : flow_(std::move(flow)),
        events_(std::move(events)),
        token_(std::move(token)),
        clock_(std::move(clock)),
        gate_(std::move(gate)),
        next_tick_(start) {}

  asio::awaitable<StreamResult> run() {
    for (;;) {
      if (token_.is_cancelled()) co_return StreamResult{};
      auto woke = wait(true);
      const Wake wake = co_await std::move(woke);
      if (wake == Wake::Cancelled) co_return StreamResult{};
      if (wake == Wake::Step) {
        auto handled = handle_step();
        std::optional<StreamResult> end = co_await std::move(handled);
        if (end) co_return std::move(*end);
        continue;
      }
      // A Tick wake sends this tick's probe; an ending result from it ends run.
      auto sent = send_due();
      std::optional<StreamResult> end = co_await std::move(sent);
      if (end) co_return std::move(*end);
    }
  }

 private:
  enum class Wake { Cancelled, Tick, Step };

  // Nothing in flight and no transport result waiting to be handled.
  bool idle() const { return !stepped_ && flow_->probe_transport_idle(); }

  // The tick is taken; the next is the first grid point after now, so late
  // ticks are skipped rather than made up in a burst.
  void take_tick(state::MonotonicInstant now) {
    next_tick_ += kWaitingProbeInterval;
    // With interval I, next_tick_ = 0 and now = 3.5I: the first step gives I, which is not after
    // now, so ((2.5I) / I + 1) × I = 3I is added, giving 4I.
    if (next_tick_ <= now) next_tick_ += ((now - next_tick_) / kWaitingProbeInterval + 1) * kWaitingProbeInterval;
  }

  // The transport step keeps its result here whoever wins the race around
  // it; an interrupted step loses nothing (the transport promises that).
  asio::awaitable<void> step_transport() {
    auto op = flow_->drive_probe_transport_streaming();
    stepped_ = co_await std::move(op);
  }

  // Cancellation, then the tick (when `tick`), then a transport step (when
  // something is in flight), in that order on every pass.
  asio::awaitable<Wake> wait(bool tick) {
    for (;;) {
      if (token_.is_cancelled()) co_return Wake::Cancelled;
      const state::MonotonicInstant now = clock_->now();
      // A due tick wins over a stored step; the step stays in stepped_ and is taken on a later
      // pass or inside send_due.
      if (tick && now >= next_tick_) {
        take_tick(now);
        co_return Wake::Tick;
      }
      if (stepped_) co_return Wake::Step;
      auto cancelled = token_.cancelled();
      // When idle only cancellation or the next tick can wake it, so no transport step is started.
      if (idle()) {
        auto sleep = clock_->sleep_until(next_tick_);
        auto op = std::move(cancelled) || std::move(sleep);
        co_await std::move(op);
      } else if (tick) {
        auto sleep = clock_->sleep_until(next_tick_);
        auto step = step_transport();
        auto op = std::move(cancelled) || std::move(sleep) || std::move(step);
        co_await std::move(op);
      } else {
        auto step = step_transport();
        auto op = std::move(cancelled) || std::move(step);
        co_await std::move(op);
      }
    }
  }

  // The probe of this tick, retried under the same sequence until the flow
  // has room for it. A result ends the stream.
  asio::awaitable<std::optional<StreamResult>> send_due() {
    for (;;) {
      // Sequence 0 is never sent; numbering starts at 1.
      if (next_sequence_ == 0) co_return std::unexpected(WaitingProbeError::sequence_exhausted());
      auto opened = gate_open();
      // The gate is checked before every start, so no probe starts while the task is blocked
      // sending to its consumer.
      if (!co_await std::move(opened)) co_return StreamResult{};
      auto cancelled = token_.cancelled();
      auto start = flow_->start_probe_fanout(next_sequence_);
      auto op = std::move(cancelled) || std::move(start);
      auto raced = co_await std::move(op);
      // Index 0 of the race result is the cancellation branch.
      if (raced.index() == 0) co_return StreamResult{};
      probe_runtime::ProbeStart started = std::get<1>(std::move(raced));
      if (!started) co_return std::unexpected(WaitingProbeError::flow_failed(probe_runtime::display_text(started.error())));
      // A success with no value means the flow has no room: one transport step is awaited and
      // forwarded, then the same sequence is tried again.
      if (!*started) {
        // Nothing in flight can ever free a slot.
        if (idle()) co_return std::unexpected(WaitingProbeError::stalled_at_capacity(next_sequence_));
        auto woke = wait(false);
        if (co_await std::move(woke) == Wake::Cancelled) co_return StreamResult{};
        auto handled = handle_step();
        std::optional<StreamResult> end = co_await std::move(handled);
        if (end) co_return end;
        if (token_.is_cancelled()) co_return StreamResult{};
        continue;
      }
      // The start result becomes sent_at in the Sent event, from which the task sets the probe's
      // deadline.
      auto delivered = deliver(WaitingProbeSent{next_sequence_, **started});
      std::optional<StreamResult> end = co_await std::move(delivered);
      if (end) co_return end;
      // The last representable sequence ends the stream instead of wrapping to 0.
      if (next_sequence_ == std::numeric_limits<std::uint64_t>::max()) {
        co_return std::unexpected(WaitingProbeError::sequence_exhausted());
      }
      ++next_sequence_;
      co_return std::nullopt;
    }
  }

  asio::awaitable<std::optional<StreamResult>> handle_step() {
    // stepped_ is cleared before any await so wait cannot return the same step twice; an error
    // ends the stream, and an empty step delivers nothing.
    probe_runtime::StreamingDriveStep step = std::move(*stepped_);
    stepped_.reset();
    if (!step) co_return std::unexpected(WaitingProbeError::flow_failed(probe_runtime::display_text(step.error())));
    if (!*step) co_return std::nullopt;
    auto delivered = deliver(WaitingProbeStep{std::move(**step)});
    co_return co_await std::move(delivered);
  }

  // Waits for room, never drops; cancellation ends the stream quietly.
  asio::awaitable<std::optional<StreamResult>> deliver(WaitingProbeEvent event) {
    auto opened = gate_open();
    if (!co_await std::move(opened)) co_return StreamResult{};
    // try_send first; on a full channel the event comes back inside the error and is awaited with
    // async_send.
    auto tried = events_.try_send(std::move(event));
    if (tried) co_return std::nullopt;
    if (tried.error().kind == rt::mpsc::TrySendErrorKind::closed) {
      co_return std::unexpected(WaitingProbeError::consumer_closed());
    }
    auto cancelled = token_.cancelled();
    auto send = events_.async_send(std::move(tried.error().value));
    auto op = std::move(cancelled) || std::move(send);
    auto raced = co_await std::move(op);
    if (raced.index() == 0) co_return StreamResult{};
    // A failed async send means the receiver is gone.
    if (!std::get<1>(raced)) co_return std::unexpected(WaitingProbeError::consumer_closed());
    co_return std::nullopt;
  }

  // False when cancelled first.
  asio::awaitable<bool> gate_open() {
    // A null gate never blocks.
    while (gate_ && !gate_->open.load(std::memory_order_acquire)) {
      if (token_.is_cancelled()) co_return false;
      auto cancelled = token_.cancelled();
      auto opened = gate_->opened.notified();
      auto op = std::move(cancelled) || std::move(opened);
      co_await std::move(op);
    }
    // Reports false once cancelled, even with the gate open.
    co_return !token_.is_cancelled();
  }

  std::unique_ptr<probe_runtime::ProbeTransport> flow_;
  rt::mpsc::Sender<WaitingProbeEvent> events_;
  rt::CancellationToken token_;
  std::shared_ptr<const rt::Clock> clock_;
  std::shared_ptr<WaitingStreamGate> gate_;
  state::MonotonicInstant next_tick_;
  std::uint64_t next_sequence_ = 1;
  // Holds at most one finished transport step until handle_step takes it.
  std::optional<probe_runtime::StreamingDriveStep> stepped_;
};

// How the stream ended, for the task that runs it beside itself.
struct WaitingStreamEnd {
  // When done is raised, exactly one of result or failure has been set: result by
  // run_stream_for_task, failure by the co_spawn completion handler.
  rt::ReadyFlag done;
  std::optional<StreamResult> result;
  std::exception_ptr failure;
};

asio::awaitable<void> run_stream_for_task(detail::WaitingStreamRunner runner, rt::mpsc::Sender<WaitingProbeEvent> events,
                                          rt::CancellationToken token, std::shared_ptr<WaitingStreamGate> gate,
                                          std::shared_ptr<WaitingStreamEnd> end) {
  auto op = runner(std::move(events), std::move(token), std::move(gate));
  end->result = co_await std::move(op);
  // Raised in the turn the stream returns, before its task can take events
  // that the stream queued just before.
  end->done.raise();
}

// Stops the stream however the task ends (an aborted task included).
struct StreamStop {
  rt::CancellationToken token;
  ~StreamStop() { token.cancel(); }
};

// Drops the event on cancellation or a closed channel; probing pauses meanwhile.
asio::awaitable<void> send_arm_event(WaitingArmEvent event, rt::mpsc::Sender<WaitingArmEvent>& sender,
                                     const rt::CancellationToken& cancel, WaitingStreamGate& gate) {
  // Nothing is sent once cancelled, and a closed channel drops the event. A full channel shuts the
  // gate for the blocking send, and reopens it after the send or cancellation, whichever comes
  // first.
  if (cancel.is_cancelled()) co_return;
  auto tried = sender.try_send(std::move(event));
  if (tried || tried.error().kind == rt::mpsc::TrySendErrorKind::closed) co_return;
  gate.shut();
  auto cancelled = cancel.cancelled();
  auto send = sender.async_send(std::move(tried.error().value));
  auto op = std::move(cancelled) || std::move(send);
  co_await std::move(op);
  gate.reopen();
}

}  // namespace

asio::awaitable<StreamResult> run_waiting_probe_stream(std::unique_ptr<probe_runtime::ProbeTransport> flow,
                                                       state::MonotonicInstant start,
                                                       rt::mpsc::Sender<WaitingProbeEvent> events,
                                                       rt::CancellationToken token,
                                                       std::shared_ptr<const rt::Clock> clock,
                                                       std::shared_ptr<WaitingStreamGate> gate) {
  WaitingProbeStream stream(std::move(flow), start, std::move(events), std::move(token), std::move(clock),
                            std::move(gate));
  auto op = stream.run();
  co_return co_await std::move(op);
}

asio::awaitable<void> run_waiting_stream_task(WaitingStreamTaskInputs in) {
  auto flow = std::move(in.flow);
  const state::MonotonicInstant start = in.start;
  // A missing clock defaults to the system state clock, which the stream and the task then share.
  if (!in.clock) in.clock = state::system_state_clock();
  std::shared_ptr<const rt::Clock> clock = in.clock;
  // The runner owns the transport and moves it into the stream on its single call.
  auto op = detail::run_waiting_stream_task_over(
      std::move(in), [flow = std::move(flow), start, clock](rt::mpsc::Sender<WaitingProbeEvent> events,
                                                           rt::CancellationToken token,
                                                           std::shared_ptr<WaitingStreamGate> gate) mutable {
        return run_waiting_probe_stream(std::move(flow), start, std::move(events), std::move(token), clock,
                                        std::move(gate));
      });
  co_await std::move(op);
}

asio::awaitable<void> detail::run_waiting_stream_task_over(WaitingStreamTaskInputs in, WaitingStreamRunner runner) {
  const auto executor = co_await asio::this_coro::executor;
  // No structured binding: GCC 12 misplaces them in coroutine frames.
  auto events = rt::mpsc::channel<WaitingProbeEvent>(kWaitingProbeEventCapacity);
  rt::mpsc::Sender<WaitingProbeEvent> event_tx = std::move(events.first);
  rt::mpsc::Receiver<WaitingProbeEvent> event_rx = std::move(events.second);
  // A child of the arm's token: cancelling the arm stops the stream, and the destructor stops it
  // on every exit from this coroutine.
  const StreamStop stream_stop{in.cancel.child()};
  auto gate = std::make_shared<WaitingStreamGate>();
  auto end = std::make_shared<WaitingStreamEnd>();
  // The stream runs as a separate coroutine on the same executor; an exception it throws reaches
  // the task through end instead of being lost.
  asio::co_spawn(executor,
                 run_stream_for_task(std::move(runner), std::move(event_tx), stream_stop.token, gate, end),
                 [end](std::exception_ptr failure) {
                   if (!failure) return;
                   end->failure = failure;
                   end->done.raise();
                 });
  WaitingQualityWindows windows = new_waiting_quality_windows(in.counters, in.counter_slot);

  // Biased selection: when several sources are ready, they are taken in the order added here.
  rt::Select select(executor, rt::Select::Order::biased);
  const std::size_t kCancel = select.add(in.cancel);
  const std::size_t kStreamEnded = select.add(end->done);
  const std::size_t kEvent = select.add(event_rx);
  // One past the last index, standing for no source being ready.
  const std::size_t kNothing = select.size();

  std::optional<WaitingProbeError> failure;
  for (;;) {
    const std::optional<state::MonotonicInstant> deadline = first_pending_deadline(windows);
    std::size_t fired = select.poll().value_or(kNothing);
    // A passed pending deadline also starts a pass, so timeouts appear even when no event arrives.
    const bool expired = fired == kNothing && deadline && in.clock->now() >= *deadline;
    if (fired == kNothing && !expired) {
      if (deadline) {
        auto woken = select.wait();
        auto sleep = in.clock->sleep_until(*deadline);
        auto op = std::move(woken) || std::move(sleep);
        co_await std::move(op);
      } else {
        auto woken = select.wait();
        co_await std::move(woken);
      }
      continue;  // the branches are taken in their order on the next pass
    }
    if (fired == kCancel) break;
    if (fired == kEvent) {
      auto received = event_rx.try_recv();
      if (!received) {
        if (received.error() == rt::mpsc::TryRecvError::empty) continue;
        // Only the stream sends: a closed channel means it has returned.
        fired = kStreamEnded;
      } else {
        apply_waiting_probe_event(windows, *received, state::unix_millis(*in.clock));
      }
    }
    // Cancellation and events are disabled so the wait below returns only on done, after result or
    // failure has been stored.
    if (fired == kStreamEnded) {
      select.set_enabled(kCancel, false);
      select.set_enabled(kEvent, false);
      auto ended = select.wait();
      co_await std::move(ended);
      // An exception from the stream is rethrown out of the task.
      if (end->failure) std::rethrow_exception(end->failure);
      // A stream that returns success while the arm is not cancelled is reported as a failure;
      // success after cancellation ends quietly.
      if (*end->result) {
        if (in.cancel.is_cancelled()) break;
        failure = WaitingProbeError::flow_failed("waiting probe flow ended unexpectedly");
      } else {
        failure = end->result->error();
      }
      break;
    }
    // Expiry runs after any event in this pass is applied, so a reply handled here closes its
    // entry before the deadline check.
    expire_waiting_probes(windows, in.clock->now());
    if (!waiting_report_due(windows)) continue;
    auto report = std::make_unique<WaitingWindowReport>(build_waiting_window_report(
        windows, state::unix_millis(*in.clock), in.game_id, in.arm, in.destination_kind, in.clock->now()));
    auto sent = send_arm_event(WaitingArmEvent{std::move(report), in.route_generation, in.arm}, in.arm_sender,
                               in.cancel, *gate);
    co_await std::move(sent);
  }

  // A failure goes to the consumer as the arm's last event, through the same gate-pausing send.
  if (failure) {
    auto sent = send_arm_event(WaitingArmEvent{std::move(*failure), in.route_generation, in.arm}, in.arm_sender,
                               in.cancel, *gate);
    co_await std::move(sent);
  }
  // The flow goes with the stream before the arm counts as ended.
  stream_stop.token.cancel();
  // done may already be raised when the loop left through stream end; otherwise the task waits for
  // it alone.
  if (!end->done.is_raised()) {
    rt::Select ended(executor);
    ended.add(end->done);
    auto op = ended.wait();
    co_await std::move(op);
  }
  in.arm_tracker.release();
}

}  // namespace tolv::probe_runners
