/*
 * Keeps one destination POP under waiting measurement: it asks for a route plan, opens a direct
 * and an overlay probe arm, runs a comparison plan task, and publishes the target's status on each
 * change. All per-target state sits in an optional WaitingGeneration slot numbered by
 * route_generation; arm events and plan results carry that number and are ignored when it no
 * longer matches. run_waiting_generation prepares a first generation, then selects over
 * cancellation, arm events, plan results, first-mile changes and retry or refresh timers. A
 * refresh either keeps the generation and restarts only idle arms, or shuts the old one down
 * before opening new arms. Cancellation or a failed status send shuts the slot down and ends the
 * loop.
 */
#include "probe_runners/waiting_measurement/generation.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "logging/log.hpp"
#include "probe_observability/probe_outcome_counters.hpp"
#include "networking/connection-quality/profile.hpp"
#include "probe_runners/destination_prediction/destination_prediction.hpp"
#include "probe_runners/destination_prediction/transport_prediction.hpp"
#include "probe_runners/destination_probe/destination_legs.hpp"
#include "routing/forwarding_policy/forwarding_policy.hpp"
#include "state/probing/probe_pause.hpp"
#include "probe_runners/manual_measurement/job_record.hpp"
#include "probe_runners/manual_measurement/route_source.hpp"
#include "rt/select.hpp"
#include "state/client_core_state.hpp"
#include "state/probing/first_mile.hpp"
#include "state/probing/pop_catalog.hpp"
#include "state/sessions/route_events.hpp"
#include "transport/probe/runtime_transport/node_echo_transport.hpp"
#include "util/uuid.hpp"

namespace tolv::probe_runners {

namespace waiting_generation {

constexpr std::string_view kGenerationTarget = "tolv_service::probe_runners::waiting_measurement::generation";
constexpr std::uint32_t kByDestinationPopRequest = 2;
constexpr std::int32_t kWaitingProvenance = 3;
// Depth of the channel that carries comparison plan results back to the loop.
constexpr std::size_t kPlanResultCapacity = 4;

using JoinResult = std::expected<void, rt::JoinError>;

std::uint64_t saturating_next(std::uint64_t v) {
  // Stops at the maximum instead of wrapping to 0.
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

// The same key is used to register the destination, to look up a stored decision and to store a
// new one, so all three must use the plan's fingerprint.
state::DecisionDestinationKey decision_key(const WaitingMeasurementTarget& target, std::string_view fingerprint) {
  const state::MeasurementKey mk =
      state::measurement_key(target.game_id, target.provider, target.destination_pop_id, fingerprint);
  return state::DecisionDestinationKey{mk.first, mk.second, mk.third, std::string(mk.identifier)};
}

boost::asio::awaitable<void> join_arm_into(rt::JoinHandle<void>& task, std::optional<JoinResult>& out) {
  // Stored right after the join returns: a join that loses the race took nothing.
  out = co_await task.join();
}

// An empty argument means no deadline, so the other value wins; with both empty, the result is
// empty.
std::optional<state::MonotonicInstant> earliest(std::optional<state::MonotonicInstant> a,
                                                std::optional<state::MonotonicInstant> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// These accessors pick the arm's field; any arm other than Direct maps to the overlay fields.
std::optional<WaitingArmHandle>& arm_slot(WaitingGeneration& g, WaitingArm arm) {
  return arm == WaitingArm::Direct ? g.direct_arm : g.overlay_arm;
}
std::optional<WaitingWindowReport>& quality_slot(WaitingGeneration& g, WaitingArm arm) {
  return arm == WaitingArm::Direct ? g.direct_quality : g.overlay_quality;
}
std::string& text_slot(WaitingGeneration& g, WaitingArm arm) {
  return arm == WaitingArm::Direct ? g.direct_text : g.overlay_text;
}
std::optional<state::MonotonicInstant>& retry_slot(WaitingGeneration& g, WaitingArm arm) {
  return arm == WaitingArm::Direct ? g.direct_retry_at : g.overlay_retry_at;
}

// A fresh report holding only its timestamp, installed whenever an arm starts, so the status shows
// an arm with no windows yet.
WaitingWindowReport empty_report(std::uint64_t now_unix_ms) {
  WaitingWindowReport report;
  report.sampled_at_unix_ms = now_unix_ms;
  return report;
}

// The arm's opening, holding only what it needs of the plan.
boost::asio::awaitable<WaitingArmOpening> open_waiting_arm_transport(WaitingRuntimeContext runtime, WaitingArm arm,
                                                                     std::optional<SelectedBundle> bundle,
                                                                     std::optional<DirectTarget> target) {
  // Both arms share the same cadence, response timeout and rate limit.
  const auto cadence = util::Duration::from_chrono(kWaitingArmCadence);
  const auto timeout = util::Duration::from_chrono(kWaitingArmResponseTimeout);
  const auto& counters = runtime.state->probing().probe_outcome_counters();
  // The overlay is opened only with a bundle and the direct arm only with a target; with neither,
  // the result is WaitingNoTarget, which start_waiting_arm treats as unavailable without a retry.
  if (arm == WaitingArm::Overlay && bundle) {
    std::vector<BundleRoute> routes;
    routes.reserve(bundle->routes.size());
    for (const MeasurementRoute& r : bundle->routes) routes.push_back(BundleRoute{r.entry_addr, r.route_id});
    const auto targets = overlay_probe_targets(routes, util::SocketAddress::v4(bundle->target_parameter, 0));
    runtime_transport::OverlayOpening opening{
        .targets = {targets.begin(), targets.end()},
        .cadence = cadence,
        .response_timeout = timeout,
        .rate_limit = kWaitingArmRatePps,
        .attempt_limit = 0,
        .track_late = true,
        .copy_mode = {},
        .stamp = false,
    };
    std::string failure;
    auto registry = runtime.registry;
    // A missing registry or socket is handled like an open error: it is counted as unavailable and
    // returned as text, which start_waiting_arm turns into a retry.
    if (!registry || !runtime.overlay_socket) {
      failure = "overlay probe registry unavailable";
    } else {
      auto opened = runtime_transport::open_overlay_probe_transport(std::move(registry), runtime.overlay_socket,
                                                                    runtime.state, std::move(opening),
                                                                    runtime.state->shared_clock());
      if (opened) co_return WaitingProbeTransport(std::move(*opened));
      failure = probe_runtime::display_text(opened.error());
    }
    if (counters) counters->add_unavailable(probe_observability::ProbeSurface::DirectVsOverlayOverlay, 1);
    co_return "overlay flow setup failed: " + failure;
  }
  if (arm == WaitingArm::Direct && target) {
    // The direct arm echoes to the representative node's address; unlike the overlay open, this
    // open is awaited.
    runtime_transport::NodeEchoOpening opening{cadence, timeout, kWaitingArmRatePps, 0, target->node_addr, true};
    auto opening_flow = runtime_transport::open_node_echo_transport(std::move(opening), runtime.state->shared_clock());
    auto opened = co_await std::move(opening_flow);
    if (opened) co_return WaitingProbeTransport(std::move(*opened));
    if (counters) counters->add_unavailable(probe_observability::ProbeSurface::DirectVsOverlayDirect, 1);
    co_return "direct flow setup failed: " + probe_runtime::display_text(opened.error());
  }
  co_return WaitingNoTarget{};
}

boost::asio::awaitable<void> run_plan_task(boost::asio::awaitable<ComparisonOutcome> evaluation,
                                           rt::mpsc::Sender<ComparisonPlanResult> results, std::uint64_t route_generation,
                                           std::string route_fingerprint, std::uint64_t policy_revision) {
  // The result is tagged with route generation, fingerprint and policy revision so
  // take_waiting_plan_result can drop results of a replaced generation.
  ComparisonOutcome outcome = co_await std::move(evaluation);
  ComparisonPlanResult result{std::move(outcome), std::move(route_fingerprint), route_generation, policy_revision};
  auto send = results.async_send(std::move(result));
  (void)co_await std::move(send);  // a closed channel drops it
}



constexpr std::uint8_t kReasonDirectMeasurementUnavailable = 7;
constexpr std::uint8_t kReasonOverlayPreferred = 8;
constexpr std::uint8_t kReasonOverlayCandidateUnavailable = 9;

// The comparison without probes: the policy's reasons only.
ComparisonOutcome unmeasured_comparison(const state::ClientCoreState& state, const MeasurementRoutePlan& plan,
                                        const state::ForwardingPolicySnapshot& policy, RouteDescriber describe_route) {
  const bool overlay = plan.bundle.has_value();
  const std::int32_t strategy = plan.destination_context ? plan.destination_context->direct_strategy : 0;
  std::uint8_t reason = kReasonOverlayCandidateUnavailable;
  if (overlay) {
    reason = policy.selection_mode == state::ForwardingSelectionMode::Automatic ? kReasonDirectMeasurementUnavailable
                                                                                : kReasonOverlayPreferred;
  }
  const std::optional<TransportCandidate> candidate = transport_candidate_of(plan);
  const TransportPrediction predicted = evaluate_transport_prediction(
      overlay ? state::ForwardingDecisionReason::None : state::ForwardingDecisionReason::OverlayUnavailable, reason,
      forwarding_policy::forwarding_cqs_evidence(static_cast<std::int32_t>(policy.selection_mode), overlay ? 0 : 1,
                                                 strategy),
      candidate ? &*candidate : nullptr, state.sessions().loss_mitigation_settings(), state::unix_millis(state.clock()),
      describe_route);
  return comparison_outcome_of(predicted, policy.selection_mode);
}

// Measured only with a bundle, automatic mode and the representative node echo;
// background probing pauses while both legs run.
boost::asio::awaitable<ComparisonOutcome> evaluate_comparison_plan(WaitingRuntimeContext runtime,
                                                                   MeasurementRoutePlan plan,
                                                                   state::ForwardingPolicySnapshot policy,
                                                                   std::string game_id) {
  state::ClientCoreState& store = *runtime.state;
  // All four conditions must hold; a bundle whose destination uses any strategy other than
  // RepresentativeNodeEcho takes the unmeasured path.
  const bool measured = plan.bundle && policy.selection_mode == state::ForwardingSelectionMode::Automatic &&
                        plan.destination_context &&
                        plan.destination_context->direct_strategy ==
                            static_cast<std::int32_t>(routing::DirectStrategy::RepresentativeNodeEcho);
  if (!measured) co_return unmeasured_comparison(store, plan, policy, runtime.describe_route);

  // measured_at is taken before the probes and now_ms after them, so the decision carries both the
  // run start and the decision time.
  const std::uint64_t measured_at = state::unix_millis(store.clock());
  const connection_quality::ProcessQualityProfile profile = connection_quality::quality_profile_for_process(game_id);
  auto context = std::make_shared<DirectMeasurementContext>();
  context->set_direct_measurement_strategy(tolv::api::v1::DIRECT_MEASUREMENT_STRATEGY_PENDRA_REPRESENTATIVE_NODE_ECHO);
  // Without a direct target, the context names the strategy but carries no echo target.
  if (plan.direct_target) {
    auto* target = context->mutable_representative_ingress_node_echo_target();
    target->set_node_id(plan.direct_target->node_id);
    target->set_addr(plan.direct_target->node_addr.to_string());
  }
  const auto counters = store.probing().probe_outcome_counters();
  DirectLegRequest direct{
      .quality_features_requested = profile.profile.has_value(),
      .profile_tick_ms = profile.tick_interval_ms,
      .counting = LegCounting{counters, probe_observability::ProbeSurface::DirectVsOverlayDirect},
      .steamworks_snapshot = std::nullopt,
      .context = context,
      .schedule = LegScheduleParams{},
      .clock = store.shared_clock(),
  };
  PredictionCandidate candidate;
  for (const MeasurementRoute& r : plan.bundle->routes) candidate.routes.push_back(BundleRoute{r.entry_addr, r.route_id});
  candidate.game_server_ip = plan.bundle->target_parameter;
  // The prediction gets its own copy of the context, while the direct leg shares the pointer.
  PredictionRequest prediction{
      .context = *context,
      .overlay_candidate = std::move(candidate),
      .registry = runtime.registry,
      .overlay_socket = runtime.overlay_socket,
      .state = runtime.state,
      .quality_features_requested = profile.profile.has_value(),
      .profile_tick_ms = profile.tick_interval_ms,
      .schedule = LegScheduleParams{},
  };
  // The pause has no deadline and lasts until the optional is reset, which happens right after
  // both legs finish and before the decision is built.
  auto pausing = state::pause_background_probing(runtime.state, std::chrono::steady_clock::time_point::max());
  std::optional<state::BackgroundProbePause> pause(co_await std::move(pausing));
  auto measuring = join_direct_and_prediction(std::move(direct), std::move(prediction));
  std::pair<ProbeLegResult, ProbeLegResult> legs = co_await std::move(measuring);
  pause.reset();
  // Both outcomes are marked Completed with a record, so build_measurement_decision never takes
  // its overlay-unavailable branch on this path.
  DirectLegOutcome direct_outcome;
  direct_outcome.kind = DirectLegOutcome::Kind::Completed;
  direct_outcome.result = std::move(legs.first);
  OverlayLegOutcome overlay_outcome;
  overlay_outcome.kind = OverlayLegOutcome::Kind::Completed;
  overlay_outcome.record = std::move(legs.second);
  co_return build_measurement_decision(game_id, policy, plan, overlay_outcome, direct_outcome, measured_at,
                                       state::unix_millis(store.clock()), profile.tick_interval_ms,
                                       store.sessions().loss_mitigation_settings(), runtime.describe_route);
}

}  // namespace waiting_generation

using namespace waiting_generation;

std::string_view waiting_arm_name(WaitingArm arm) { return arm == WaitingArm::Direct ? "Direct" : "Overlay"; }

WaitingArmTransportFactory make_arm_transport_factory(WaitingRuntimeContext runtime) {
  // Each call gets its own copy of the plan and moves only the half the arm needs into the opening
  // coroutine.
  return [runtime = std::move(runtime)](MeasurementRoutePlan plan, WaitingArm arm) {
    std::optional<SelectedBundle> bundle;
    std::optional<DirectTarget> target;
    if (arm == WaitingArm::Overlay) bundle = std::move(plan.bundle);
    if (arm == WaitingArm::Direct) target = std::move(plan.direct_target);
    return open_waiting_arm_transport(runtime, arm, std::move(bundle), std::move(target));
  };
}

boost::asio::awaitable<WaitingArmStart> start_waiting_arm(const rt::Clock& clock,
                                                          const WaitingArmTransportFactory& transports,
                                                          const rt::CancellationToken& token,
                                                          const MeasurementRoutePlan& plan, WaitingArm arm) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The direct arm counts as runnable on a destination context, not on a direct target; a context
  // without a target then reaches WaitingNoTarget and becomes unavailable with no retry.
  const bool runnable = arm == WaitingArm::Direct ? plan.destination_context.has_value() : plan.bundle.has_value();
  if (!runnable) {
    const std::optional<PlanError>& error = arm == WaitingArm::Direct ? plan.direct_error : plan.overlay_error;
    // Only a failed plan error gets text and a retry time; otherwise the arm stays idle with no
    // retry scheduled.
    if (error && error->failed) {
      co_return WaitingArmStart{WaitingArmStart::Unavailable{
          fmt::format("{}: {}", waiting_arm_name(arm), error->text), clock.now() + kWaitingRetryDelay}};
    }
    co_return WaitingArmStart{WaitingArmStart::Unavailable{}};
  }
  // Checked before the opening starts, so a cancelled token never opens a flow.
  if (token.is_cancelled()) co_return WaitingArmStart{WaitingArmStart::Cancelled{}};
  std::optional<WaitingArmOpening> opened;
  {
    auto opening = transports(clone_measurement_route_plan(plan), arm);
    auto cancelled = token.cancelled();
    // Cancellation races the opening; index 1 means the opening finished first.
    auto raced = std::move(cancelled) || std::move(opening);
    auto outcome = co_await std::move(raced);
    if (outcome.index() == 1) opened = std::move(std::get<1>(outcome));
  }
  // A cancellation beside a finished opening wins: the flow is dropped.
  if (!opened || token.is_cancelled()) co_return WaitingArmStart{WaitingArmStart::Cancelled{}};
  // A transport starts the arm, setup text makes it unavailable with a retry, and WaitingNoTarget
  // makes it unavailable with no retry.
  if (auto* transport = std::get_if<WaitingProbeTransport>(&*opened)) {
    co_return WaitingArmStart{WaitingArmStart::Started{std::move(*transport)}};
  }
  if (auto* text = std::get_if<std::string>(&*opened)) {
    co_return WaitingArmStart{WaitingArmStart::Unavailable{std::move(*text), clock.now() + kWaitingRetryDelay}};
  }
  co_return WaitingArmStart{WaitingArmStart::Unavailable{}};
}

std::string waiting_unavailable_text(std::string_view direct_text, std::string_view overlay_text,
                                     const MeasurementRoutePlan& plan) {
  // Arm texts take precedence over plan errors. With direct text empty and overlay text "overlay
  // flow setup failed: x", the result is that text alone; only with no arm texts are the plan's
  // direct and overlay errors listed.
  std::vector<std::string> texts;
  if (!direct_text.empty()) texts.emplace_back(direct_text);
  if (!overlay_text.empty()) texts.emplace_back(overlay_text);
  if (!texts.empty()) return fmt::format("{}", fmt::join(texts, "; "));
  if (plan.direct_error) texts.push_back("direct: " + plan.direct_error->text);
  if (plan.overlay_error) texts.push_back("overlay: " + plan.overlay_error->text);
  if (!texts.empty()) return fmt::format("waiting measurement unavailable: {}", fmt::join(texts, "; "));
  return "waiting measurement has no runnable direct or overlay arm";
}

WaitingRefreshDecision check_waiting_route_refresh(const WaitingGeneration& current, const MeasurementRoutePlan& plan) {
  using Kind = WaitingRefreshDecision::Kind;
  // A new fingerprint always replaces the generation.
  if (plan.route_fingerprint != current.plan.route_fingerprint) return {Kind::Replace, {}};
  // A generation with no running arm but a pending retry is replaced rather than kept, so both
  // arms reopen against the new plan.
  if (!current.direct_arm && !current.overlay_arm && (current.direct_retry_at || current.overlay_retry_at)) {
    return {Kind::Replace, {}};
  }
  std::vector<std::string> lost;
  // A running arm whose plan no longer offers its target fails the refresh only when the plan
  // error is marked failed; a non-failed error keeps the generation and its running arm.
  if (current.direct_arm && !plan.direct_target && plan.direct_error && plan.direct_error->failed) {
    lost.push_back("direct: " + plan.direct_error->text);
  }
  if (current.overlay_arm && !plan.bundle && plan.overlay_error && plan.overlay_error->failed) {
    lost.push_back("overlay: " + plan.overlay_error->text);
  }
  if (lost.empty()) return {Kind::Keep, {}};
  return {Kind::Failed, fmt::format("waiting measurement route refresh unavailable: {}", fmt::join(lost, "; "))};
}

// A plain copy; it is passed by value to the factories so the generation keeps its own plan.
MeasurementRoutePlan clone_measurement_route_plan(const MeasurementRoutePlan& plan) { return plan; }

RouteSummary status_route_entry(const RouteSummary& entry) {
  // The plan keeps its entries in the listing's text order already.
  return entry;
}

WaitingArmHandle spawn_waiting_arm(const boost::asio::any_io_executor& ex, WaitingProbeTransport transport,
                                   WaitingArm arm, std::uint32_t destination_kind, const std::string& game_id,
                                   const WaitingGenerationInputs& in, std::uint64_t route_generation,
                                   state::MonotonicInstant start) {
  WaitingArmHandle handle;
  // The transport kind comes from the flow's dynamic type; any other type keeps
  // kWaitingTransportWithoutKind and gets no timing summary.
  const probe_runtime::ProbeTransport* flow = transport.get();
  if (dynamic_cast<const runtime_transport::NodeEchoTransport*>(flow) != nullptr) {
    handle.transport_kind = kWaitingTransportNodeEcho;
  } else if (dynamic_cast<const runtime_transport::OverlayTransport*>(flow) != nullptr) {
    handle.transport_kind = kWaitingTransportOverlay;
  }
  if (handle.transport_kind != kWaitingTransportWithoutKind) {
    const probe_runtime::KeptFlowTiming timing = flow->flow_timing();
    // Cadence and timeout are stored as nanosecond counts, and the last two summary fields are 0.
    handle.transport_summary = {static_cast<std::uint64_t>(timing.cadence.total_nanos()),
                                static_cast<std::uint64_t>(timing.response_timeout.total_nanos()), timing.rate_limit,
                                0, 0};
  }
  // Each arm gets its own child of the loop's token, and join_waiting_arm cancels that child.
  handle.token = in.token.child();
  WaitingStreamTaskInputs inputs{
      .flow = std::move(transport),
      .counter_slot = waiting_counter_slot(arm),
      .game_id = game_id,
      .start = start,
      .arm_tracker = WaitingArmTrackerSlot(in.arms),
      .counters = in.runtime.state->probing().probe_outcome_counters(),
      .arm_sender = in.arm_events,
      .cancel = handle.token.clone(),
      .route_generation = route_generation,
      .destination_kind = destination_kind,
      .arm = arm,
      .clock = in.runtime.state->shared_clock(),
  };
  // The task body comes from in.arm_task, which the public run_waiting_generation sets to
  // run_waiting_stream_task.
  handle.task = rt::spawn(ex, "waiting measurement arm", in.arm_task(std::move(inputs)));
  return handle;
}

void start_waiting_plan_task(const boost::asio::any_io_executor& ex, WaitingGenerationInputs& in,
                             WaitingGeneration& generation, const state::ForwardingPolicySnapshot& policy) {
  // At most one plan task runs, and none starts while a plan retry is pending.
  if (generation.plan_task || generation.plan_retry_at) return;
  const state::DecisionRecordRef stored =
      in.runtime.state->routes().forwarding_decision_record(decision_key(in.target, generation.plan.route_fingerprint));
  // A stored decision that already selects direct or overlay for this key means there is nothing
  // to compute.
  if (stored && (stored->selected_transport() == state::kTransportDirect ||
                 stored->selected_transport() == state::kTransportOverlay)) {
    return;
  }
  // The plan is copied so the task cannot see later changes to generation.plan.
  auto evaluation = in.plans(clone_measurement_route_plan(generation.plan), policy, in.target.game_id);
  generation.plan_task = rt::spawn(ex, "waiting comparison plan",
                                   run_plan_task(std::move(evaluation), in.plan_results, generation.route_generation,
                                                 generation.plan.route_fingerprint, policy.generation));
}

boost::asio::awaitable<bool> take_waiting_plan_result(WaitingGenerationInputs& in,
                                                      std::optional<WaitingGeneration>& slot,
                                                      ComparisonPlanResult result) {
  // A result for an empty slot, another generation or another fingerprint is dropped, and false
  // tells the loop not to send status.
  if (!slot || result.route_generation != slot->route_generation ||
      result.route_fingerprint != slot->plan.route_fingerprint) {
    co_return false;
  }
  WaitingGeneration& g = *slot;
  // The task has already sent its result, so it is moved out and joined before the decision is
  // stored; the slot then shows no plan task.
  if (std::optional<rt::JoinHandle<void>> task = std::move(g.plan_task)) {
    g.plan_task.reset();
    auto joining = join_waiting_plan_task(std::move(*task));
    co_await std::move(joining);
  }
  state::ClientCoreState& store = *in.runtime.state;
  const state::DecisionDestinationKey key = decision_key(in.target, result.route_fingerprint);
  auto explanation = std::make_shared<const state::DecisionRecord>(
      build_selection_explanation(std::move(result.outcome), kWaitingProvenance, result.route_fingerprint, ""));
  // If the store does not accept this record, another attempt is scheduled after
  // kWaitingRetryDelay; an accepted store clears any pending plan retry.
  if (store.routes().store_first_forwarding_decision_record(result.policy_revision, key, std::move(explanation))) {
    g.plan_retry_at.reset();
  } else {
    g.plan_retry_at = store.clock().now() + kWaitingRetryDelay;
  }
  co_return true;
}

boost::asio::awaitable<void> join_waiting_arm(const rt::Clock& clock, std::string_view destination_pop_id,
                                              WaitingArmHandle arm) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The arm is cancelled first, and its join then races kWaitingArmJoinLimit.
  arm.token.cancel();
  std::optional<JoinResult> joined;
  {
    auto join = join_arm_into(arm.task, joined);
    auto limit = clock.sleep_until(clock.now() + kWaitingArmJoinLimit);
    auto raced = std::move(join) || std::move(limit);
    co_await std::move(raced);
  }
  if (!joined) {
    // Left to end on its own; its handle goes, the stop goes on.
    TOLV_WARN(kGenerationTarget, "waiting measurement arm stop timed out",
              {{"destination_pop_id", destination_pop_id}});
    co_return;
  }
  // A cancelled join is the expected end of a stop; only other failures are logged.
  if (!*joined && !joined->error().cancelled) {
    TOLV_WARN(kGenerationTarget, "waiting measurement arm join failed", {{"error", joined->error().reason}});
  }
}

boost::asio::awaitable<void> join_waiting_plan_task(rt::JoinHandle<void> task) {
  // Aborted before the join, so a cancelled join error is the normal case and is not logged.
  task.abort();
  const JoinResult joined = co_await task.join();
  if (!joined && !joined.error().cancelled) {
    TOLV_WARN(kGenerationTarget, "waiting measurement prediction join failed", {{"error", joined.error().reason}});
  }
}

boost::asio::awaitable<void> shutdown_waiting_generation(const rt::Clock& clock, std::string_view destination_pop_id,
                                                         WaitingGeneration generation) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::optional<WaitingArmHandle> direct = std::move(generation.direct_arm);
  std::optional<WaitingArmHandle> overlay = std::move(generation.overlay_arm);
  std::optional<rt::JoinHandle<void>> plan = std::move(generation.plan_task);
  // Both arms stop concurrently, so shutdown waits about one join limit instead of two; the plan
  // task is joined after them.
  if (direct && overlay) {
    auto first = join_waiting_arm(clock, destination_pop_id, std::move(*direct));
    auto second = join_waiting_arm(clock, destination_pop_id, std::move(*overlay));
    auto both = std::move(first) && std::move(second);
    co_await std::move(both);
  } else if (direct || overlay) {
    auto one = join_waiting_arm(clock, destination_pop_id, std::move(direct ? *direct : *overlay));
    co_await std::move(one);
  }
  if (plan) {
    auto joining = join_waiting_plan_task(std::move(*plan));
    co_await std::move(joining);
  }
}

namespace waiting_generation {

// Empties the slot first, so nothing sees a generation that is being shut down.
boost::asio::awaitable<void> shut_down_slot(const rt::Clock& clock, std::string_view destination_pop_id,
                                            std::optional<WaitingGeneration>& slot) {
  if (!slot) co_return;
  // The generation is moved out and the slot reset before any await, so events that arrive
  // meanwhile find no slot.
  WaitingGeneration old = std::move(*slot);
  slot.reset();
  auto stopping = shutdown_waiting_generation(clock, destination_pop_id, std::move(old));
  co_await std::move(stopping);
}

}  // namespace waiting_generation

void record_waiting_failure(std::optional<WaitingGeneration>& slot, std::string_view text,
                            state::MonotonicInstant now) {
  if (!slot) return;
  // Only retries already due are pushed to now + kWaitingRetryDelay; future retry times are left
  // as they are.
  for (auto* retry : {&slot->direct_retry_at, &slot->overlay_retry_at}) {
    if (*retry && **retry <= now) *retry = now + kWaitingRetryDelay;
  }
  // The flag keeps the status unsettled until a successful keep in prepare_waiting_generation
  // clears it.
  slot->failure_recorded = true;
  slot->failure_text = std::string(text);
}

WaitingTargetStatus waiting_status_from_generation(const WaitingGeneration& g, std::string_view destination_pop_id,
                                                   std::uint64_t now_unix_ms) {
  WaitingTargetStatus s;
  s.direct = g.direct_quality;
  s.overlay = g.overlay_quality;
  s.destination_pop_id = std::string(destination_pop_id);
  s.route_fingerprint = g.plan.route_fingerprint;
  s.route_entries.reserve(g.plan.route_summaries.size());
  for (const RouteSummary& entry : g.plan.route_summaries) s.route_entries.push_back(status_route_entry(entry));
  const EgressTexts& e = g.plan.egress;
  // The plan's egress texts are reordered as label, node id, socket text, address text, city.
  s.plan_texts = {e[1], e[0], e[2], e[3], e[4]};
  std::vector<std::string_view> details;
  // detail joins the failure, direct and overlay texts with "; ", skipping empty ones.
  for (const std::string* text : {&g.failure_text, &g.direct_text, &g.overlay_text}) {
    if (!text->empty()) details.push_back(*text);
  }
  s.detail = fmt::format("{}", fmt::join(details, "; "));
  // Set only while an overlay arm runs on a recognised transport kind.
  if (g.overlay_arm && g.overlay_arm->transport_kind != kWaitingTransportWithoutKind) s.overlay_value = 10;
  s.route_generation = g.route_generation;
  s.updated_at_ms = now_unix_ms;
  // Settled only with no direct, overlay or plan retry pending and no recorded failure;
  // settle_state is 1 when settled and 2 otherwise.
  const bool settled = !g.direct_retry_at && !g.overlay_retry_at && !g.plan_retry_at && !g.failure_recorded;
  s.unsettled = !settled;
  s.settle_state = settled ? 1 : 2;
  return s;
}

boost::asio::awaitable<bool> publish_waiting_status(const WaitingStatusSender& status, const rt::Clock& clock,
                                                    std::string_view destination_pop_id,
                                                    const std::optional<WaitingGeneration>& generation,
                                                    std::optional<std::string> failure) {
  const std::uint64_t now_ms = state::unix_millis(clock);
  WaitingTargetStatus built;
  // Without a generation, the status carries only the POP, the failure text if any, and the time.
  if (generation) {
    built = waiting_status_from_generation(*generation, destination_pop_id, now_ms);
  } else {
    built.destination_pop_id = std::string(destination_pop_id);
    if (failure) built.detail = std::move(*failure);
    built.updated_at_ms = now_ms;
  }
  auto sending = send_waiting_status(status, std::move(built));
  const auto sent = co_await std::move(sending);
  // false means the status could not be sent; callers then shut down and stop.
  co_return sent.has_value();
}

boost::asio::awaitable<WaitingPrepareOutcome> prepare_waiting_generation(WaitingGenerationInputs& in,
                                                                         std::optional<WaitingGeneration>& slot,
                                                                         std::uint64_t& counter) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Kind = WaitingPrepareOutcome::Kind;
  const auto ex = co_await boost::asio::this_coro::executor;
  state::ClientCoreState& store = *in.runtime.state;
  const rt::Clock& clock = store.clock();
  const WaitingMeasurementTarget& target = in.target;
  const std::string& destination = target.destination_pop_id;

  // The same request as a measurement job's, by destination POP.
  const state::ForwardingPolicySnapshot policy = store.routes().forwarding_policy_snapshot();
  routing::RouteRequest request =
      destination_pop_route_request(store.client_instance_id(), state::first_mile_route_request_metrics(store), destination,
                                    policy.overrides.exact_route_hops);
  // Each preparation traces its request under a fresh id.
  const state::RouteRequestAnalyticsContext trace{util::new_uuid_v4(), kByDestinationPopRequest, std::nullopt};

  // A missing provider fails here, and the caller schedules a retry.
  if (!in.runtime.routes) co_return WaitingPrepareOutcome{Kind::Failed, "waiting measurement route request failed: route provider unavailable"};
  if (in.token.is_cancelled()) co_return WaitingPrepareOutcome{Kind::Cancelled, {}};
  std::optional<std::expected<RouteAnswer, RoutingError>> answered;
  {
    auto asking = in.runtime.routes->route_by_destination_pop(MeasurementRouteQuery{request, trace.route_request_id});
    auto cancelled = in.token.cancelled();
    auto raced = std::move(cancelled) || std::move(asking);
    // Cancellation races the route request; index 1 means the answer arrived first.
    auto outcome = co_await std::move(raced);
    if (outcome.index() == 1) answered = std::move(std::get<1>(outcome));
  }
  if (!answered || in.token.is_cancelled()) co_return WaitingPrepareOutcome{Kind::Cancelled, {}};
  if (!*answered) {
    co_return WaitingPrepareOutcome{Kind::Failed, "waiting measurement route request failed: " + answered->error().text};
  }
  // An answer obtained under an older policy is discarded rather than planned.
  if (store.routes().current_forwarding_policy_generation() != policy.generation) {
    co_return WaitingPrepareOutcome{Kind::Failed, "routing policy changed during route request"};
  }
  auto planned = in.runtime.routes->destination_measurement_context(**answered, destination, policy.overrides);
  // The answer is released once the plan has been built from it.
  answered.reset();
  if (!planned) {
    co_return WaitingPrepareOutcome{Kind::Failed, "waiting measurement route materialization failed: " + planned.error()};
  }
  MeasurementRoutePlan plan = std::move(*planned);

  // With no slot there is nothing to keep, so the generation is always built new.
  bool replace = true;
  if (slot) {
    WaitingRefreshDecision decision = check_waiting_route_refresh(*slot, plan);
    if (decision.kind == WaitingRefreshDecision::Kind::Failed) {
      co_return WaitingPrepareOutcome{Kind::Failed, std::move(decision.text)};
    }
    replace = decision.kind == WaitingRefreshDecision::Kind::Replace;
  }
  // Registration fails if the policy generation moved on after the snapshot, and then nothing is
  // started.
  if (!store.routes().register_decision_destination(policy.generation, decision_key(target, plan.route_fingerprint))) {
    co_return WaitingPrepareOutcome{Kind::Failed, "waiting measurement policy changed during route refresh"};
  }

  if (!replace) {
    WaitingGeneration& g = *slot;
    // A successful keep clears the failure recorded by an earlier attempt.
    g.failure_recorded = false;
    g.failure_text.clear();
    const state::MonotonicInstant now = clock.now();
    for (const WaitingArm arm : {WaitingArm::Direct, WaitingArm::Overlay}) {
      // Running arms and arms whose retry is still in the future are skipped. With the overlay
      // retry due in 5 s and the direct retry already past, only the direct arm is reopened.
      if (arm_slot(g, arm) || (retry_slot(g, arm) && *retry_slot(g, arm) > now)) continue;
      auto starting = start_waiting_arm(clock, in.transports, in.token, plan, arm);
      WaitingArmStart started = co_await std::move(starting);
      // Cancellation ends the preparation, while arms already started stay in the generation for
      // shutdown.
      if (std::holds_alternative<WaitingArmStart::Cancelled>(started.outcome)) {
        co_return WaitingPrepareOutcome{Kind::Cancelled, {}};
      }
      if (auto* down = std::get_if<WaitingArmStart::Unavailable>(&started.outcome)) {
        // retry_at may be empty, which leaves the arm idle until a later replace.
        retry_slot(g, arm) = down->retry_at;
        text_slot(g, arm) = std::move(down->text);
        continue;
      }
      auto& up = std::get<WaitingArmStart::Started>(started.outcome);
      retry_slot(g, arm).reset();
      text_slot(g, arm).clear();
      quality_slot(g, arm) = empty_report(state::unix_millis(clock));
      // The restarted arm keeps the existing route_generation so its events still match the slot.
      arm_slot(g, arm) = spawn_waiting_arm(ex, std::move(up.transport), arm, plan.destination_kind, target.game_id, in,
                                           g.route_generation, clock.now());
    }
    // The plan is swapped in after the arms have opened against it, so the plan task sees the new
    // plan.
    g.plan = std::move(plan);
    // A due plan retry is cleared here, otherwise start_waiting_plan_task would refuse to run.
    if (g.plan_retry_at && *g.plan_retry_at <= now) g.plan_retry_at.reset();
    start_waiting_plan_task(ex, in, g, policy);
    // A kept generation with no running arm and a pending retry reports Failed but stays in the
    // slot.
    if (!g.direct_arm && !g.overlay_arm && (g.direct_retry_at || g.overlay_retry_at)) {
      co_return WaitingPrepareOutcome{Kind::Failed, "waiting measurement has no runnable arm for " + destination};
    }
    co_return WaitingPrepareOutcome{Kind::Running, {}};
  }

  {
    // The old generation is fully stopped before new arms open, so old and new flows never probe
    // at the same time.
    auto stopping = shut_down_slot(clock, destination, slot);
    co_await std::move(stopping);
  }
  WaitingArmStart direct;
  WaitingArmStart overlay;
  {
    auto starting_direct = start_waiting_arm(clock, in.transports, in.token, plan, WaitingArm::Direct);
    auto starting_overlay = start_waiting_arm(clock, in.transports, in.token, plan, WaitingArm::Overlay);
    // Both arms open concurrently.
    auto both = std::move(starting_direct) && std::move(starting_overlay);
    auto started = co_await std::move(both);
    direct = std::move(std::get<0>(started));
    overlay = std::move(std::get<1>(started));
  }
  // If either arm was cancelled, the whole preparation is cancelled; a transport the other arm
  // opened is dropped with these locals.
  if (std::holds_alternative<WaitingArmStart::Cancelled>(direct.outcome) ||
      std::holds_alternative<WaitingArmStart::Cancelled>(overlay.outcome)) {
    co_return WaitingPrepareOutcome{Kind::Cancelled, {}};
  }
  auto* direct_down = std::get_if<WaitingArmStart::Unavailable>(&direct.outcome);
  auto* overlay_down = std::get_if<WaitingArmStart::Unavailable>(&overlay.outcome);
  // Failed only when both arms are down and at least one can retry; when both are down with no
  // retry, an armless generation is still installed.
  if (direct_down && overlay_down && (direct_down->retry_at || overlay_down->retry_at)) {
    co_return WaitingPrepareOutcome{Kind::Failed, waiting_unavailable_text(direct_down->text, overlay_down->text, plan)};
  }
  // The counter advances only when a new generation is built, so kept generations keep their
  // number.
  counter = saturating_next(counter);
  WaitingGeneration g;
  g.route_generation = counter;
  // Both arms share one start instant.
  const state::MonotonicInstant start = clock.now();
  const std::uint64_t now_ms = state::unix_millis(clock);
  for (const WaitingArm arm : {WaitingArm::Direct, WaitingArm::Overlay}) {
    WaitingArmStart* start_of = arm == WaitingArm::Direct ? &direct : &overlay;
    if (auto* down = std::get_if<WaitingArmStart::Unavailable>(&start_of->outcome)) {
      text_slot(g, arm) = std::move(down->text);
      retry_slot(g, arm) = down->retry_at;
      continue;
    }
    auto& up = std::get<WaitingArmStart::Started>(start_of->outcome);
    quality_slot(g, arm) = empty_report(now_ms);
    arm_slot(g, arm) = spawn_waiting_arm(ex, std::move(up.transport), arm, plan.destination_kind, target.game_id, in,
                                         g.route_generation, start);
  }
  TOLV_INFO(kGenerationTarget, "waiting measurement generation started",
            {{"destination_pop_id", destination},
             {"route_generation", g.route_generation},
             {"route_fingerprint", plan.route_fingerprint},
             {"direct_available", g.direct_arm.has_value()},
             {"overlay_available", g.overlay_arm.has_value()}});
  // The plan is moved in only after the log line has read its fingerprint.
  g.plan = std::move(plan);
  start_waiting_plan_task(ex, in, g, policy);
  // The slot is filled only at the end, so a cancelled or failed preparation leaves it empty after
  // the old generation's shutdown.
  slot = std::move(g);
  co_return WaitingPrepareOutcome{Kind::Running, {}};
}

boost::asio::awaitable<bool> refresh_waiting_generation(WaitingGenerationInputs& in, const WaitingStatusSender& status,
                                                        std::optional<WaitingGeneration>& slot,
                                                        std::uint64_t& counter, WaitingLoopDeadlines& deadlines,
                                                        bool reset) {
  const rt::Clock& clock = in.runtime.state->clock();
  const std::string& destination = in.target.destination_pop_id;
  // A timer-driven retry passes reset = false and keeps the periodic refresh deadline; the other
  // callers push it out.
  if (reset) deadlines.refresh = clock.now() + kWaitingRefreshInterval;
  auto preparing = prepare_waiting_generation(in, slot, counter);
  WaitingPrepareOutcome outcome = co_await std::move(preparing);
  bool taken = false;
  // A cancelled preparation publishes nothing, so taken stays false and the slot is shut down.
  if (outcome.kind != WaitingPrepareOutcome::Kind::Cancelled) {
    std::optional<std::string> failure;
    if (outcome.kind == WaitingPrepareOutcome::Kind::Failed) {
      // The failure is marked on the slot if one exists, and the loop schedules its own retry.
      record_waiting_failure(slot, outcome.text, clock.now());
      deadlines.retry = clock.now() + kWaitingRetryDelay;
      failure = std::move(outcome.text);
    }
    auto publishing = publish_waiting_status(status, clock, destination, slot, std::move(failure));
    taken = co_await std::move(publishing);
  }
  // false from publishing also shuts the slot down, and the caller then ends the loop.
  if (taken) co_return true;
  {
    auto stopping = shut_down_slot(clock, destination, slot);
    co_await std::move(stopping);
  }
  co_return false;
}

boost::asio::awaitable<void> run_waiting_generation(WaitingGenerationLoopInputs loop) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto ex = co_await boost::asio::this_coro::executor;
  // The loop holds its own reference to the state, because loop.runtime is moved into in below.
  std::shared_ptr<state::ClientCoreState> shared_state = loop.runtime.state;
  state::ClientCoreState& store = *shared_state;
  const rt::Clock& clock = store.clock();
  const std::string destination = loop.target.destination_pop_id;

  rt::watch::Receiver<std::uint64_t> first_mile = store.probing().first_mile_generation().subscribe();
  // Only first-mile changes after this point trigger a refresh.
  first_mile.mark_seen();
  // No structured bindings: GCC 12 misplaces them in coroutine frames.
  std::pair<rt::mpsc::Sender<WaitingArmEvent>, rt::mpsc::Receiver<WaitingArmEvent>> arm_channel =
      rt::mpsc::channel<WaitingArmEvent>(kWaitingArmEventCapacity);
  std::pair<rt::mpsc::Sender<ComparisonPlanResult>, rt::mpsc::Receiver<ComparisonPlanResult>> plan_channel =
      rt::mpsc::channel<ComparisonPlanResult>(kPlanResultCapacity);
  rt::mpsc::Receiver<WaitingArmEvent>& arm_rx = arm_channel.second;
  rt::mpsc::Receiver<ComparisonPlanResult>& plan_rx = plan_channel.second;
  WaitingGenerationInputs in{
      .runtime = std::move(loop.runtime),
      .target = std::move(loop.target),
      .transports = std::move(loop.transports),
      .plans = std::move(loop.plans),
      .arm_task = std::move(loop.arm_task),
      .arm_events = std::move(arm_channel.first),
      .plan_results = std::move(plan_channel.first),
      .arms = std::move(loop.arms),
      .token = loop.token,
  };
  const WaitingStatusSender& status = loop.status;
  std::optional<WaitingGeneration> slot;
  std::uint64_t counter = 0;
  // The first refresh is due one interval from now, and no retry is pending.
  WaitingLoopDeadlines deadlines{clock.now() + kWaitingRefreshInterval, std::nullopt};

  auto shut_down = [&] { return shut_down_slot(clock, destination, slot); };
  auto send_status = [&]() -> boost::asio::awaitable<bool> {
    // Only reached with a live slot: arm events and plan results without a matching slot continue
    // before sending.
    WaitingTargetStatus built = waiting_status_from_generation(*slot, destination, state::unix_millis(clock));
    auto sending = send_waiting_status(status, std::move(built));
    const auto sent = co_await std::move(sending);
    co_return sent.has_value();
  };

  {
    auto preparing = prepare_waiting_generation(in, slot, counter);
    WaitingPrepareOutcome first = co_await std::move(preparing);
    // A cancelled first preparation stops without publishing any status.
    if (first.kind == WaitingPrepareOutcome::Kind::Cancelled) {
      auto stopping = shut_down();
      co_await std::move(stopping);
      co_return;
    }
    std::optional<std::string> failure;
    // A running generation schedules the next refresh, and a failure schedules a retry instead.
    if (first.kind == WaitingPrepareOutcome::Kind::Running) {
      deadlines.refresh = clock.now() + kWaitingRefreshInterval;
    } else {
      record_waiting_failure(slot, first.text, clock.now());
      deadlines.retry = clock.now() + kWaitingRetryDelay;
      failure = std::move(first.text);
    }
    auto publishing = publish_waiting_status(status, clock, destination, slot, std::move(failure));
    if (!co_await std::move(publishing)) {
      auto stopping = shut_down();
      co_await std::move(stopping);
      co_return;
    }
  }

  // Sources are added in the order cancellation, arm events, plan results, first-mile changes,
  // with biased ordering among them.
  rt::Select select(ex, rt::Select::Order::biased);
  const std::size_t kCancelled = select.add(in.token);
  const std::size_t kArmEvent = select.add(arm_rx);
  const std::size_t kPlanResult = select.add(plan_rx);
  const std::size_t kFirstMile = select.add(first_mile);
  // kWake and kRefresh lie beyond the select's sources and stand only for the two timer cases.
  const std::size_t kWake = select.size();
  const std::size_t kRefresh = kWake + 1;

  for (;;) {
    std::optional<state::MonotonicInstant> wake = deadlines.retry;
    // The timer is the earliest of the loop retry, the arm retries, the plan retry and the refresh
    // deadline. With a refresh due in 60 s and an overlay retry in 5 s, the loop sleeps 5 s.
    if (slot) wake = earliest(earliest(earliest(wake, slot->direct_retry_at), slot->overlay_retry_at), slot->plan_retry_at);
    const state::MonotonicInstant timer = wake ? std::min(*wake, deadlines.refresh) : deadlines.refresh;
    // If the timer fired but no retry is due, ready stays kRefresh and the refresh check below
    // decides.
    std::size_t ready = kRefresh;
    {
      auto waiting = select.wait();
      auto sleeping = clock.sleep_until(timer);
      auto raced = std::move(waiting) || std::move(sleeping);
      auto outcome = co_await std::move(raced);
      if (outcome.index() == 0) {
        ready = std::get<0>(outcome);
      } else if (auto polled = select.poll()) {
        ready = *polled;  // a ready channel goes before the timers
      } else if (wake && clock.now() >= *wake) {
        ready = kWake;
      }
    }

    if (ready == kCancelled) break;
    if (ready == kArmEvent) {
      auto next = arm_rx.try_recv();
      if (!next) {
        // An empty channel is a spurious wake; any other receive error ends the loop.
        if (next.error() == rt::mpsc::TryRecvError::empty) continue;
        break;
      }
      WaitingArmEvent event = std::move(*next);
      // Events from a replaced generation are ignored.
      if (!slot || event.route_generation != slot->route_generation) continue;
      WaitingGeneration& g = *slot;
      if (auto* report = std::get_if<std::unique_ptr<WaitingWindowReport>>(&event.payload)) {
        // A null report leaves the arm's quality as it was.
        if (*report) quality_slot(g, event.arm) = std::move(**report);
      } else {
        const std::string text = display_text(std::get<WaitingProbeError>(event.payload));
        const state::MonotonicInstant retry_at = clock.now() + kWaitingRetryDelay;
        // Only the failed arm is stopped and scheduled for a retry; the other arm keeps running.
        if (std::optional<WaitingArmHandle> handle = std::move(arm_slot(g, event.arm))) {
          arm_slot(g, event.arm).reset();
          auto joining = join_waiting_arm(clock, destination, std::move(*handle));
          co_await std::move(joining);
        }
        quality_slot(g, event.arm).reset();
        text_slot(g, event.arm) = text;
        retry_slot(g, event.arm) = retry_at;
        TOLV_WARN(kGenerationTarget, "waiting measurement arm failed",
                  {{"destination_pop_id", destination},
                   {"route_generation", g.route_generation},
                   {"arm", waiting_arm_name(event.arm)},
                   {"error", text}});
      }
      auto sending = send_status();
      // A status is sent after every arm event, and a failed send ends the loop.
      if (!co_await std::move(sending)) break;
      continue;
    }
    if (ready == kPlanResult) {
      auto next = plan_rx.try_recv();
      if (!next) {
        if (next.error() == rt::mpsc::TryRecvError::empty) continue;
        break;
      }
      auto taking = take_waiting_plan_result(in, slot, std::move(*next));
      // Stale plan results change nothing, so no status is sent for them.
      if (!co_await std::move(taking)) continue;
      auto sending = send_status();
      if (!co_await std::move(sending)) break;
      continue;
    }
    bool go_on = true;
    if (ready == kFirstMile) {
      // A closed first-mile watch ends the loop.
      if (first_mile.is_closed()) break;
      first_mile.mark_seen();
      // New first-mile metrics drop any pending loop retry and refresh at once, pushing the
      // periodic deadline out.
      deadlines.retry.reset();
      auto refreshing = refresh_waiting_generation(in, status, slot, counter, deadlines, true);
      go_on = co_await std::move(refreshing);
    } else if (ready == kWake) {
      deadlines.retry.reset();
      // A due retry refreshes without moving the periodic refresh deadline.
      auto refreshing = refresh_waiting_generation(in, status, slot, counter, deadlines, false);
      go_on = co_await std::move(refreshing);
    } else if (clock.now() >= deadlines.refresh) {
      auto refreshing = refresh_waiting_generation(in, status, slot, counter, deadlines, true);
      go_on = co_await std::move(refreshing);
    }
    // A false refresh has already shut the slot down, so the loop returns directly.
    if (!go_on) co_return;
  }
  // Every break path ends here and stops the current generation.
  auto stopping = shut_down();
  co_await std::move(stopping);
}

ComparisonPlanFactory make_comparison_plan_factory(WaitingRuntimeContext runtime) {
  return [runtime = std::move(runtime)](MeasurementRoutePlan plan, state::ForwardingPolicySnapshot policy,
                                        std::string game_id) {
    // Each call starts a comparison for one plan with the bound runtime.
    return evaluate_comparison_plan(runtime, std::move(plan), policy, std::move(game_id));
  };
}

boost::asio::awaitable<void> run_waiting_generation(WaitingRuntimeContext runtime, WaitingMeasurementTarget target,
                                                    WaitingStatusSender status, rt::CancellationToken token,
                                                    std::shared_ptr<WaitingArmTracker> arms) {
  // Wires the production transport and plan factories and run_waiting_stream_task into the loop.
  WaitingGenerationLoopInputs loop{
      .runtime = runtime,
      .target = std::move(target),
      .status = std::move(status),
      .token = std::move(token),
      .transports = make_arm_transport_factory(runtime),
      .plans = make_comparison_plan_factory(runtime),
      .arm_task = run_waiting_stream_task,
      .arms = std::move(arms),
  };
  auto running = run_waiting_generation(std::move(loop));
  co_await std::move(running);
}

}  // namespace tolv::probe_runners
