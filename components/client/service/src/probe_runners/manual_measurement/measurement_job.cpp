// The body of one measurement job: the route request by destination POP, the
// plan and its registration, both legs side by side, the comparison and the
// state store's acceptance of the result.

#include <algorithm>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/emit_fields.hpp"
#include "logging/log.hpp"
#include "networking/connection-quality/profile.hpp"
#include "overlay_estimate/overlay_estimate.hpp"
#include "platform/interface_lookup.hpp"
#include "probe_runners/manual_measurement/legs.hpp"
#include "probe_runners/manual_measurement/log_target.hpp"
#include "probe_runners/manual_measurement/manual_measurement.hpp"
#include "probe_runners/manual_measurement/route_source.hpp"
#include "probe_runners/manual_measurement/selection.hpp"
#include "route_analytics/route_request_analytics.hpp"
#include "routing/route_provider_error.hpp"
#include "rt/blocking.hpp"
#include "state/client_core_state.hpp"
#include "state/probing/first_mile.hpp"
#include "state/probing/pop_catalog.hpp"
#include "state/probing/probe_pause.hpp"
#include "state/sessions/route_analytics.hpp"
#include "transport/access_network.hpp"
#include "util/uuid.hpp"

namespace tolv::probe_runners {

namespace {

// Error texts that begin with this 44-byte prefix are logged as an unavailable direct context. Any
// other direct plan error, including one shorter than the prefix, is logged as an unavailable
// target.
constexpr std::string_view kContextUnavailablePrefix = "destination measurement context unavailable:";

// Request kind stored in the analytics trace of every route request this job sends; the tests read
// it back as request_kind 2.
constexpr std::uint32_t kByDestinationPopRequest = 2;

// Routing error kinds 0 to 5 as route analytics outcomes: timed out, request
// failed or invalid response.
std::uint32_t routing_error_outcome(std::uint8_t kind) {
  // Indexed by the routing error kind. For example, kind 0 yields kOutcomes[0], which is 3, and
  // kind 3 yields 4. A kind of 6 or more is past the six entries and falls back to
  // kRouteOutcomeRequestFailed instead of reading out of bounds.
  static constexpr std::uint32_t kOutcomes[] = {3, 2, 2, 4, 2, 4};
  return kind < std::size(kOutcomes) ? kOutcomes[kind] : route_analytics::kRouteOutcomeRequestFailed;
}

// Only while a route analytics recorder is installed.
void record_route_request(state::ClientCoreState& state, const state::RouteRequestAnalyticsContext& trace,
                          std::uint32_t outcome, const RouteAnswer* answer, std::uint64_t elapsed) {
  const auto recorder = state.sessions().route_analytics_recorder();
  if (!recorder) return;
  // The answer is copied into an optional so that a failed request, passed as nullptr, is recorded
  // with no answer, while a successful one carries its full contents.
  std::optional<RouteAnswer> copy;
  if (answer != nullptr) copy = *answer;
  route_analytics::record_route_request_completed(*recorder, trace, outcome, std::move(copy), elapsed, state.clock());
}

// The kind of local network that reaches the entry nodes; asks the system per
// address, so it runs on the blocking pool.
boost::asio::awaitable<std::string> classify_entry_path_network(std::vector<util::SocketAddress> entries) {
  // The entry addresses are moved into the task, so it owns them while it runs off the coroutine;
  // both the interface lookup and the classification happen there.
  auto job = rt::spawn_blocking("entry path network", [entries = std::move(entries)] {
    const auto lookup = platform::linux_interface_lookup();
    const transport::AccessNetworkType kind = transport::classify_access_network(entries, *lookup);
    return std::string(transport::access_network_label(static_cast<std::uint32_t>(kind)));
  });
  auto label = co_await std::move(job);
  // When the blocking task yields no value, the label falls back to the unknown estimate, so the
  // caller always receives a string.
  co_return label ? std::move(*label) : std::string(overlay_estimate::kUnknownEstimate);
}

// Both legs to their ends; neither is cancelled when the other finishes.
boost::asio::awaitable<std::tuple<OverlayLegOutcome, DirectLegOutcome>> join_legs(OverlayLegInputs overlay,
                                                                                DirectLegInputs direct) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Results arrive as a tuple in operand order, overlay first and direct second, which is what
  // std::get<0> and std::get<1> rely on in run_measurement_job.
  auto both = run_manual_overlay_leg(std::move(overlay)) && run_manual_direct_leg(std::move(direct));
  co_return co_await std::move(both);
}

// Milliseconds since an earlier reading. A negative difference is clamped to 0 instead of being
// cast into a huge unsigned value.
std::uint64_t elapsed_ms(const rt::Clock& clock, MonotonicInstant since) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

void log_completed(const MeasurementJobSnapshot& r, std::uint64_t elapsed) {
  // Returns before the field vector is built when info logging is off for this target.
  if (!logging::enabled(logging::Level::kInfo, kManualMeasurementTarget)) return;
  std::vector<logging::Field> fields = {{"destination_pop_id", r.destination_pop_id},
                                        {"job_id", r.job_id},
                                        {"elapsed_ms", elapsed},
                                        {"overlay_outcome", overlay_outcome_name(r.overlay_outcome)},
                                        {"sample_count", r.sample_count},
                                        {"round_trip_loss_pct", round_tenth(r.round_trip_loss_pct)},
                                        {"weird_event_pct", round_tenth(r.weird_event_pct)}};
  // RTT and jitter are logged only when the snapshot holds them, so the event omits them rather
  // than logging a placeholder.
  if (r.rtt_ewma_ms) fields.push_back({"rtt_ewma_ms", round_tenth(*r.rtt_ewma_ms)});
  if (r.jitter_ewma_ms) fields.push_back({"jitter_ewma_ms", round_tenth(*r.jitter_ewma_ms)});
  fields.push_back({"selected_route_count", r.route_summaries.size()});
  if (r.direct) {
    fields.push_back({"direct_sample_count", r.direct->sample_count});
    fields.push_back({"direct_round_trip_loss_pct", round_tenth(r.direct->round_trip_loss_pct)});
  }
  // direct_error is always emitted, and it is empty when there is no direct snapshot, so the
  // completion event has the field either way.
  const std::string direct_error = r.direct ? r.direct->error : std::string();
  fields.push_back({"direct_error", direct_error});
  fields.push_back({"expires_at_ms", r.expires_at_ms});
  logging::emit_fields(logging::Level::kInfo, kManualMeasurementTarget, "measurement job completed", fields);
}

}  // namespace

// Drives one job to its final record. It marks the job started, asks the route source for routes
// by destination POP, records the request in route analytics and materializes a plan. It then
// registers the decision destination under the captured policy generation, runs both legs while
// background probing is paused, builds the comparison and hands it to the state store. Each early
// exit either fails the job through fail_measurement_job or, after a policy change, only logs and
// leaves the record as it stands.
boost::asio::awaitable<void> run_measurement_job(MeasurementJobInputs in) {
  state::ClientCoreState& state = *in.runtime.state;
  const rt::Clock& clock = state.clock();
  const MonotonicInstant started = clock.now();
  const MeasurementRequest& request = in.request;
  // A copy, used as the plan's destination and in every log event.
  const std::string destination = request.destination_pop_id;
  const connection_quality::ProcessQualityProfile profile =
      connection_quality::quality_profile_for_process(request.game_id);
  // The hint carries whether the game has a quality profile, together with its tick interval; both
  // legs and the decision receive it.
  const TickHint hint{profile.profile.has_value(), profile.tick_interval_ms};
  const probe_runtime::ProbeSchedule schedule = validated_measurement_schedule(request.settings);
  // Snapshot taken at start; its job_id and created_at_ms are reused for logs, the decision and
  // the explanation.
  const MeasurementJobSnapshot job = mark_measurement_job_started(*in.job);

  TOLV_INFO(kManualMeasurementTarget, "measurement route request started",
            {{"destination_pop_id", destination}, {"job_id", job.job_id}});

  const state::FirstMileRouteRequestMetrics first_mile = state::first_mile_route_request_metrics(state);
  routing::RouteRequest route_request =
      destination_pop_route_request(state.client_instance_id(), first_mile, destination, in.policy.overrides.exact_route_hops);
  std::vector<std::string> metric_labels = routing::first_mile_metric_labels(route_request.first_mile_metrics_by_pop_id);
  // Sorting affects only the logged list, so the field reads the same for the same metrics
  // whatever order first_mile_metric_labels returns them in.
  std::stable_sort(metric_labels.begin(), metric_labels.end());
  TOLV_INFO(kManualMeasurementTarget, "measurement route request prepared",
            {{"destination_pop_id", destination},
             {"job_id", job.job_id},
             // The log keeps its lower-case form; the request itself carries upper case.
             {"client_id_hex", fmt::format("{:016x}", state.client_instance_id())},
             {"first_mile_generation", first_mile.generation},
             {"candidate_count", route_request.candidate_entry_pop_ids.size()},
             {"first_mile_metric_count", route_request.first_mile_metrics_by_pop_id.size()},
             {"candidate_entry_pop_ids", fmt::format("{}", route_request.candidate_entry_pop_ids)},
             {"first_mile_metrics", fmt::format("{}", metric_labels)}});

  // A fresh v4 UUID per request identifies it both to the route source and to analytics; the tests
  // see it as a 36-character id.
  const state::RouteRequestAnalyticsContext trace{util::new_uuid_v4(), kByDestinationPopRequest, std::nullopt};
  // Kept apart from started: this instant times only the route request, for analytics.
  const MonotonicInstant requested = clock.now();
  // Awaitables are built first: GCC 12 destroys temporaries of a co_await expression twice.
  auto asking = in.runtime.routes->route_by_destination_pop(MeasurementRouteQuery{route_request, trace.route_request_id});
  auto answer = co_await std::move(asking);
  // On a routing error, analytics gets the mapped outcome with no answer, and the job fails with
  // the error's own text appended. No plan, registration or leg runs.
  if (!answer) {
    record_route_request(state, trace, routing_error_outcome(answer.error().kind), nullptr,
                         elapsed_ms(clock, requested));
    (void)fail_measurement_job(*in.job, OverlayOutcome::Failed, std::nullopt,
                               "route request failed: " + answer.error().text);
    co_return;
  }

  // Taken before the plan is materialized, so the recorded latency covers only the route request.
  const std::uint64_t response_elapsed = elapsed_ms(clock, requested);
  std::uint64_t selected_bundles = 0;
  std::uint64_t total_bundles = 0;
  // Sums candidates over every group and keeps the destination's own count. For example, groups
  // fra with 2 candidates and ams with 1, with destination fra, give selected 2 and total 3. A
  // destination missing from the answer leaves selected at 0.
  for (const auto& [pop, group] : answer->destination_groups) {
    total_bundles += static_cast<std::uint64_t>(group.bundle_candidates_size());
    if (pop == destination) selected_bundles = static_cast<std::uint64_t>(group.bundle_candidates_size());
  }
  TOLV_INFO(kManualMeasurementTarget, "measurement route response received",
            {{"destination_pop_id", destination},
             {"job_id", job.job_id},
             {"fallback_reason", routing::route_fallback_reason_short_name(answer->fallback_reason)},
             {"destination_group_count", answer->destination_groups.size()},
             {"selected_group_bundle_count", selected_bundles},
             {"total_bundle_count", total_bundles}});

  auto plan = in.runtime.routes->destination_measurement_context(*answer, destination, in.policy.overrides);
  // The request is recorded as a success once an answer arrives, even when the plan below fails;
  // analytics judges the routing answer, not its materialization.
  record_route_request(state, trace, route_analytics::kRouteOutcomeSucceeded, &*answer, response_elapsed);
  if (!plan) {
    (void)fail_measurement_job(*in.job, OverlayOutcome::Failed, std::nullopt,
                               "route materialization failed: " + plan.error());
    co_return;
  }

  const state::MeasurementKey mk =
      state::measurement_key(request.game_id, request.provider, destination, plan->route_fingerprint);
  // The key holds the three parts of the measurement key plus its identifier as an owned string;
  // the same key is later passed to record_measurement_outcome.
  const state::DecisionDestinationKey key{mk.first, mk.second, mk.third, std::string(mk.identifier)};
  // Registration is tied to the policy generation captured in the inputs. When it is refused, the
  // job ends here without touching the job record.
  if (!state.routes().register_decision_destination(in.policy.generation, key)) {
    TOLV_INFO(kManualMeasurementTarget, "measurement route discarded after policy change",
              {{"destination_pop_id", destination}, {"job_id", job.job_id}, {"policy_revision", in.policy.generation}});
    co_return;
  }

  // Only logged here; the error text still reaches the direct leg below as its reason when there
  // is no target.
  if (plan->direct_error && plan->direct_error->failed) {
    const std::string& error = plan->direct_error->text;
    const bool context = error.starts_with(kContextUnavailablePrefix);
    TOLV_WARN(kManualMeasurementTarget,
              context ? "measurement direct context unavailable" : "measurement direct target unavailable",
              {{"destination_pop_id", destination}, {"job_id", job.job_id}, {"error", error}});
  }
  std::optional<DirectProbeSnapshot> direct_snapshot;
  // With no direct target, the snapshot stays empty and the route is published without a direct
  // probe entry.
  if (plan->direct_target) {
    direct_snapshot = state::new_probe_result(state::describe_probe_target(
        plan->direct_target->node_id, plan->direct_target->node_addr.to_string(), plan->direct_target->node_role));
  }
  std::vector<util::SocketAddress> entries;
  if (plan->bundle) {
    for (const MeasurementRoute& r : plan->bundle->routes) entries.push_back(r.entry_addr);
  }
  // Classification starts now, so it overlaps the legs and is awaited only after the decision. It
  // still runs when there is no bundle, then with no addresses.
  const auto executor = co_await boost::asio::this_coro::executor;
  rt::JoinHandle<std::string> network_kind =
      rt::spawn(executor, "measurement network kind", classify_entry_path_network(std::move(entries)));
  (void)set_measurement_job_route(*in.job, direct_snapshot, *plan);

  if (plan->bundle) {
    std::vector<std::uint64_t> route_ids;
    std::vector<std::string> entry_ids;
    for (const MeasurementRoute& r : plan->bundle->routes) {
      route_ids.push_back(r.route_id);
      entry_ids.push_back(r.entry_node_id);
    }
    // egress[0] and egress[2] are logged as the egress node id and address.
    TOLV_INFO(kManualMeasurementTarget, "measurement bundle selected",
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

  // One counter set is shared by both legs.
  const auto counters = state.probing().probe_outcome_counters();
  OverlayLegInputs overlay_in{plan->bundle,  plan->overlay_error, in.runtime.overlay,
                              counters,      plan->egress,        plan->destination_context.value_or(DestinationContext{}),
                              in.job,        schedule,            hint,
                              destination,   job.job_id,          state.shared_clock()};
  // With no direct plan error, this default text becomes the leg's reason if it has no target;
  // with an error, the plan's own text is used instead.
  DirectLegInputs direct_in{plan->direct_error ? plan->direct_error->text
                                               : std::string("direct measurement capability unavailable"),
                            plan->direct_target, in.job, request.settings, schedule, counters,
                            state.shared_clock(), hint};

  // The pause has no deadline. It lasts until the optional is reset right after both legs return,
  // so building the decision and writing to the store happen with background probing resumed.
  auto pausing = state::pause_background_probing(in.runtime.state, std::chrono::steady_clock::time_point::max());
  std::optional<state::BackgroundProbePause> pause(co_await std::move(pausing));
  // The legs write the one job record: on one strand they never run at the same
  // instant, even on a run-time of several threads.
  auto joining = boost::asio::co_spawn(boost::asio::make_strand(executor),
                                       join_legs(std::move(overlay_in), std::move(direct_in)),
                                       boost::asio::use_awaitable);
  auto legs = co_await std::move(joining);
  pause.reset();
  const OverlayLegOutcome& overlay = std::get<0>(legs);
  const DirectLegOutcome& direct = std::get<1>(legs);

  // The decision takes the job's creation time, the current wall-clock time and the hint's tick
  // interval, along with the loss mitigation settings and the route describer.
  ComparisonOutcome decision = build_measurement_decision(request.game_id, in.policy, *plan, overlay, direct,
                                                          job.created_at_ms, now_unix_ms(clock), hint.tick_interval_ms,
                                                          state.sessions().loss_mitigation_settings(),
                                                          in.runtime.describe_route);
  // Awaited after the decision so that classification overlapped the legs. The label is attached
  // only when the evidence has an overlay part; otherwise it is dropped.
  auto collecting = overlay_estimate::await_overlay_estimate(std::move(network_kind));
  std::string network = co_await std::move(collecting);
  if (decision.evidence.has_overlay()) {
    decision.evidence.mutable_overlay_estimate_comparison()->set_access_network_type(std::move(network));
  }
  // Provenance 2, the plan fingerprint and the job id go into the explanation, and the tests read
  // all three back.
  SelectionExplanation explanation =
      build_selection_explanation(std::move(decision), 2, plan->route_fingerprint, job.job_id);
  // An empty result means the store refused the outcome. A snapshot in the Failed state is
  // returned without the completion log.
  auto composed = record_measurement_outcome(state, in.runtime.runtime_identity, in.policy.generation, key,
                                             std::move(explanation), overlay, direct, *in.job, request.settings);
  if (composed) {
    if (composed->state != MeasurementJobState::Failed) log_completed(*composed, elapsed_ms(clock, started));
    co_return;
  }
  // A refusal while the policy generation is still the captured one is put down to a runtime
  // identity change and fails the job. Otherwise the policy changed, so the job is only logged and
  // left in its current state.
  if (state.routes().current_forwarding_policy_generation() == in.policy.generation) {
    (void)fail_measurement_job(*in.job, OverlayOutcome::Failed, std::nullopt,
                               "measurement result discarded after route identity changed");
    co_return;
  }
  TOLV_INFO(kManualMeasurementTarget, "measurement result discarded after policy change",
            {{"destination_pop_id", destination}, {"job_id", job.job_id}, {"policy_revision", in.policy.generation}});
}

}  // namespace tolv::probe_runners
