/*
 * Runs one finite node-echo probe run to an entry address and condenses it into a FirstMileResult.
 * The schedule comes from the first-mile constants. run_finite_probe drives the opened transport,
 * and StatsRecorder writes its outcomes into a local TargetProbeStats while a fresh
 * ProbeSurfaceCounters counts replies, timeouts and send failures. Those counts go to the caller's
 * counters when given, and condense_first_mile_stats turns the stats into the result. A failed
 * setup or run instead yields an Unavailable result.
 */
#include "probe_runners/first_mile/first_mile_warmup_target.hpp"

#include <cmath>
#include <stdexcept>

#include "client/measurement/target_probe_stats.hpp"
#include "logging/log.hpp"
#include "networking/probe-runtime/finite_run.hpp"
#include "probe_observability/probe_outcome_counters.hpp"
#include "probe_runners/first_mile/log_target.hpp"
#include "rt/cancellation.hpp"
#include "rt/clock.hpp"
#include "transport/probe/runtime_transport/node_echo_transport.hpp"

namespace tolv::probe_runners {

namespace {

using probe_observability::ProbeSurface;

// Sends are ignored, and each outcome is stamped with the current steady time rather than the
// run's own timestamp. The recorder holds a reference, so the stats must outlive it.
class StatsRecorder final : public probe_runtime::ProbeRunRecorder {
 public:
  explicit StatsRecorder(measurement::TargetProbeStats& stats) : stats_(stats) {}
  void record_attempt_sent(probe_runtime::LogicalSequence, std::chrono::nanoseconds) override {}
  void record_outcome(const probe_runtime::FlowEvent& event, std::chrono::nanoseconds) override {
    measurement::record_probe_outcome(stats_, event, std::chrono::steady_clock::now());
  }

 private:
  measurement::TargetProbeStats& stats_;
};

// Only the outcome is set; every other field keeps its default.
state::FirstMileResult unavailable(std::string_view warning, const std::string& error, const util::SocketAddress& addr,
                                   probe_observability::ProbeOutcomeCounters* counters) {
  if (counters != nullptr) counters->add_unavailable(ProbeSurface::FirstMile, 1);
  TOLV_WARN(kFirstMileTarget, warning,
            {{"probe_name", "node_echo"},
             {"probe_use", "first_mile"},
             {"error", error},
             {"probe_addr", addr.to_string()}});
  state::FirstMileResult result;
  result.outcome = state::FirstMileOutcome::Unavailable;
  return result;
}

// Only attempts adjacent in sequence are compared: a timeout between two replies breaks the chain.
std::optional<double> adjacent_jitter(const measurement::TargetProbeStats& stats) {
  std::optional<double> jitter;
  for (std::size_t n = 1; n < stats.attempt_rtts.size(); ++n) {
    const auto& before = stats.attempt_rtts[n - 1];
    const auto& here = stats.attempt_rtts[n];
    if (!before || !here) continue;
    const double d = std::fabs(*here - *before);
    // Takes a weighted average of adjacent differences, with 0.3 on the new one. RTTs of 10, 14
    // and 12 give 4, then (7 × 4 + 3 × 2) / 10 = 3.4.
    jitter = jitter ? (7.0 * *jitter + 3.0 * d) / 10.0 : d;
  }
  return jitter;
}

}  // namespace

state::FirstMileResult condense_first_mile_stats(const measurement::TargetProbeStats& stats) {
  state::FirstMileResult result;
  if (stats.rtt.value) {
    result.outcome = state::FirstMileOutcome::Measured;
    result.rtt_ewma_ms = *stats.rtt.value;
    result.status = state::kFirstMileStatusNone;
  } else {
    result.outcome = state::FirstMileOutcome::MeasuredWithoutRtt;
    result.status = 0;  // pending
  }
  // When touched is set, the jitter is recomputed from adjacent attempt RTTs; otherwise the stats'
  // own RTT jitter is used.
  result.jitter_ewma_ms = stats.touched ? adjacent_jitter(stats) : stats.rtt.jitter;
  // The fill count is capped at the ring size, and only entries equal to 1 count as replies. So 6
  // non-replies in 256 give 2.34375% loss, and an empty ring gives 0 rather than a division by
  // zero.
  const std::uint64_t filled = std::min<std::uint64_t>(stats.ring_filled, stats.outcome_ring.size());
  std::uint64_t replies = 0;
  for (std::uint64_t i = 0; i < filled; ++i) replies += stats.outcome_ring[i] == 1 ? 1 : 0;
  result.loss_pct = filled == 0 ? 0.0 : static_cast<double>(filled - replies) / static_cast<double>(filled) * 100.0;
  result.samples = stats.rtt.sample_count;
  result.consecutive_timeouts = stats.consecutive_timeouts;
  result.warmup_probes_sent = stats.observed_outcomes;
  result.backoff_level = stats.excess_timeouts;
  result.last_reply_at = stats.last_reply_at;
  return result;
}

boost::asio::awaitable<state::FirstMileResult> run_first_mile_warmup_target(
    util::SocketAddress addr, std::shared_ptr<const rt::Clock> clock,
    std::shared_ptr<probe_observability::ProbeOutcomeCounters> counters) {
  // The inputs are constants, so an invalid schedule throws logic_error instead of returning an
  // unavailable result.
  auto schedule =
      probe_runtime::finite_schedule_from_rate(kFirstMileRunLength, kFirstMileProbeRatePps, kFirstMileResponseTimeout);
  if (!schedule) throw std::logic_error("first-mile finite probe schedule is valid");

  runtime_transport::NodeEchoOpening opening{schedule->cadence, schedule->response_timeout, schedule->rate_limit_pps, 0,
                                             addr, false};
  auto opening_flow = runtime_transport::open_node_echo_transport(std::move(opening), clock);
  auto transport = co_await std::move(opening_flow);
  if (!transport) {
    co_return unavailable("first-mile warmup flow setup failed", probe_runtime::display_text(transport.error()), addr,
                          counters.get());
  }

  auto shared_counters = std::make_shared<measurement::ProbeSurfaceCounters>();
  measurement::TargetProbeStats stats = measurement::new_target_probe_stats(shared_counters);
  StatsRecorder recorder(stats);
  // This token is never cancelled, so only the run's own end stops it.
  rt::CancellationToken never;
  auto running = probe_runtime::run_finite_probe(std::move(*transport), *schedule, never, recorder, clock);
  auto run = co_await std::move(running);
  // Counts are copied before the run's result is checked, so a failed run still contributes its
  // replies, timeouts and send failures.
  if (counters) {
    counters->add_replies(ProbeSurface::FirstMile, shared_counters->replies.load());
    counters->add_timeouts(ProbeSurface::FirstMile, shared_counters->timeouts.load());
    counters->add_send_failures(ProbeSurface::FirstMile, shared_counters->send_failures.load());
  }
  if (!run) {
    co_return unavailable("first-mile warmup did not complete", probe_runtime::display_text(run.error()), addr,
                          counters.get());
  }
  co_return condense_first_mile_stats(stats);
}

}  // namespace tolv::probe_runners
