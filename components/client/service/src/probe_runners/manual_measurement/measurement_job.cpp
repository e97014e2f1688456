// The body of one measurement job: the route request by destination POP, the
// plan and its registration, both legs side by side, the comparison and the
// state store's acceptance of the result.

#include <algorithm>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/emit_fields.hpp"
#include "logging/log.hpp"
#include "networking/connection-quality/profile.hpp"
#include "probe_runners/manual_measurement/legs.hpp"
#include "probe_runners/manual_measurement/manual_measurement.hpp"
#include "probe_runners/manual_measurement/selection.hpp"
#include "state/client_core_state.hpp"
#include "state/first_mile.hpp"
#include "state/pop_catalog.hpp"
#include "state/probe_pause.hpp"
#include "util/uuid.hpp"

namespace tolv::probe_runners {

namespace {

constexpr std::string_view kTarget = "tolv_service::probe_runners::manual_measurement";
constexpr std::string_view kContextUnavailablePrefix = "destination measurement context unavailable:";

std::string_view fallback_reason_name(int code) {
  switch (code) {
    case 1: return "SingleRouteOnly";
    case 2: return "DestKnownNoEligiblePaths";
    case 4: return "DestExcluded";
    case 5: return "EdgeBindUnavailable";
    case 6: return "ProtoVersionUnsupported";
    case 7: return "RateLimited";
    case 8: return "ClientCandidateSetEmpty";
    case 9: return "RouteStateUnavailable";
    case 10: return "ClientFirstMileIneligible";
    default: return "Unspecified";
  }
}

std::uint64_t elapsed_ms(const rt::Clock& clock, MonotonicInstant since) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

void log_completed(const MeasurementJobSnapshot& r, std::uint64_t elapsed) {
  if (!logging::enabled(logging::Level::kInfo, kTarget)) return;
  std::vector<logging::Field> fields = {{"destination_pop_id", r.destination_pop_id},
                                        {"job_id", r.job_id},
                                        {"elapsed_ms", elapsed},
                                        {"overlay_outcome", overlay_outcome_name(r.overlay_outcome)},
                                        {"sample_count", r.sample_count},
                                        {"round_trip_loss_pct", round_tenth(r.round_trip_loss_pct)},
                                        {"weird_event_pct", round_tenth(r.weird_event_pct)}};
  if (r.rtt_ewma_ms) fields.push_back({"rtt_ewma_ms", round_tenth(*r.rtt_ewma_ms)});
  if (r.jitter_ewma_ms) fields.push_back({"jitter_ewma_ms", round_tenth(*r.jitter_ewma_ms)});
  fields.push_back({"selected_route_count", r.route_summaries.size()});
  if (r.direct) {
    fields.push_back({"direct_sample_count", r.direct->sample_count});
    fields.push_back({"direct_round_trip_loss_pct", round_tenth(r.direct->round_trip_loss_pct)});
  }
  const std::string direct_error = r.direct ? r.direct->error : std::string();
  fields.push_back({"direct_error", direct_error});
  fields.push_back({"expires_at_ms", r.expires_at_ms});
  logging::emit_fields(logging::Level::kInfo, kTarget, "measurement job completed", fields);
}

}  // namespace

boost::asio::awaitable<void> run_measurement_job(MeasurementJobInputs in) {
  using namespace boost::asio::experimental::awaitable_operators;
  state::ClientCoreState& state = *in.runtime.state;
  const rt::Clock& clock = state.clock();
  const MonotonicInstant started = clock.now();
  const MeasurementRequest& request = in.request;
  const std::string destination = request.destination_pop_id;
  const connection_quality::ProcessQualityProfile profile =
      connection_quality::quality_profile_for_process(request.game_id);
  const TickHint hint{profile.profile.has_value(), profile.tick_interval_ms};
  const probe_runtime::ProbeSchedule schedule = validated_measurement_schedule(request.settings);
  const MeasurementJobSnapshot job = mark_measurement_job_started(*in.job);

  TOLV_INFO(kTarget, "measurement route request started", {{"destination_pop_id", destination}, {"job_id", job.job_id}});

  const state::FirstMileClassification first_mile = state::classify_first_mile_targets(state);
  const std::uint64_t first_mile_generation = state::pop_catalog(state)->generation;
  const std::string client_id_hex = fmt::format("{:016x}", state.client_instance_id());
  TOLV_INFO(kTarget, "measurement route request prepared",
            {{"destination_pop_id", destination},
             {"job_id", job.job_id},
             {"client_id_hex", client_id_hex},
             {"first_mile_generation", first_mile_generation},
             {"candidate_count", first_mile.usable.size()},
             {"first_mile_metric_count", first_mile.usable.size()},
             {"candidate_entry_pop_ids", fmt::format("{}", first_mile.usable)},
             {"first_mile_metrics", fmt::format("{}", first_mile.usable)}});

  MeasurementRouteQuery query{destination, in.policy.overrides.exact_route_hops, util::new_uuid_v4()};
  auto answer = co_await in.runtime.routes->route_by_destination_pop(std::move(query));
  if (!answer) {
    (void)fail_measurement_job(*in.job, OverlayOutcome::Failed, std::nullopt,
                               "route request failed: " + answer.error().text);
    co_return;
  }

  std::uint64_t selected_bundles = 0;
  std::uint64_t total_bundles = 0;
  for (const auto& [pop, group] : answer->bundle_candidates_by_destination_pop()) {
    total_bundles += static_cast<std::uint64_t>(group.bundle_candidates_size());
    if (pop == destination) selected_bundles = static_cast<std::uint64_t>(group.bundle_candidates_size());
  }
  TOLV_INFO(kTarget, "measurement route response received",
            {{"destination_pop_id", destination},
             {"job_id", job.job_id},
             {"fallback_reason", fallback_reason_name(answer->fallback_reason())},
             {"destination_group_count", answer->bundle_candidates_by_destination_pop_size()},
             {"selected_group_bundle_count", selected_bundles},
             {"total_bundle_count", total_bundles}});

  auto plan = in.runtime.routes->destination_measurement_context(*answer, destination, in.policy.overrides);
  if (!plan) {
    (void)fail_measurement_job(*in.job, OverlayOutcome::Failed, std::nullopt,
                               "route materialization failed: " + plan.error());
    co_return;
  }

  const state::MeasurementKey mk =
      state::measurement_key(request.game_id, request.provider, destination, plan->route_fingerprint);
  const state::DecisionDestinationKey key{mk.first, mk.second, mk.third, std::string(mk.identifier)};
  if (!state.routes().register_decision_destination(in.policy.generation, key)) {
    TOLV_INFO(kTarget, "measurement route discarded after policy change",
              {{"destination_pop_id", destination}, {"job_id", job.job_id}, {"policy_revision", in.policy.generation}});
    co_return;
  }

  if (plan->direct_error && plan->direct_error->failed) {
    const std::string& error = plan->direct_error->text;
    const bool context = error.starts_with(kContextUnavailablePrefix);
    TOLV_WARN(kTarget,
              context ? "measurement direct context unavailable" : "measurement direct target unavailable",
              {{"destination_pop_id", destination}, {"job_id", job.job_id}, {"error", error}});
  }
  std::optional<DirectProbeSnapshot> direct_snapshot;
  if (plan->direct_target) {
    direct_snapshot = state::new_probe_result(state::describe_probe_target(
        plan->direct_target->node_id, plan->direct_target->node_addr.to_string(), plan->direct_target->node_role));
  }
  (void)set_measurement_job_route(*in.job, direct_snapshot, *plan);

  if (plan->bundle) {
    std::vector<std::uint64_t> route_ids;
    std::vector<std::string> entry_ids;
    for (const MeasurementRoute& r : plan->bundle->routes) {
      route_ids.push_back(r.route_id);
      entry_ids.push_back(r.entry_node_id);
    }
    TOLV_INFO(kTarget, "measurement bundle selected",
              {{"destination_pop_id", destination},
               {"job_id", job.job_id},
               {"egress_node_id", plan->egress[0]},
               {"egress_addr", plan->egress[2]},
               {"available_route_count", plan->bundle->available_route_count},
               {"selected_route_count", plan->bundle->routes.size()},
               {"bundle_cost", plan->bundle->bundle_cost},
               {"route_ids", fmt::format("{}", route_ids)},
               {"entry_node_ids", fmt::format("{}", entry_ids)}});
  }

  const auto counters = state.probing().probe_outcome_counters();
  OverlayLegInputs overlay_in{plan->bundle,  plan->overlay_error, in.runtime.overlay,
                              counters,      plan->egress,        plan->destination_context.value_or(DestinationContext{}),
                              in.job,        schedule,            hint,
                              destination,   job.job_id,          state.shared_clock()};
  DirectLegInputs direct_in{plan->direct_error ? plan->direct_error->text
                                               : std::string("direct measurement capability unavailable"),
                            plan->direct_target, in.job, request.settings, schedule, counters,
                            state.shared_clock(), hint};

  std::optional<state::BackgroundProbePause> pause(
      co_await state::pause_background_probing(in.runtime.state, std::chrono::steady_clock::time_point::max()));
  auto overlay_leg = run_manual_overlay_leg(std::move(overlay_in));
  auto direct_leg = run_manual_direct_leg(std::move(direct_in));
  auto [overlay, direct] = co_await (std::move(overlay_leg) && std::move(direct_leg));
  pause.reset();

  SelectionExplanation explanation =
      build_selection_explanation(build_measurement_decision(request.game_id, in.policy, *plan, overlay, direct,
                                                             job.created_at_ms, now_unix_ms(clock)),
                                  2, plan->route_fingerprint, job.job_id);
  auto composed = record_measurement_outcome(state, in.runtime.runtime_identity, in.policy.generation, key,
                                             std::move(explanation), overlay, direct, *in.job, request.settings);
  if (composed) {
    if (composed->state != MeasurementJobState::Failed) log_completed(*composed, elapsed_ms(clock, started));
    co_return;
  }
  if (state.routes().current_forwarding_policy_generation() == in.policy.generation) {
    (void)fail_measurement_job(*in.job, OverlayOutcome::Failed, std::nullopt,
                               "measurement result discarded after route identity changed");
    co_return;
  }
  TOLV_INFO(kTarget, "measurement result discarded after policy change",
            {{"destination_pop_id", destination}, {"job_id", job.job_id}, {"policy_revision", in.policy.generation}});
}

}  // namespace tolv::probe_runners
