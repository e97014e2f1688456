/*
 * Runs the two legs of a manual measurement job. The direct leg connects a node-echo transport and
 * runs a finite probe. DirectLegObserver records every send and outcome into a measurement store,
 * logs progress and publishes a direct snapshot into the job record on each report tick. After the
 * run, the store yields the final snapshot and the leg result. The overlay leg either reports why
 * no bundle could be used, or hands the bundle to the overlay probe and folds the measurement
 * through compose_destination_result. Outcome counters are optional and are checked for null
 * before each use.
 */
#include "probe_runners/manual_measurement/legs.hpp"

#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "logging/emit_fields.hpp"
#include "logging/log.hpp"
#include "networking/probe-runtime/finite_run.hpp"
#include "probe_observability/probe_outcome_counters.hpp"
#include "probe_runners/manual_measurement/log_target.hpp"
#include "transport/probe/runtime_transport/node_echo_transport.hpp"
#include "transport/probe/runtime_transport/probe_target.hpp"
#include "util/invariant.hpp"

namespace tolv::probe_runners {

namespace {

using probe_observability::ProbeSurface;


// Labels built from the node id, the node address as text and the node role; they are stamped onto
// every direct snapshot.
state::ProbeTargetDescription labels_of(const DirectTarget& target) {
  return state::describe_probe_target(target.node_id, target.node_addr.to_string(), target.node_role);
}

// Replaces the whole direct section of the published record; the publish result is discarded.
void publish_direct(const JobCell& job, DirectProbeSnapshot snapshot) {
  (void)publish_job_record(job, [&](MeasurementJobSnapshot& r) { r.direct = std::move(snapshot); });
}

// Renders a log value as "Some(value)" or "None".
std::string optional_debug(bool present, std::string_view value) {
  return present ? fmt::format("Some({})", value) : std::string("None");
}

// The direct leg's hooks on the finite run.
class DirectLegObserver final : public probe_runtime::ProbeRunRecorder {
 public:
  // target_ keeps a reference, so the target must outlive the observer. In run_manual_direct_leg
  // it lives in the coroutine's inputs. The caller passes the probe rate as stride, so progress is
  // logged about once per second of sending.
  DirectLegObserver(measurement::ProbeMeasurementStore store, const DirectTarget& target, JobHandle job,
                    probe_observability::ProbeOutcomeCounters* counters, std::uint64_t total, std::uint64_t stride)
      : store_(std::move(store)),
        target_(target),
        labels_(labels_of(target)),
        job_(std::move(job)),
        counters_(counters),
        total_(total),
        stride_(stride) {}

  void record_attempt_sent(probe_runtime::LogicalSequence sequence, std::chrono::nanoseconds at) override {
    store_.record_attempt_sent(sequence, at);
    // Progress is due on the first attempt, on every stride-th attempt and on the last. With a
    // rate of 64 and 320 attempts, that is 1, 64, 128, …, 320. A zero stride skips the modulo
    // step, so no division by zero happens.
    const bool due = sequence == 1 || (stride_ != 0 && sequence % stride_ == 0) || sequence == total_;
    if (!due) return;
    const measurement::ProbeCounterSummary c = measurement::summarize_counters(store_);
    // Pending means sent minus received minus timeouts, clamped at zero at each step: 64 sent, 60
    // received and 2 timeouts leave 2 pending.
    const std::uint32_t after_received = c.sent > c.received ? c.sent - c.received : 0;
    const std::uint32_t pending = after_received > c.timeouts ? after_received - c.timeouts : 0;
    TOLV_DEBUG(kManualMeasurementTarget, "measurement direct probe progress",
               {{"probe_name", "node_echo"},
                {"probe_use", "direct_egress"},
                {"node_id", target_.node_id},
                {"node_addr", labels_.node_addr},
                {"sent_attempts", sequence},
                {"total_attempts", total_},
                {"pending_attempts", pending}});
  }

  void record_outcome(const probe_runtime::FlowEvent& event, std::chrono::nanoseconds now) override {
    // A send failure is stored as a timeout for its sequence, not as an outcome, and is counted as
    // a send failure. All other events go to the store unchanged.
    if (const auto* report = std::get_if<probe_runtime::FlowReport>(&event.kind);
        report != nullptr && report->subkind == probe_runtime::ReportSubkind::SendFailure) {
      store_.record_timeout(event.sequence, now);
      if (counters_ != nullptr) counters_->add_send_failures(ProbeSurface::ManualDirect, 1);
      // The I/O kind shows "None" only when the error kind is 0 and no OS error is present.
      const bool has_io = report->error_kind != 0 || report->os_error.has_value();
      const std::string kind = optional_debug(
          has_io, runtime_transport::io_error_kind_name(static_cast<runtime_transport::IoErrorKind>(report->error_kind)));
      const std::string os = report->os_error ? fmt::format("Some({})", *report->os_error) : std::string("None");
      TOLV_DEBUG(kManualMeasurementTarget, "measurement direct probe send failed",
                 {{"seq", event.sequence},
                  {"probe_name", "node_echo"},
                  {"probe_use", "direct_egress"},
                  {"node_id", target_.node_id},
                  {"node_addr", labels_.node_addr},
                  {"io_kind", kind},
                  {"raw_os_error", os}});
      return;
    }
    store_.record_outcome(event, now);
  }

  // Every report tick publishes the running state with an empty message, so readers of the job see
  // the probe progress.
  void record_report_tick() override { publish_direct_probe_snapshot(""); }

  void publish_direct_probe_snapshot(std::string message) {
    publish_direct(*job_, state::probe_result_from_store(labels_, store_, std::move(message)));
  }

  const measurement::ProbeMeasurementStore& store() const { return store_; }
  const state::ProbeTargetDescription& labels() const { return labels_; }

 private:
  measurement::ProbeMeasurementStore store_;
  const DirectTarget& target_;
  state::ProbeTargetDescription labels_;
  JobHandle job_;
  probe_observability::ProbeOutcomeCounters* counters_;
  std::uint64_t total_;
  std::uint64_t stride_;
};

// Returns before formatting anything when info logging is off. RTT and jitter fields are added
// only when the snapshot has them.
void log_direct_completed(const DirectTarget& target, const DirectProbeSnapshot& s) {
  if (!logging::enabled(logging::Level::kInfo, kManualMeasurementTarget)) return;
  const std::string addr = target.node_addr.to_string();
  std::vector<logging::Field> fields = {{"probe_name", "node_echo"},
                                        {"probe_use", "direct_egress"},
                                        {"node_id", target.node_id},
                                        {"node_addr", addr},
                                        {"node_role", target.node_role},
                                        {"route_id", std::uint64_t{0}},
                                        {"sample_count", s.sample_count},
                                        {"round_trip_loss_pct", round_tenth(s.round_trip_loss_pct)},
                                        {"weird_event_pct", round_tenth(s.weird_event_pct)}};
  if (s.rtt_ewma_ms) fields.push_back({"rtt_ewma_ms", round_tenth(*s.rtt_ewma_ms)});
  if (s.jitter_ewma_ms) fields.push_back({"jitter_ewma_ms", round_tenth(*s.jitter_ewma_ms)});
  logging::emit_fields(logging::Level::kInfo, kManualMeasurementTarget, "measurement direct probe completed", fields);
}

}  // namespace

probe_runtime::ProbeSchedule validated_measurement_schedule(const state::MeasurementSettings& settings) {
  return validated_measurement_schedule(settings.duration_secs, settings.probe_rate_pps, settings.probe_timeout,
                                        settings.snapshot_interval);
}

boost::asio::awaitable<DirectLegOutcome> run_manual_direct_leg(DirectLegInputs in) {
  // Without a target nothing is probed or published; the outcome carries the caller's reason text.
  if (!in.target) co_return DirectLegOutcome{DirectLegOutcome::Kind::TargetUnavailable, {}, {}, std::move(in.reason)};
  const DirectTarget& target = *in.target;
  // Rate times duration, saturating. A zero means the settings skipped validation, which is
  // treated as an invariant breach.
  const std::uint64_t attempts = saturating_mul(in.settings.probe_rate_pps, in.settings.duration_secs);
  if (attempts == 0) util::invariant_violated("validated manual probe count is non-zero");
  const PlannedLegSchedule summary = validated_finite_attempt_count(in.schedule);
  probe_observability::ProbeOutcomeCounters* counters = in.counters.get();

  // Awaitables are built first: GCC 12 destroys temporaries of a co_await expression twice.
  runtime_transport::NodeEchoOpening opening{in.schedule.cadence, in.schedule.response_timeout,
                                             in.schedule.rate_limit_pps, attempts, target.node_addr, true};
  auto connecting = runtime_transport::connect_node_echo_transport(std::move(opening), in.clock);
  auto transport = co_await std::move(connecting);
  if (!transport) {
    if (counters != nullptr) counters->add_unavailable(ProbeSurface::ManualDirect, 1);
    const probe_runtime::ProbeFlowError& e = transport.error();
    // A socket setup failure gets its own message with the OS error text; any other setup error is
    // shown through display_text.
    const bool bind_failed = e.kind == probe_runtime::ProbeFlowError::Kind::Transport &&
                             e.transport.kind == probe_runtime::ProbeTransportError::Kind::SocketSetup;
    std::string message = bind_failed ? "direct probe socket bind failed: " + e.transport.io_error.message()
                                      : "direct probe flow setup failed: " + probe_runtime::display_text(e);
    // An empty store lets the published snapshot carry the labels and the error message with no
    // samples.
    auto empty = measurement::new_probe_measurement_store(0);
    if (!empty) util::invariant_violated("probe measurement capacity must be validated before construction");
    DirectProbeSnapshot snapshot = state::probe_result_from_store(labels_of(target), *empty, message);
    publish_direct(*in.job, snapshot);
    // Both kinds of setup failure give an Unavailable result with the TransportBindFailed reason,
    // built only from the planned schedule.
    ProbeLegResult result =
        planned_only_result(summary, MeasurementStatus::Unavailable, InsufficientReason::TransportBindFailed);
    co_return DirectLegOutcome{DirectLegOutcome::Kind::Incomplete, std::move(snapshot), std::move(result),
                               std::move(message)};
  }

  TOLV_INFO(kManualMeasurementTarget, "measurement direct probe started",
            {{"probe_name", "node_echo"},
             {"probe_use", "direct_egress"},
             {"node_id", target.node_id},
             {"node_addr", target.node_addr.to_string()},
             {"node_role", target.node_role},
             {"route_id", std::uint64_t{0}},
             {"probe_attempts", attempts},
             {"probe_rate_pps", in.settings.probe_rate_pps},
             {"probe_timeout_ms", whole_millis(in.settings.probe_timeout)},
             {"snapshot_interval_ms", whole_millis(in.settings.snapshot_interval)}});

  // The store is sized to the attempt count, so it has room for every attempt.
  auto store = measurement::new_probe_measurement_store(attempts);
  if (!store) util::invariant_violated("probe measurement capacity must be validated before construction");
  DirectLegObserver observer(std::move(*store), target, in.job, counters, attempts, in.settings.probe_rate_pps);
  // The token is never cancelled, so the run ends only when its schedule is done or when it fails.
  rt::CancellationToken never;
  auto running = probe_runtime::run_finite_probe(std::move(*transport), in.schedule, never, observer, in.clock);
  auto run = co_await std::move(running);

  std::string message;
  const RunEnd end = run ? RunEnd::Completed : RunEnd::Failed;
  if (!run) {
    if (counters != nullptr) counters->add_unavailable(ProbeSurface::ManualDirect, 1);
    const std::string error = probe_runtime::display_text(run.error());
    TOLV_WARN(kManualMeasurementTarget, "measurement direct probe did not complete",
              {{"probe_name", "node_echo"},
               {"probe_use", "direct_egress"},
               {"node_id", target.node_id},
               {"node_addr", target.node_addr.to_string()},
               {"error", error}});
    message = "direct probe did not complete: " + error;
  }
  // Replies and timeouts are added to the counters even when the run failed.
  const measurement::ProbeCounterSummary c = measurement::summarize_counters(observer.store());
  if (counters != nullptr) {
    counters->add_replies(ProbeSurface::ManualDirect, c.received);
    counters->add_timeouts(ProbeSurface::ManualDirect, c.timeouts);
  }
  // The final published snapshot carries the error message but no quality features. Those are
  // added only to the returned copy, and only when the run completed and the hint has a profile.
  observer.publish_direct_probe_snapshot(message);
  DirectProbeSnapshot final_snapshot = state::probe_result_from_store(observer.labels(), observer.store(), message);
  if (end == RunEnd::Completed && in.hint.has_profile) {
    final_snapshot.quality = measurement::leg_quality_features(observer.store(), in.hint.tick_interval_ms);
  }
  // The leg result is built from the same store, with the end state telling a completed run from a
  // failed one.
  ProbeLegResult result = probe_leg_result(summary, observer.store(), in.hint.has_profile, in.hint.tick_interval_ms,
                                           std::nullopt, end);
  log_direct_completed(target, final_snapshot);
  if (end == RunEnd::Completed) {
    co_return DirectLegOutcome{DirectLegOutcome::Kind::Completed, std::move(final_snapshot), std::move(result), {}};
  }
  co_return DirectLegOutcome{DirectLegOutcome::Kind::Incomplete, std::move(final_snapshot), std::move(result),
                             std::move(message)};
}

boost::asio::awaitable<OverlayLegOutcome> run_manual_overlay_leg(OverlayLegInputs in) {
  probe_observability::ProbeOutcomeCounters* counters = in.counters.get();
  if (!in.bundle) {
    // A missing bundle with no reason counts as a failure. A reason with failed unset gives
    // Unavailable with an info log; a failed reason gives Incomplete with a warning. Both are
    // counted as unavailable.
    PlanError reason = in.unavailability.value_or(PlanError{"selected bundle unavailable", true});
    if (counters != nullptr) counters->add_unavailable(ProbeSurface::ManualOverlay, 1);
    if (!reason.failed) {
      TOLV_INFO(kManualMeasurementTarget, "measurement overlay route unavailable",
                {{"destination_pop_id", in.destination_pop_id}, {"job_id", in.job_id}, {"error", reason.text}});
      co_return OverlayLegOutcome{OverlayLegOutcome::Kind::Unavailable, std::nullopt, std::move(reason.text)};
    }
    TOLV_WARN(kManualMeasurementTarget, "measurement overlay route failed",
              {{"destination_pop_id", in.destination_pop_id}, {"job_id", in.job_id}, {"error", reason.text}});
    co_return OverlayLegOutcome{OverlayLegOutcome::Kind::Incomplete, std::nullopt, std::move(reason.text)};
  }
  // Both values come from a validated schedule, so a missing one is an invariant breach rather
  // than a leg outcome.
  const auto attempts = probe_runtime::finite_attempt_count(in.schedule);
  if (!attempts) util::invariant_violated("validated manual schedule has an attempt count");
  if (!in.schedule.report_interval) util::invariant_violated("manual schedule has a progress interval");

  ProbeLegResult record;
  // With no routes or no probe, nothing is sent. The planned-only result has the NoTargets reason
  // and ends up with the "overlay measurement incomplete" text.
  if (in.bundle->routes.empty() || !in.probe) {
    if (counters != nullptr) counters->add_unavailable(ProbeSurface::ManualOverlay, 1);
    TOLV_WARN(kManualMeasurementTarget, "measurement probe skipped");
    record = planned_only_result(validated_finite_attempt_count(in.schedule), MeasurementStatus::Unavailable,
                                 InsufficientReason::NoTargets);
  } else {
    TOLV_INFO(kManualMeasurementTarget, "measurement probe started",
              {{"egress_node_id", in.egress[0]},
               {"egress_addr", in.egress[2]},
               {"route_count", in.bundle->routes.size()},
               {"probe_attempts", *attempts},
               {"probe_rate_pps", in.schedule.rate_limit_pps},
               {"probe_timeout_ms", whole_millis(in.schedule.response_timeout)},
               {"snapshot_interval_ms", whole_millis(*in.schedule.report_interval)}});
    auto probing = in.probe->run_overlay_destination_probe(*in.bundle, in.hint, in.schedule);
    ProbeLegResult measured = co_await std::move(probing);
    // The measurement is composed against the current clock reading, which folds in a terminal
    // estimate when the destination calls for one and updates the published record.
    record = compose_destination_result(*in.job, in.destination, std::move(measured), in.clock->now());
  }
  // Completed requires both a Complete status and an RTT. Anything else is Incomplete, with text
  // naming the terminal RTT when that was the reason.
  if (record.status == MeasurementStatus::Complete && record.rtt_ewma_ms) {
    co_return OverlayLegOutcome{OverlayLegOutcome::Kind::Completed, std::move(record), {}};
  }
  std::string text = record.reason == InsufficientReason::TerminalLegUnavailable
                         ? "destination measurement unavailable: terminal rtt unavailable"
                         : "destination measurement unavailable: overlay measurement incomplete";
  co_return OverlayLegOutcome{OverlayLegOutcome::Kind::Incomplete, std::move(record), std::move(text)};
}

}  // namespace tolv::probe_runners
