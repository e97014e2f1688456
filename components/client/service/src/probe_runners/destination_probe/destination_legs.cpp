/*
 * Runs the two measuring legs of a destination probe under the measurement gate and hands back
 * both results. measure_destination_legs enters the gate first. It then either runs the overlay
 * leg and reads the direct side from the state's cached Steamworks relay pings, or runs
 * run_direct_destination_probe and the overlay leg concurrently. Each leg plans its schedule and
 * turns every early failure into a planned-only result with a status and reason; otherwise it
 * opens a transport, reserves a measurement store sized to the attempt count and drives
 * run_finite_probe. A leg counts its outcome once, and the stop_if_dropped check after each await
 * makes a dropped leg count and log nothing.
 */
#include "probe_runners/destination_probe/destination_legs.hpp"

#include <stdexcept>
#include <tuple>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "logging/log.hpp"
#include "rt/cancellation.hpp"
#include "state/client_core_state.hpp"
#include "state/probing/first_mile.hpp"
#include "state/probing/probe_pause.hpp"
#include "transport/probe/runtime_transport/node_echo_transport.hpp"
#include "util/socket_address.hpp"

namespace tolv::probe_runners {

namespace {

using probe_observability::ProbeSurface;

// Used on exits that end before any result reaches count_leg. It counts nothing unless both the
// counter object and a surface are present, the same rule count_leg keeps.
void count_unavailable(const LegCounting& counting) {
  if (counting.counters && counting.surface) counting.counters->add_unavailable(*counting.surface, 1);
}

// The POP code is checked before the RTT, so an empty code gives MissingSdrPop even when an RTT is
// present. Only with both does the result become Complete, and the RTT becomes its EWMA: 37 ms
// gives rtt_ewma_ms 37.0. All three outcomes carry the SteamworksSnapshot basis.
ProbeLegResult snapshot_result(const PlannedLegSchedule& planned, std::string_view pop_code,
                               std::optional<std::uint32_t> rtt_ms) {
  if (pop_code.empty()) {
    return planned_only_result(planned, MeasurementStatus::Unavailable, InsufficientReason::MissingSdrPop,
                               RttBasis::SteamworksSnapshot);
  }
  if (!rtt_ms) {
    return planned_only_result(planned, MeasurementStatus::Unavailable,
                               InsufficientReason::SteamworksDirectRttUnavailable, RttBasis::SteamworksSnapshot);
  }
  ProbeLegResult result =
      planned_only_result(planned, MeasurementStatus::Complete, InsufficientReason::None, RttBasis::SteamworksSnapshot);
  result.rtt_ewma_ms = static_cast<double>(*rtt_ms);
  return result;
}

// The representative node of the context: the egress one first.
std::optional<std::string> representative_target(const DirectMeasurementContext& context) {
  if (context.has_representative_egress_node_echo_target()) {
    return context.representative_egress_node_echo_target().addr();
  }
  if (context.has_representative_ingress_node_echo_target()) {
    return context.representative_ingress_node_echo_target().addr();
  }
  return std::nullopt;
}

// Read once before an overlay run and once after it; the pair lets callers tell whether the
// loss-mitigation state moved during the run.
std::uint64_t loss_mitigation_revision(const state::ClientCoreState& state) {
  return state.sessions().loss_mitigation_word() >> 7;
}

}  // namespace

// Throwing instead of returning a flag unwinds the caller past its logging, counting and
// co_return. So each await followed by this call is a point where a dropped leg stops with nothing
// reported.
boost::asio::awaitable<void> stop_if_dropped() {
  const boost::asio::cancellation_state cancellation = co_await boost::asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

// Folds unspecified, unavailable and every undefined number into Unavailable; an undefined 7, for
// example, takes the default branch.
DirectStrategy direct_strategy_of(std::int32_t answered) {
  switch (answered) {
    case tolv::api::v1::DIRECT_MEASUREMENT_STRATEGY_STEAMWORKS_SDR: return DirectStrategy::SteamworksSdr;
    case tolv::api::v1::DIRECT_MEASUREMENT_STRATEGY_PENDRA_REPRESENTATIVE_NODE_ECHO:
      return DirectStrategy::PendraRepresentativeNodeEcho;
    default: return DirectStrategy::Unavailable;
  }
}

// Unlike direct_strategy_of, this keeps the two defined unavailable numbers apart from undefined
// ones in the logs.
std::string_view direct_strategy_log_text(std::int32_t answered) {
  switch (answered) {
    case tolv::api::v1::DIRECT_MEASUREMENT_STRATEGY_UNSPECIFIED:
    case tolv::api::v1::DIRECT_MEASUREMENT_STRATEGY_UNAVAILABLE: return "unavailable";
    case tolv::api::v1::DIRECT_MEASUREMENT_STRATEGY_STEAMWORKS_SDR: return "steamworks_sdr";
    case tolv::api::v1::DIRECT_MEASUREMENT_STRATEGY_PENDRA_REPRESENTATIVE_NODE_ECHO:
      return "pendra_representative_node_echo";
    default: return "unknown";
  }
}

// Maps the fields by position: target_sample_count becomes attempt_limit and max_probe_rate_pps
// becomes packet_rate_pps.
LegScheduleParams leg_schedule_params(const DestinationProbeTuning& tuning) {
  return LegScheduleParams{tuning.measurement_duration_ms, tuning.response_timeout_ms, tuning.target_sample_count,
                           tuning.max_probe_rate_pps};
}

// The planner takes duration, rate, attempt limit, then timeout, which is not the struct's field
// order. For {200, 60, 10, 50} it must receive 200, 50, 10, 60; swapped arguments would still
// compile and mis-plan.
PlannedLegSchedule plan_leg(const LegScheduleParams& params) {
  return plan_destination_schedule(params.duration_ms, params.packet_rate_pps, params.attempt_limit,
                                   params.response_timeout_ms);
}

// The error case is checked before the value is dereferenced. Only failed and cancelled runs are
// logged; a completed run returns quietly.
RunEnd log_probe_run_end(const FiniteRunResult& outcome, std::string_view probe_path) {
  if (!outcome) {
    TOLV_DEBUG(kDestinationProbeLogTarget, "logical probe run failed",
               {{"probe_path", probe_path}, {"error", probe_runtime::display_text(outcome.error())}});
    return RunEnd::Failed;
  }
  if (*outcome == probe_runtime::FiniteRunOutcome::Cancelled) {
    TOLV_DEBUG(kDestinationProbeLogTarget, "logical probe run cancelled", {{"probe_path", probe_path}});
    return RunEnd::Cancelled;
  }
  return RunEnd::Completed;
}

// The unavailable tick is kept for results that never touched the network, so a leg whose probes
// all timed out counts its timeouts but no unavailable. Unavailable with 0 sent, 0 replies and 0
// timeouts adds one unavailable. InsufficientEvidence with 10 timeouts adds only 10 timeouts. A
// Complete snapshot result adds nothing.
void count_leg(const ProbeLegResult& result, const LegCounting& counting) {
  if (!counting.counters || !counting.surface) return;
  if (result.status != MeasurementStatus::Complete && result.sent == 0 && result.replies == 0 &&
      result.timeouts == 0) {
    counting.counters->add_unavailable(*counting.surface, 1);
  }
  counting.counters->add_replies(*counting.surface, result.replies);
  counting.counters->add_timeouts(*counting.surface, result.timeouts);
}

boost::asio::awaitable<ProbeLegResult> run_direct_destination_probe(DirectLegRequest request) {
  // The plan is made before any check, so every early result, even an unsupported strategy, still
  // reports the planned schedule.
  const PlannedLegSchedule planned = plan_leg(request.schedule);
  const DirectMeasurementContext empty_context;
  // A missing context is treated as a default message, whose strategy number falls to Unavailable
  // below.
  const DirectMeasurementContext& context = request.context ? *request.context : empty_context;

  std::optional<ProbeLegResult> early;
  util::SocketAddress target;
  switch (direct_strategy_of(context.direct_measurement_strategy())) {
    case DirectStrategy::SteamworksSdr:
      // Takes the RTT from the request's snapshot and the POP code from the context; the
      // snapshot's own pop_code is not consulted. The result waits in early and is counted below
      // through count_leg.
      early = snapshot_result(planned, context.destination_pop_id(),
                              request.steamworks_snapshot ? std::optional(request.steamworks_snapshot->rtt_ms)
                                                          : std::nullopt);
      break;
    case DirectStrategy::PendraRepresentativeNodeEcho: {
      const auto text = representative_target(context);
      if (!text) {
        // This exit and the parse failure below count through count_unavailable and return at
        // once. They never reach count_leg, so each is counted once.
        count_unavailable(request.counting);
        co_return planned_only_result(planned, MeasurementStatus::Unavailable,
                                      InsufficientReason::MissingRepresentativeTarget);
      }
      // Only a literal socket address parses here. A string without a port, or with a host name,
      // leaves parsed empty.
      auto parsed = util::parse_socket_address(*text);
      if (!parsed) {
        count_unavailable(request.counting);
        co_return planned_only_result(planned, MeasurementStatus::Unavailable,
                                      InsufficientReason::InvalidRepresentativeTarget);
      }
      target = *parsed;
      break;
    }
    case DirectStrategy::Unavailable:
      early = planned_only_result(planned, MeasurementStatus::Unavailable, InsufficientReason::UnsupportedStrategy);
      break;
  }
  // Snapshot and unsupported-strategy results end here without opening anything. count_leg adds
  // one unavailable unless the snapshot was Complete.
  if (early) {
    count_leg(*early, request.counting);
    co_return *early;
  }

  // The validated schedule feeds both the transport opening and the run, so cadence, timeout, rate
  // and attempt limit agree between them.
  const probe_runtime::ProbeSchedule schedule = validated_destination_schedule(planned);
  runtime_transport::NodeEchoOpening opening{schedule.cadence, schedule.response_timeout, schedule.rate_limit_pps,
                                             schedule.attempt_limit, target, false};
  auto connecting = runtime_transport::connect_node_echo_transport(std::move(opening), request.clock);
  auto transport = co_await std::move(connecting);
  // Checked after the connect completes, so a leg dropped while connecting neither logs nor counts
  // the outcome.
  co_await stop_if_dropped();
  if (!transport) {
    TOLV_DEBUG(kDestinationProbeLogTarget, "direct logical probe flow unavailable",
               {{"error", probe_runtime::display_text(transport.error())}});
    ProbeLegResult failed =
        planned_only_result(planned, MeasurementStatus::Unavailable, InsufficientReason::TransportBindFailed);
    count_leg(failed, request.counting);
    co_return failed;
  }
  // Sized to planned.attempt_count. A reservation failure is reported under the same
  // TransportBindFailed reason as a failed connect.
  auto store = measurement::new_probe_measurement_store(planned.attempt_count);
  if (!store) {
    TOLV_DEBUG(kDestinationProbeLogTarget, "direct measurement storage unavailable", {{"error", store.error()}});
    ProbeLegResult failed =
        planned_only_result(planned, MeasurementStatus::Unavailable, InsufficientReason::TransportBindFailed);
    count_leg(failed, request.counting);
    co_return failed;
  }
  // The leg's own token, which nothing cancels: the leg stops early only by being dropped.
  rt::CancellationToken never;
  auto running = probe_runtime::run_finite_probe(std::move(*transport), schedule, never, *store, request.clock);
  const FiniteRunResult run = co_await std::move(running);
  // The run end is classified only after this check, so a dropped leg logs no cancelled or failed
  // run.
  co_await stop_if_dropped();
  const RunEnd end = log_probe_run_end(run, "direct");
  // No terminal leg is passed on the direct path, so direct results never carry one.
  ProbeLegResult result =
      probe_leg_result(planned, *store, request.quality_features_requested, request.profile_tick_ms, std::nullopt, end);
  count_leg(result, request.counting);
  co_return result;
}

boost::asio::awaitable<ProbeLegResult> run_overlay_destination_probe(OverlayLegRequest request,
                                                                     probe_runtime::ProbeSchedule schedule) {
  // Derived from the already validated schedule, so the reported plan matches what would run, even
  // on the failure exits below.
  const PlannedLegSchedule summary = validated_finite_attempt_count(schedule);
  // A failure here counts its one unavailable and ends the leg; it is not counted again.
  if (request.targets.empty()) {
    count_unavailable(request.counting);
    // Overlay failures report InsufficientEvidence, while the direct leg's failures report
    // Unavailable.
    co_return planned_only_result(summary, MeasurementStatus::InsufficientEvidence, InsufficientReason::NoTargets);
  }
  // Past the empty-targets exit, a zero attempt count is thrown as std::logic_error rather than
  // returned as a status.
  if (summary.attempt_count == 0) throw std::logic_error("effective destination attempt count is non-zero");
  // Captured before the transport opens, so the pair stored at the end spans the whole run.
  const std::uint64_t revision_at_start = loss_mitigation_revision(*request.state);

  runtime_transport::OverlayOpening opening{
      .targets = {request.targets.begin(), request.targets.end()},
      .cadence = schedule.cadence,
      .response_timeout = schedule.response_timeout,
      .rate_limit = schedule.rate_limit_pps,
      .attempt_limit = summary.attempt_count,
      .track_late = false,
      .copy_mode = request.copy_plan,
      .stamp = false,
  };
  // Opened without an await, on the registry, socket and state from the request. A copy plan the
  // transport cannot open also ends the leg here.
  auto transport = runtime_transport::open_overlay_probe_transport(request.registry, request.overlay_socket,
                                                                   request.state, std::move(opening), request.clock);
  if (!transport) {
    TOLV_DEBUG(kDestinationProbeLogTarget, "overlay logical probe flow unavailable",
               {{"error", probe_runtime::display_text(transport.error())}});
    count_unavailable(request.counting);
    co_return planned_only_result(summary, MeasurementStatus::InsufficientEvidence,
                                  InsufficientReason::TransportBindFailed);
  }
  auto store = measurement::new_probe_measurement_store(summary.attempt_count);
  if (!store) {
    TOLV_DEBUG(kDestinationProbeLogTarget, "overlay measurement storage unavailable", {{"error", store.error()}});
    // The transport is released before returning, so nothing it opened outlives the failed leg.
    transport->reset();
    count_unavailable(request.counting);
    co_return planned_only_result(summary, MeasurementStatus::InsufficientEvidence,
                                  InsufficientReason::TransportBindFailed);
  }
  rt::CancellationToken never;
  auto running = probe_runtime::run_finite_probe(std::move(*transport), schedule, never, *store, request.clock);
  const FiniteRunResult run = co_await std::move(running);
  co_await stop_if_dropped();
  const RunEnd end = log_probe_run_end(run, "overlay");
  ProbeLegResult result = probe_leg_result(summary, *store, request.quality_features_requested,
                                           request.profile_tick_ms, kept_terminal_leg(*store), end);
  // Equal values mean the loss-mitigation revision did not change while the overlay was probing.
  result.loss_mitigation_revisions = std::pair(revision_at_start, loss_mitigation_revision(*request.state));
  count_leg(result, request.counting);
  co_return result;
}

boost::asio::awaitable<ProbeLegResult> overlay_destination_probe_with_schedule(OverlayLegRequest request,
                                                                               LegScheduleParams params) {
  // Plans and validates from params the same way the direct leg does from its own schedule, then
  // runs the overlay leg with the result.
  const probe_runtime::ProbeSchedule schedule = validated_destination_schedule(plan_leg(params));
  auto leg = run_overlay_destination_probe(std::move(request), schedule);
  co_return co_await std::move(leg);
}

ProbeLegResult steamworks_direct_evidence(const state::ClientCoreState& state, std::string_view pop_code,
                                          const PlannedLegSchedule& planned, const LegCounting& counting) {
  // How pop_code matches a cache key is decided by cached_relay_entry. A miss leaves the RTT empty
  // and gives SteamworksDirectRttUnavailable.
  const auto entry = state::cached_relay_entry(state, pop_code);
  ProbeLegResult result =
      snapshot_result(planned, pop_code, entry ? std::optional(entry->value) : std::optional<std::uint32_t>());
  if (entry) {
    // An expired entry is clamped to zero, and the remaining time is truncated to whole
    // milliseconds: an entry expiring 30 s ahead gives about 30000. The value is set whenever an
    // entry exists, even if the status is not Complete.
    const auto left = entry->expires_at - std::chrono::steady_clock::now();
    result.snapshot_valid_for_ms =
        left.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
  }
  // Only a miss is counted here; a Complete snapshot adds no replies or timeouts.
  if (result.status != MeasurementStatus::Complete) count_unavailable(counting);
  return result;
}

std::vector<runtime_transport::OverlayTarget> overlay_probe_targets(const std::vector<BundleRoute>& routes,
                                                                    const util::SocketAddress& destination) {
  const std::array<std::uint8_t, 4> tag =
      destination.is_v4() ? destination.v4_octets() : std::array<std::uint8_t, 4>{0, 0, 0, 0};
  std::vector<runtime_transport::OverlayTarget> targets;
  targets.reserve(routes.size());
  for (const auto& route : routes) targets.push_back({route.entry, route.route_id, tag});
  return targets;
}

boost::asio::awaitable<DestinationLegResults> measure_destination_legs(
    std::shared_ptr<state::ClientCoreState> state, DirectStrategy strategy, DirectLegRequest direct,
    OverlayLegRequest overlay, LegScheduleParams params, std::chrono::steady_clock::time_point pause_deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The guard is held for the coroutine's lifetime, so it covers both legs. It is released when
  // the frame is destroyed, whether by co_return, an exception or a drop.
  auto entering = state::enter_measurement_gate(state, pause_deadline);
  const state::MeasurementGateGuard gate = co_await std::move(entering);
  co_await stop_if_dropped();
  // Here the direct side is read from the state's relay cache, not from the request's snapshot or
  // from probes, and only after the overlay leg has finished. It is planned from params rather
  // than from direct.schedule.
  if (strategy == DirectStrategy::SteamworksSdr) {
    auto overlay_leg = overlay_destination_probe_with_schedule(std::move(overlay), params);
    ProbeLegResult overlay_result = co_await std::move(overlay_leg);
    co_await stop_if_dropped();
    ProbeLegResult direct_result =
        steamworks_direct_evidence(*state, direct.context ? direct.context->destination_pop_id() : std::string(),
                                   plan_leg(params), direct.counting);
    co_return DestinationLegResults{std::move(direct_result), std::move(overlay_result)};
  }
  // Both legs are created first and then combined. The && operator runs them concurrently, waits
  // for both, and cancels the other if one throws.
  auto direct_leg = run_direct_destination_probe(std::move(direct));
  auto overlay_leg = overlay_destination_probe_with_schedule(std::move(overlay), params);
  auto both_legs = std::move(direct_leg) && std::move(overlay_leg);
  // No structured binding: GCC 12 misplaces them in coroutine frames.
  std::tuple<ProbeLegResult, ProbeLegResult> results = co_await std::move(both_legs);
  co_await stop_if_dropped();
  co_return DestinationLegResults{std::move(std::get<0>(results)), std::move(std::get<1>(results))};
}

}  // namespace tolv::probe_runners
