/*
 * Runs a finite probe schedule as a coroutine. It first checks that the schedule's cadence,
 * timeout and rate agree with the transport's flow timing, and derives the attempt plan. Then it
 * alternates between waiting for a cadence tick and starting one fanout per logical sequence. When
 * no correlation capacity is free, it retries the same sequence until in-flight work finishes, and
 * once the planned sequences have all started it drains until the transport is idle. Waiting races
 * cancellation, a sleep to the nearest deadline, and a streaming transport step. The step's result
 * is parked in pending_ and handled on the next turn in a fixed priority order. Attempts sent,
 * outcomes and report ticks all go to the recorder as offsets from the run's start.
 */
#include "networking/probe-runtime/finite_run.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

namespace tolv::probe_runtime {

// Flow and Schedule defer to the nested error's own text. The other kinds have fixed texts or
// carry only the stalled sequence.
std::string display_text(const ProbeCorrelationError& e) {
  using K = ProbeCorrelationError::Kind;
  switch (e.kind) {
    case K::Flow: return "probe flow failed: " + display_text(e.flow);
    case K::CorrelationStalled: return fmt::format("logical probe correlation stalled at {}", e.sequence);
    case K::SequenceExhausted: return "logical probe sequence space was exhausted";
    case K::TimingMismatch: return "probe driver timing does not match flow correlation timing";
    case K::Schedule: return std::string(display_text(e.schedule));
  }
  // Reached only for a value outside the enumerators.
  return "";
}

std::string debug_text(const ProbeCorrelationError& e) {
  using K = ProbeCorrelationError::Kind;
  switch (e.kind) {
    case K::Flow: return fmt::format("Flow({})", debug_text(e.flow));
    case K::CorrelationStalled: return fmt::format("CorrelationStalled {{ sequence: {} }}", e.sequence);
    case K::SequenceExhausted: return "SequenceExhausted";
    case K::TimingMismatch: return "TimingMismatch";
    case K::Schedule: return fmt::format("Schedule({})", debug_name(e.schedule));
  }
  return "";
}

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;
using Result = std::expected<FiniteRunOutcome, ProbeCorrelationError>;

ProbeCorrelationError flow_error(ProbeFlowError e) {
  ProbeCorrelationError out{ProbeCorrelationError::Kind::Flow};
  out.flow = std::move(e);
  return out;
}

ProbeCorrelationError of(ProbeCorrelationError::Kind kind) { return ProbeCorrelationError{kind}; }

using Wide = __int128;

// Saturates at the clock's largest instant, so far-off deadlines become "never" instead of
// wrapping.
Instant clamp_instant(Wide ticks) {
  constexpr Wide kMax = Instant::duration::max().count();
  return Instant(Instant::duration(static_cast<Instant::rep>(std::min(ticks, kMax))));
}

// A period too large for the clock is capped at its maximum tick count, so its tick lands at or
// past the clamped limit.
Wide period_ticks(const Duration& period) {
  // Periods beyond the clock's range never come round.
  const util::Nanos128 ns = period.total_nanos();
  return ns > static_cast<util::Nanos128>(Instant::duration::max().count()) ? Instant::duration::max().count()
                                                                             : static_cast<Wide>(ns);
}

// The cadence tick after the one taken at `now`: the first tick of the
// start + k x period grid after `now`, so missed ticks are skipped.
Instant next_cadence_tick(Instant start, Instant now, Wide period) {
  // Example: start 0, period 10. now 25 gives 25/10 + 1 = 3, so the next tick is 30. now 30 gives
  // 40, since a tick at exactly now counts as taken. A clock reading before start counts as 0
  // elapsed, giving start + period.
  const Wide since = std::max<Wide>((now - start).count(), 0);
  return clamp_instant(Wide{start.time_since_epoch().count()} + period * (since / period + 1));
}

// Negative elapsed time, from a clock reading before start, is reported as zero.
std::chrono::nanoseconds since(Instant start, Instant at) {
  return std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(at - start), std::chrono::nanoseconds::zero());
}

// Holds references only, so the transport, clock, token and recorder must outlive run().
class FiniteRun {
 public:
  FiniteRun(ProbeTransport& transport, const rt::Clock& clock, const rt::CancellationToken& token,
            ProbeRunRecorder& recorder)
      : transport_(transport), clock_(clock), token_(token), recorder_(recorder) {}

  awaitable<Result> run(const ProbeSchedule& schedule) {
    const KeptFlowTiming timing = transport_.flow_timing();
    // Correlation capacity was sized from the transport's timing, so any disagreement is refused
    // before anything is sent.
    if (schedule.cadence != timing.cadence || schedule.response_timeout != timing.response_timeout ||
        std::uint64_t{schedule.rate_limit_pps} != timing.rate_limit) {
      co_return std::unexpected(of(ProbeCorrelationError::Kind::TimingMismatch));
    }
    const auto plan = finite_run_plan(schedule);
    if (!plan) co_return std::unexpected(schedule_error(plan.error()));
    // With a zero period, every report tick would be rescheduled at now and due again on every
    // turn.
    if (schedule.report_interval && schedule.report_interval->is_zero()) {
      co_return std::unexpected(schedule_error(ProbeScheduleError::ZeroProgressInterval));
    }

    start_ = clock_.now();
    cadence_period_ = period_ticks(plan->cadence);
    // The cadence is due at start, so the first wait yields a tick at once and sequence 1 starts
    // immediately.
    cadence_due_ = start_;
    if (schedule.report_interval) {
      report_period_ = period_ticks(*schedule.report_interval);
      report_due_ = clamp_instant(Wide{start_.time_since_epoch().count()} + report_period_);
    }

    LogicalSequence next = 1;
    bool start_due = false;
    for (;;) {
      if (!start_due) {
        const Wake wake = co_await wait(true);
        if (wake == Wake::Cancelled) co_return FiniteRunOutcome::Cancelled;
        if (wake == Wake::Cadence) start_due = true;
        if (wake == Wake::Report) recorder_.record_report_tick();
        if (wake == Wake::Transport) {
          if (auto failed = take_pending()) co_return std::unexpected(*failed);
        }
        continue;
      }

      // Records anything already finished first, which may free correlation capacity for this
      // start.
      if (auto failed = drive_once()) co_return std::unexpected(*failed);
      if (token_.is_cancelled()) co_return FiniteRunOutcome::Cancelled;
      // Index 0 of the raced result is the cancellation branch. Index 1 holds the fanout result:
      // an error, no capacity, or the send instant.
      auto start = token_.cancelled() || transport_.start_probe_fanout(next);
      auto raced = co_await std::move(start);
      if (raced.index() == 0) co_return FiniteRunOutcome::Cancelled;
      ProbeStart started = std::get<1>(std::move(raced));
      if (!started) co_return std::unexpected(flow_error(std::move(started.error())));
      if (!*started) {
        // No correlation capacity: wait for something to finish, then retry this sequence.
        if (idle()) {
          ProbeCorrelationError stalled = of(ProbeCorrelationError::Kind::CorrelationStalled);
          stalled.sequence = next;
          co_return std::unexpected(stalled);
        }
        // Cadence is left out, so ticks are neither consumed nor queued. On return start_due is
        // still true and the same sequence is retried at once; skipped ticks are then dropped by
        // next_cadence_tick.
        const Wake wake = co_await wait(false);
        if (wake == Wake::Cancelled) co_return FiniteRunOutcome::Cancelled;
        if (wake == Wake::Report) recorder_.record_report_tick();
        if (wake == Wake::Transport) {
          if (auto failed = take_pending()) co_return std::unexpected(*failed);
        }
        continue;
      }
      recorder_.record_attempt_sent(next, since(start_, **started));
      if (auto failed = drive_once()) co_return std::unexpected(*failed);
      // The planned last sequence ends the sending loop without waiting for another tick.
      if (next == plan->attempts) break;
      // Checked before the increment, so the logical sequence never wraps to 0.
      if (next == UINT64_MAX) co_return std::unexpected(of(ProbeCorrelationError::Kind::SequenceExhausted));
      ++next;
      start_due = false;
    }

    // Drain: every attempt answered or expired.
    while (!idle()) {
      // Cadence is ignored while draining; only reports, transport events and cancellation matter.
      const Wake wake = co_await wait(false);
      if (wake == Wake::Cancelled) co_return FiniteRunOutcome::Cancelled;
      if (wake == Wake::Report) recorder_.record_report_tick();
      if (wake == Wake::Transport) {
        if (auto failed = take_pending()) co_return std::unexpected(*failed);
      }
    }
    co_return FiniteRunOutcome::Completed;
  }

 private:
  enum class Wake { Cancelled, Cadence, Report, Transport };

  static ProbeCorrelationError schedule_error(ProbeScheduleError e) {
    ProbeCorrelationError out = of(ProbeCorrelationError::Kind::Schedule);
    out.schedule = e;
    return out;
  }

  // An event the streaming step delivered counts as still in the transport
  // until it is recorded.
  bool idle() const { return !pending_ && transport_.probe_transport_idle(); }

  // The first ready branch in the fixed order: cancellation, cadence tick,
  // report tick, transport event.
  std::optional<Wake> ready(bool cadence) {
    // Cancellation is checked first, so it wins over any tick or event that is also ready.
    if (token_.is_cancelled()) return Wake::Cancelled;
    const Instant now = clock_.now();
    if (cadence && cadence_due_ <= now) {
      // Advanced before returning, so the same tick is never delivered twice.
      cadence_due_ = next_cadence_tick(start_, now, cadence_period_);
      return Wake::Cadence;
    }
    if (report_due_ && *report_due_ <= now) {
      // A late tick pushes the following ones back by its delay.
      report_due_ = clamp_instant(Wide{now.time_since_epoch().count()} + report_period_);
      return Wake::Report;
    }
    // A parked transport result comes last, so ticks due at the same time are handled before it.
    if (pending_) return Wake::Transport;
    return std::nullopt;
  }

  awaitable<Wake> wait(bool cadence) {
    for (;;) {
      if (auto wake = ready(cadence)) co_return *wake;
      // With no cadence or report due, the sleep never ends on its own; only cancellation or the
      // transport can wake it.
      Instant deadline = Instant::max();
      if (cadence) deadline = std::min(deadline, cadence_due_);
      if (report_due_) deadline = std::min(deadline, *report_due_);
      // Whichever branch ends the race, the order above decides on the next
      // turn; the transport's result waits in pending_ meanwhile.
      if (transport_.probe_transport_idle()) {
        // An idle transport is not pumped, since it has nothing to stream.
        auto race = token_.cancelled() || clock_.sleep_until(deadline);
        co_await std::move(race);
      } else {
        auto race = token_.cancelled() || clock_.sleep_until(deadline) || pump();
        co_await std::move(race);
      }
    }
  }

  // The step is stored, not handled, so handling order stays under ready()'s control.
  awaitable<void> pump() { pending_ = co_await transport_.drive_probe_transport_streaming(); }

  std::optional<ProbeCorrelationError> record(const StreamingDriveStep& step) {
    // An empty step, with no event in it, is not an error and records nothing.
    if (!step) return flow_error(step.error());
    if (*step) recorder_.record_outcome(**step, since(start_, clock_.now()));
    return std::nullopt;
  }

  std::optional<ProbeCorrelationError> take_pending() {
    // pending_ is cleared before recording, so idle() and ready() stop seeing it even if recording
    // reports an error.
    const StreamingDriveStep step = std::move(*pending_);
    pending_.reset();
    return record(step);
  }

  // One non-waiting step when the transport has work.
  std::optional<ProbeCorrelationError> drive_once() {
    // A parked result is handled first, so a transport step is never run while an earlier one is
    // unrecorded.
    if (pending_) return take_pending();
    if (transport_.probe_transport_idle()) return std::nullopt;
    DriveStep step = transport_.drive_probe_transport();
    if (!step) return flow_error(std::move(step.error()));
    // Only a FlowEvent is recorded; other step results leave nothing to report.
    if (const auto* event = std::get_if<FlowEvent>(&*step)) return record(StreamingDriveStep(*event));
    return std::nullopt;
  }

  ProbeTransport& transport_;
  const rt::Clock& clock_;
  const rt::CancellationToken& token_;
  ProbeRunRecorder& recorder_;
  Instant start_;
  Instant cadence_due_;
  Wide cadence_period_ = 1;
  std::optional<Instant> report_due_;
  Wide report_period_ = 1;
  std::optional<StreamingDriveStep> pending_;
};

}  // namespace

// The run object lives in this coroutine's frame, and the parameters keep the transport and clock
// alive across suspensions.
awaitable<Result> run_finite_probe(std::unique_ptr<ProbeTransport> transport, ProbeSchedule schedule,
                                   rt::CancellationToken token, ProbeRunRecorder& recorder,
                                   std::shared_ptr<const rt::Clock> clock) {
  FiniteRun run(*transport, *clock, token, recorder);
  Result result = co_await run.run(schedule);
  // The transport is destroyed once the run ends, whatever the outcome, before the result goes
  // back to the caller.
  transport.reset();
  co_return result;
}

}  // namespace tolv::probe_runtime
