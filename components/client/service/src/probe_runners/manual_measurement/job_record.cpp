/*
 * Builds measurement job records and performs every write that moves a job through its states.
 * Each write goes through publish_job_record, which copies the current record, applies a change,
 * stamps updated_at_ms from the cell's clock and sends the whole record. A job record is created
 * Pending, possibly seeded from an earlier record. It then becomes RouteRequesting, then Probing
 * once a route plan is applied, receives live overlay figures while probing, and ends either
 * CompleteFresh with an expiry time or Failed. record_measurement_outcome places the final
 * composition under the state store's runtime and policy checks, so a stale run publishes nothing.
 */
#include "probe_runners/manual_measurement/job_record.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "logging/emit_fields.hpp"
#include "logging/log.hpp"
#include "probe_runners/manual_measurement/log_target.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "util/saturating.hpp"

namespace tolv::probe_runners {

namespace {

// Clears every overlay figure, including the quality block. Used when a route is applied, on
// failure, and when the overlay leg did not complete.
void reset_overlay_section(MeasurementJobSnapshot& record) {
  record.rtt_ewma_ms.reset();
  record.jitter_ewma_ms.reset();
  record.quality.reset();
  record.round_trip_loss_pct = 0.0;
  record.weird_event_pct = 0.0;
  record.sample_count = 0;
}

// The overlay section of a composed leg record: figures only when it is
// complete with an RTT estimate; the quality block in every case.
void set_overlay_section(MeasurementJobSnapshot& record, const ProbeLegResult& leg) {
  // A complete leg without an RTT estimate still loses its figures. For example, status Complete
  // with no rtt_ewma_ms clears RTT, jitter, loss and samples, yet its quality features are copied.
  if (leg.status == MeasurementStatus::Complete && leg.rtt_ewma_ms) {
    record.rtt_ewma_ms = leg.rtt_ewma_ms;
    record.jitter_ewma_ms = leg.jitter_ewma_ms;
    record.round_trip_loss_pct = leg.loss_percent;
    record.sample_count = leg.replies;
  } else {
    record.rtt_ewma_ms.reset();
    record.jitter_ewma_ms.reset();
    record.round_trip_loss_pct = 0.0;
    record.sample_count = 0;
  }
  record.weird_event_pct = 0.0;
  record.quality = leg.quality_features;
}

using util::saturating_add;

}  // namespace

std::string_view job_state_name(MeasurementJobState state) {
  switch (state) {
    case MeasurementJobState::Pending: return "Pending";
    case MeasurementJobState::RouteRequesting: return "RouteRequesting";
    case MeasurementJobState::Probing: return "Probing";
    case MeasurementJobState::CompleteFresh: return "CompleteFresh";
    case MeasurementJobState::Failed: return "Failed";
    case MeasurementJobState::Expired: return "Expired";
  }
  // Reached only for a value outside the enumerators.
  return "Pending";
}

std::string_view overlay_outcome_name(OverlayOutcome outcome) {
  switch (outcome) {
    case OverlayOutcome::Unspecified: return "Unspecified";
    case OverlayOutcome::Complete: return "Complete";
    case OverlayOutcome::NotServiceable: return "NotServiceable";
    case OverlayOutcome::Failed: return "Failed";
  }
  return "Unspecified";
}

JobCell::JobCell(MeasurementJobSnapshot initial)
    : channel(rt::watch::channel<MeasurementJobSnapshot>(std::move(initial)).first) {}

JobHandle new_job_cell(MeasurementJobSnapshot initial, std::shared_ptr<const rt::Clock> clock) {
  auto cell = std::make_shared<JobCell>(std::move(initial));
  // Must be set before any publish, since every write dereferences it to stamp updated_at_ms.
  cell->clock = std::move(clock);
  return cell;
}

std::uint64_t now_unix_ms(const rt::Clock& clock) { return state::unix_millis(clock); }

MeasurementJobSnapshot new_job_record(const std::string& destination_pop_id, const std::string& game_id,
                                      const std::string& provider, std::uint64_t now_ms) {
  MeasurementJobSnapshot record;
  // With provider pendra, game cs2, pop fra and now 1000, this gives
  // "pendra:cs2:overlay:fra:1000". Two records for the same destination get different ids only
  // when their creation milliseconds differ.
  record.job_id = fmt::format("{}:{}:overlay:{}:{}", provider, game_id, destination_pop_id, now_ms);
  record.destination_pop_id = destination_pop_id;
  record.game_id = game_id;
  record.provider = provider;
  record.created_at_ms = now_ms;
  record.updated_at_ms = now_ms;
  return record;
}

MeasurementJobSnapshot new_job_record_from(const std::string& destination_pop_id, const std::string& game_id,
                                           const std::string& provider, std::uint64_t now_ms,
                                           const MeasurementJobSnapshot& earlier) {
  // Copies only the measurement, route and direct sections. State, outcome, error, explanation,
  // selected transport and completion and expiry times start as in a fresh Pending record.
  MeasurementJobSnapshot record = new_job_record(destination_pop_id, game_id, provider, now_ms);
  record.rtt_ewma_ms = earlier.rtt_ewma_ms;
  record.jitter_ewma_ms = earlier.jitter_ewma_ms;
  record.quality = earlier.quality;
  record.round_trip_loss_pct = earlier.round_trip_loss_pct;
  record.weird_event_pct = earlier.weird_event_pct;
  record.sample_count = earlier.sample_count;
  record.route_summaries = earlier.route_summaries;
  record.route_status = earlier.route_status;
  record.route_progress = earlier.route_progress;
  record.direct = earlier.direct;
  record.egress = earlier.egress;
  return record;
}

std::uint32_t apply_route_plan(MeasurementJobSnapshot& record, const MeasurementRoutePlan& plan,
                               std::optional<DirectProbeSnapshot> direct) {
  record.state = MeasurementJobState::Probing;
  record.overlay_outcome = OverlayOutcome::Unspecified;
  // Entering Probing drops figures and error carried over from a seed, so a seeded record shows no
  // stale overlay numbers once the new route runs.
  reset_overlay_section(record);
  record.error.clear();
  record.direct = std::move(direct);
  record.egress = plan.egress;
  record.route_summaries = plan.route_summaries;
  record.route_status = plan.bundle ? 1 : 2;
  record.route_progress = 10;
  return record.route_status;
}

MeasurementJobSnapshot mark_measurement_job_started(const JobCell& cell) {
  return publish_job_record(cell, [](MeasurementJobSnapshot& r) { r.state = MeasurementJobState::RouteRequesting; });
}

MeasurementJobSnapshot set_measurement_job_route(const JobCell& cell, std::optional<DirectProbeSnapshot> direct,
                                                 const MeasurementRoutePlan& plan) {
  return publish_job_record(cell,
                            [&](MeasurementJobSnapshot& r) { (void)apply_route_plan(r, plan, std::move(direct)); });
}

MeasurementJobSnapshot fail_measurement_job(const JobCell& cell, OverlayOutcome outcome,
                                            std::optional<DirectProbeSnapshot> direct, std::string_view text,
                                            std::optional<SelectionExplanation> explanation) {
  const MeasurementJobSnapshot failed = publish_job_record(cell, [&](MeasurementJobSnapshot& r) {
    // Only a job failing before its route was applied still holds seeded route data, which this
    // clears.
    if (r.state == MeasurementJobState::RouteRequesting) {
      // A record seeded from an older job may still carry that job's route.
      r.route_status = 2;
      r.route_summaries.clear();
      for (std::string& t : r.egress) t.clear();
    }
    r.state = MeasurementJobState::Failed;
    r.overlay_outcome = outcome;
    r.completed_at_ms = now_unix_ms(*cell.clock);
    reset_overlay_section(r);
    // A failed record has no cache expiry.
    r.expires_at_ms = 0;
    r.direct = std::move(direct);
    r.selected_transport = 0;
    // Only transports 0 to 2 are taken from the explanation; anything else, or no explanation,
    // leaves 0.
    if (explanation && explanation->selected_transport() >= 0 && explanation->selected_transport() <= 2) {
      r.selected_transport = static_cast<std::uint32_t>(explanation->selected_transport());
    }
    r.explanation = std::move(explanation);
    r.error = std::string(text);
  });
  TOLV_WARN(kManualMeasurementTarget, "measurement job failed",
            {{"destination_pop_id", failed.destination_pop_id},
             {"job_id", failed.job_id},
             {"overlay_outcome", overlay_outcome_name(failed.overlay_outcome)},
             {"error", failed.error}});
  return failed;
}

MeasurementJobSnapshot fail_measurement_job(const JobCell& cell, OverlayOutcome outcome,
                                            std::optional<DirectProbeSnapshot> direct, std::string_view text) {
  return fail_measurement_job(cell, outcome, std::move(direct), std::string(text), std::nullopt);
}

ProbeLegResult compose_destination_result(const JobCell& cell, const DestinationContext& context,
                                          ProbeLegResult record, MonotonicInstant now) {
  // Saved before the terminal leg may be folded in, so the log can show both the transport and
  // destination RTT.
  const std::optional<double> transport_rtt = record.rtt_ewma_ms;
  const TerminalLegEvaluation terminal = evaluate_terminal_leg(record, now);
  // Only an overlay figure that must reach past the egress takes the terminal leg.
  if (context.measurement_source == 1) add_terminal_leg(record, terminal);

  // The field list is built only when info logging is on for this target.
  if (logging::enabled(logging::Level::kInfo, kManualMeasurementTarget)) {
    std::vector<logging::Field> fields;
    if (transport_rtt) fields.push_back({"overlay_transport_rtt_ms", *transport_rtt});
    if (terminal.terminal_rtt_ms) fields.push_back({"overlay_terminal_rtt_ms", *terminal.terminal_rtt_ms});
    fields.push_back({"overlay_terminal_status", terminal_leg_status_text(terminal.status)});
    if (record.rtt_ewma_ms) fields.push_back({"destination_rtt_ms", *record.rtt_ewma_ms});
    fields.push_back({"destination_measurement_status", measurement_status_text(record.status)});
    fields.push_back({"insufficient_reason", insufficient_reason_text(record.reason)});
    logging::emit_fields(logging::Level::kInfo, kManualMeasurementTarget, "measurement destination result composed",
                         fields);
  }

  (void)publish_job_record(cell, [&](MeasurementJobSnapshot& r) { set_overlay_section(r, record); });
  return record;
}

MeasurementJobSnapshot compose_measurement_result(const JobCell& cell, const state::MeasurementSettings& settings,
                                                  const OverlayLegOutcome& overlay, const DirectLegOutcome& direct,
                                                  const SelectionExplanation& explanation) {
  // Completed maps to Complete, Unavailable to NotServiceable, and Incomplete stays Failed.
  OverlayOutcome code = OverlayOutcome::Failed;
  if (overlay.kind == OverlayLegOutcome::Kind::Completed) code = OverlayOutcome::Complete;
  if (overlay.kind == OverlayLegOutcome::Kind::Unavailable) code = OverlayOutcome::NotServiceable;

  std::optional<DirectProbeSnapshot> direct_section;
  // The direct section is kept for Completed and Incomplete direct legs.
  if (direct.kind != DirectLegOutcome::Kind::TargetUnavailable) direct_section = direct.snapshot;

  // The job fails only when neither leg completed. An empty direct text reads, for example,
  // "measurement unavailable: overlay: X; direct: direct probe did not complete".
  if (overlay.kind != OverlayLegOutcome::Kind::Completed && direct.kind != DirectLegOutcome::Kind::Completed) {
    const std::string text =
        fmt::format("measurement unavailable: overlay: {}; direct: {}", overlay.text,
                    direct.text.empty() ? std::string_view("direct probe did not complete") : direct.text);
    return fail_measurement_job(cell, code, std::move(direct_section), text, explanation);
  }

  return publish_job_record(cell, [&](MeasurementJobSnapshot& r) {
    // A completed overlay leg without a record publishes no overlay figures.
    if (overlay.kind == OverlayLegOutcome::Kind::Completed && overlay.record) {
      set_overlay_section(r, *overlay.record);
    } else {
      reset_overlay_section(r);
    }
    r.direct = std::move(direct_section);
    r.explanation = explanation;
    r.selected_transport = explanation.selected_transport() >= 0 && explanation.selected_transport() < 3
                               ? static_cast<std::uint32_t>(explanation.selected_transport())
                               : 0;
    r.state = MeasurementJobState::CompleteFresh;
    r.overlay_outcome = code;
    r.completed_at_ms = now_unix_ms(*cell.clock);
    // For example, completion at 1000 ms with a 300 s TTL gives 301000. The saturating add keeps a
    // huge TTL from wrapping to an earlier time.
    r.expires_at_ms = saturating_add(r.completed_at_ms, whole_millis(settings.cache_ttl));
  });
}

std::optional<MeasurementJobSnapshot> record_measurement_outcome(
    state::ClientCoreState& state, std::uint64_t runtime_identity, std::uint64_t policy_revision,
    const state::DecisionDestinationKey& key, SelectionExplanation explanation, const OverlayLegOutcome& overlay,
    const DirectLegOutcome& direct, const JobCell& cell, const state::MeasurementSettings& settings) {
  auto stored = std::make_shared<const SelectionExplanation>(explanation);
  // The store must accept the decision record before anything is composed. If it refuses, the job
  // record and generation watch are untouched. Only after the record is published is the revision
  // sent on the generation watch.
  auto composed = state::run_if_current_runtime(
      state.control(), runtime_identity, [&]() -> std::optional<MeasurementJobSnapshot> {
        if (!state.routes().replace_forwarding_decision_record(policy_revision, key, std::move(stored))) {
          return std::nullopt;
        }
        MeasurementJobSnapshot record = compose_measurement_result(cell, settings, overlay, direct, explanation);
        state.routes().forwarding_policy_generation().send(policy_revision);
        return record;
      });
  // Empty when the runtime guard did not run the body; otherwise the body's own result, which may
  // itself be empty.
  if (!composed) return std::nullopt;
  return std::move(*composed);
}

double round_tenth(double value) {
  // For example, 2.25 becomes 22.5, rounds to 23 and gives 2.3. For -0.04, -0.4 rounds to -0.0,
  // which equals 0.0, so +0.0 is returned instead.
  const double rounded = std::round(value * 10.0) / 10.0;
  return rounded == 0.0 ? 0.0 : rounded;
}

}  // namespace tolv::probe_runners
