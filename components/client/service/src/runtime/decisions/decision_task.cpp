/*
 * Resolves an overlay route candidate for a destination, turns it into a forwarding decision
 * outcome and installs it through `accept_forwarding_decision`. The candidate comes from a stored
 * answer, a cached first-mile unavailability marker, or a route-provider request raced against a
 * request timer. The outcome is then one of four kinds: a direct fallback, a preferences-disabled
 * direct choice, an overlay choice by policy, or a measured comparison from the probe service.
 * `run_forwarding_decision` runs `decide_forwarding_outcome` as a child task under its own token
 * and races it against the caller's token and a budget deadline. When the budget wins, it installs
 * a direct budget-elapsed outcome instead. Helper tasks live under `CancelOnExit` scopes, so
 * leaving a function abandons whatever it spawned.
 */
#include "runtime/decisions/decision_task.hpp"

#include <boost/asio/this_coro.hpp>

#include "destination_route_store/destination_route_store.hpp"
#include "logging/log.hpp"
#include "route_analytics/route_request_analytics.hpp"
#include "routing/route_answer.hpp"
#include "rt/clock.hpp"
#include "rt/mpsc.hpp"
#include "rt/select.hpp"
#include "runtime/log_target.hpp"
#include "runtime/controller/runtime_task.hpp"
#include "probe_runners/destination_prediction/transport_prediction.hpp"
#include "runtime/decisions/destination_probe_compare.hpp"
#include "runtime/decisions/route_backends.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "state/probing/first_mile.hpp"
#include "util/uuid.hpp"

namespace tolv::runtime {

namespace asio = boost::asio;
namespace ra = route_analytics;
namespace store = destination_route_store;

namespace {

using routing::FallbackClass;

// Cancels the token when the scope ends, so that helpers spawned under it end too.
struct CancelOnExit {
  rt::CancellationToken token;
  // Cancelling on destruction also covers early `co_return`s and a frame destroyed while
  // suspended.
  ~CancelOnExit() { token.cancel(); }
};

// A token that fires at `deadline` on `clock`; its sleeper ends with `scope`.
rt::CancellationToken deadline_token(const asio::any_io_executor& ex, std::shared_ptr<const state::StateClock> clock,
                                     rt::Clock::Instant deadline, const rt::CancellationToken& scope) {
  // The returned token is never cancelled by a caller; it serves only as a signal that a `Select`
  // can wait on.
  rt::CancellationToken fired;
  spawn_runtime_task(ex, "deadline", scope,
                     [](std::shared_ptr<const state::StateClock> c, rt::Clock::Instant at,
                        rt::CancellationToken f) -> asio::awaitable<void> {
                       co_await c->sleep_until(at);
                       f.cancel();
                     }(std::move(clock), deadline, fired));
  return fired;
}

std::uint64_t elapsed_ms_since(const state::StateClock& clock, rt::Clock::Instant start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  // Clamps a negative interval to zero, e.g. when the clock reads earlier than `start`.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool pending_for(const state::ClientCoreState& state, const DecisionKey& key) {
  const auto entry = state.packet_path().destination_route(key.destination);
  // True only for a pending entry with the same decision id; e.g. a pending entry with id 7
  // rejects a key with id 6.
  return entry && entry->is_pending() && entry->decision_id == key.decision_id;
}

std::uint32_t response_outcome(const routing::RouteRequestError& error) {
  // Maps the error variant's alternative index: 0 to timed out, 3 and 5 to invalid response, and
  // every other index to request failed.
  switch (error.index()) {
    case 0:
      return ra::kRouteOutcomeTimedOut;
    case 3:
    case 5:
      return ra::kRouteOutcomeInvalidResponse;
    default:
      return ra::kRouteOutcomeRequestFailed;
  }
}

void record_response(state::ClientCoreState& state, const RouteResponseContext& context, std::uint32_t outcome,
                     const routing::RouteAnswer* answer, std::uint64_t elapsed_ms) {
  auto recorder = state.sessions().route_analytics_recorder();
  if (!recorder) return;  // analytics switched off
  state::RouteRequestAnalyticsContext request{context.client_request_id, 3, context.destination};
  std::optional<routing::RouteAnswer> copy;
  // The recorder takes the answer by value, so it is copied; a missing answer is passed as empty.
  if (answer) copy = *answer;
  ra::record_route_request_completed(*recorder, request, outcome, std::move(copy), elapsed_ms, state.clock());
}

// A failure of the request or of the pick: classified, offered to the first-mile
// cache and logged.
CandidateUnavailable unavailable_from_error(state::ClientCoreState& state, const util::SocketAddress& destination,
                                            routing::RouteRequestError error, const RouteResponseContext& context,
                                            std::uint64_t first_mile_generation, std::uint64_t elapsed_ms,
                                            std::optional<DestinationIdentity> identity) {
  const auto classified = routing::route_error_fallback_class(std::move(error));
  // `kept` records whether the first-mile cache took the marker for this generation; only the log
  // uses it.
  const auto kept =
      store::cache_first_mile_unavailable(state, classified.fallback_class, classified.reason, first_mile_generation);
  store::log_bundle_unavailable_for_generation(destination, classified.fallback_class, classified.reason,
                                               context.client_request_id, kept, elapsed_ms);
  return CandidateUnavailable{classified.fallback_class, classified.reason, context, std::move(identity)};
}

using RequestResult = std::expected<std::shared_ptr<const routing::RouteAnswer>, routing::RouteRequestError>;

}  // namespace

// Returns NoCandidateDecision whenever a stored answer is stale or the policy generation moved
// during the request; a decision receiving that produces no outcome.
asio::awaitable<OverlayCandidateOutcome> resolve_route_candidate(util::SocketAddress destination,
                                                                 std::shared_ptr<RouteCandidateBackend> routes,
                                                                 state::ClientCoreState& state,
                                                                 std::uint64_t request_timeout_ms) {
  // Stored selections are handled by kind: resolved returns the stored candidate, filtered becomes
  // a LocalPolicy unavailability, and stale ends the decision; anything else falls through to a
  // fresh request.
  if (auto stored = routes->select_stored_bundle_for_request(destination)) {
    if (auto* resolved = std::get_if<StoredCandidateResolved>(&stored->selection)) {
      store::log_bundle_candidate_resolved(destination, store::BundleCandidateSource::LocalInventory,
                                           stored->bundle_count, stored->route_count, 0);
      co_return std::move(resolved->candidate);
    }
    if (auto* filtered = std::get_if<StoredCandidateFiltered>(&stored->selection)) {
      store::log_bundle_candidate_filtered(destination, stored->bundle_count, stored->route_count);
      co_return CandidateUnavailable{FallbackClass::LocalPolicy, 0, std::nullopt, filtered->identity};
    }
    if (std::holds_alternative<StoredCandidateStale>(stored->selection)) co_return NoCandidateDecision{};
    // A stored answer without a selectable bundle: ask again.
  }

  // A cached marker short-circuits the request: no route request is sent and no response is
  // recorded.
  if (const auto marker = state::cached_first_mile_unavailable(state)) {
    store::log_bundle_candidate_suppressed(destination, FallbackClass::Retryable, marker->reason, marker->generation);
    co_return CandidateUnavailable{FallbackClass::Retryable, marker->reason, std::nullopt, std::nullopt};
  }

  // The generations are taken before the request, so changes made while it is in flight are
  // detected afterwards.
  DestinationRouteRequestRecord record = snapshot_destination_route_request(state, destination);
  const std::uint64_t policy_generation = record.policy_generation;
  const std::uint64_t first_mile_generation = record.first_mile_generation;
  const RouteResponseContext context{util::new_uuid_v4(), destination, state::unix_millis(state.clock()),
                                     std::move(record.first_mile_age_ms)};
  const auto& clock = state.clock();
  const auto start = clock.now();

  // The request and its timer run under this scope; leaving it (or being dropped
  // with the decision) abandons both.
  const auto ex = co_await asio::this_coro::executor;
  CancelOnExit scope{rt::CancellationToken()};
  // Capacity one is enough for the single answer; `try_send`'s result is ignored, because a full
  // or abandoned channel means nobody waits.
  auto [answer_tx, answer_rx] = rt::mpsc::channel<RequestResult>(1);
  spawn_runtime_task(ex, "route_by_destination_addr", scope.token,
                     [](std::shared_ptr<RouteCandidateBackend> r, routing::RouteRequest req, std::string id,
                        rt::mpsc::Sender<RequestResult> tx) -> asio::awaitable<void> {
                       auto request = r->route_by_destination_addr(req, id);
                       auto result = co_await std::move(request);
                       (void)tx.try_send(std::move(result));
                     }(routes, std::move(record.request), context.client_request_id, std::move(answer_tx)));
  // The timer counts from `start`, not from the spawn; e.g. a 3000 ms timeout fires 3 s after
  // `start` on the state clock.
  auto timer = deadline_token(ex, state.shared_clock(), start + std::chrono::milliseconds(request_timeout_ms),
                              scope.token);

  std::optional<RequestResult> result;
  {
    // The answer is looked at before the timer on every wake-up.
    rt::Select select(ex, rt::Select::Order::biased);
    // With biased order, an answer and a fired timer seen on the same wake-up resolve as the
    // answer.
    const std::size_t answer_branch = select.add(answer_rx);
    select.add(timer);
    // If the timer wins, or the answer branch wakes without a value, `result` stays empty and is
    // handled below as a timeout.
    if (co_await select.wait() == answer_branch) {
      if (auto received = answer_rx.try_recv()) result = std::move(*received);
    }
  }
  // Cancels now rather than at scope exit, so the request task and timer sleeper stop before the
  // slower work below.
  scope.token.cancel();
  // A policy change during the wait discards the answer without recording, logging or storing it.
  if (state.routes().current_forwarding_policy_generation() != policy_generation) co_return NoCandidateDecision{};
  const std::uint64_t elapsed_ms = elapsed_ms_since(clock, start);

  if (!result) {
    record_response(state, context, ra::kRouteOutcomeTimedOut, nullptr, elapsed_ms);
    store::log_bundle_candidate_unavailable(destination, FallbackClass::Timeout, 0, context.client_request_id,
                                            elapsed_ms);
    co_return CandidateUnavailable{FallbackClass::Timeout, 0, context, std::nullopt};
  }
  if (!*result) {
    record_response(state, context, response_outcome(result->error()), nullptr, elapsed_ms);
    co_return unavailable_from_error(state, destination, std::move(result->error()), context, first_mile_generation,
                                     elapsed_ms, std::nullopt);
  }

  // Unwraps the optional, then the expected, then the shared pointer.
  const routing::RouteAnswer& answer = ***result;
  auto identity = routes->single_destination_identity(answer);
  auto picked = routes->pick_route_for_ip(answer, destination);
  if (!picked) {
    // The provider did answer, so the response is recorded as succeeded even though the pick
    // failed.
    record_response(state, context, ra::kRouteOutcomeSucceeded, &answer, elapsed_ms);
    co_return unavailable_from_error(state, destination, std::move(picked.error()), context, first_mile_generation,
                                     elapsed_ms, std::move(identity));
  }
  // Storing is tagged with the generation read before the request.
  StoredSelection selection = routes->store_route_answer(policy_generation, *picked, context, destination);
  OverlayCandidateOutcome outcome = NoCandidateDecision{};
  if (auto* resolved = std::get_if<StoredCandidateResolved>(&selection)) {
    store::log_bundle_candidate_resolved(destination, store::BundleCandidateSource::VexorExactResponse,
                                         picked->bundle_count, picked->route_count, elapsed_ms);
    // Candidates from a fresh answer are marked as coming from the route provider; stored ones
    // returned above keep their source.
    resolved->candidate.source = CandidateSource::RouteProvider;
    outcome = std::move(resolved->candidate);
  } else if (auto* filtered = std::get_if<StoredCandidateFiltered>(&selection)) {
    store::log_bundle_candidate_unavailable(destination, FallbackClass::LocalPolicy, 0, context.client_request_id,
                                            elapsed_ms);
    // Uses the identity from the filtered selection when it has one, and otherwise the identity
    // read from the answer.
    outcome = CandidateUnavailable{FallbackClass::LocalPolicy, 0, context,
                                   filtered->identity ? filtered->identity : identity};
  } else if (std::holds_alternative<StoredCandidateNoBundle>(selection)) {
    store::log_bundle_candidate_unavailable(destination, FallbackClass::NoRoutes, 0, context.client_request_id,
                                            elapsed_ms);
    outcome = CandidateUnavailable{FallbackClass::NoRoutes, 0, context, std::move(identity)};
  } else {
    co_return NoCandidateDecision{};  // stale: nothing stored, logged or recorded
  }
  // Recorded only after storing, so the stale case above records nothing.
  record_response(state, context, ra::kRouteOutcomeSucceeded, &answer, elapsed_ms);
  co_return outcome;
}

// Outcome installed when the budget runs out first: a direct choice for the destination with an
// empty pop id, no CQS evidence or source, and the budget-elapsed reason as selection and direct
// reason.
ForwardingDecisionOutcome budget_elapsed_outcome(state::ClientCoreState& state, const util::SocketAddress& destination) {
  const std::uint8_t mode = static_cast<std::uint8_t>(state.routes().forwarding_selection_mode());
  const auto reason = static_cast<std::uint8_t>(state::ForwardingDecisionReason::ForwardingDecisionBudgetElapsed);
  ForwardingDecisionOutcome o;
  o.cqs_evidence = cqs_evidence(mode, kEvidenceNone, kEvidenceSourceNone);
  o.direct_choice = DirectRouteChoice{destination, std::make_shared<const std::string>(), 0, 0xFFFF'FFFF, reason};
  o.decided_at_ms = state::unix_millis(state.clock());
  // The kind comes from the store's lookup, because no candidate is known at this point.
  o.destination_kind = lookup_destination_kind(state, destination);
  o.candidate_source = kCandidateSourceNone;
  o.route_fallback_reason = 0;
  o.selection_mode = mode;
  o.decision_source = static_cast<std::uint8_t>(DecisionSource::ForwardingDecisionBudget);
  o.decision_reason = static_cast<std::uint8_t>(DecisionReason::ForwardingDecisionBudgetElapsed);
  o.selection = reason;
  o.direct_reason = reason;
  return o;
}

namespace {

// The game mode for the candidate's kind is off, so the outcome is direct: selection says overlay
// unavailable, and the direct reason says preferences disabled.
ForwardingDecisionOutcome preferences_disabled_outcome(state::ClientCoreState& state, const DecisionKey& key,
                                                       const OverlayCandidateInfo& info, std::uint8_t mode) {
  ForwardingDecisionOutcome o;
  o.destination_pop_id = info.destination_pop_id;
  o.direct_choice = DirectRouteChoice{key.destination, std::make_shared<const std::string>(info.destination_pop_id), 0,
                                      info.destination_kind,
                                      static_cast<std::uint8_t>(state::ForwardingDecisionReason::ClientPreferencesDisabled)};
  o.decided_at_ms = state::unix_millis(state.clock());
  o.destination_kind = info.destination_kind;
  o.candidate_source = kCandidateSourceNone;
  o.selection_mode = mode;
  o.decision_source = static_cast<std::uint8_t>(DecisionSource::OverlayCandidatePolicy);
  o.decision_reason = static_cast<std::uint8_t>(DecisionReason::ClientPreferencesDisabled);
  o.selection = static_cast<std::uint8_t>(state::ForwardingDecisionReason::OverlayUnavailable);
  o.direct_reason = static_cast<std::uint8_t>(state::ForwardingDecisionReason::ClientPreferencesDisabled);
  return o;
}

// Picks the overlay without measuring it. CQS evidence is available only for the
// representative-node echo strategy; any other strategy is marked unavailable with source 0.
ForwardingDecisionOutcome overlay_policy_outcome(state::ClientCoreState& state, const OverlayCandidate& candidate,
                                                 std::uint8_t mode) {
  const bool preferred = mode == static_cast<std::uint8_t>(ForwardingSelectionMode::OverlayPreferred);
  const bool echo = candidate.strategy == DirectMeasurementStrategy::PendraRepresentativeNodeEcho;
  ForwardingDecisionOutcome o;
  o.route_response_context = candidate.route_response_context;
  o.cqs_evidence = cqs_evidence(mode, echo ? kEvidenceAvailable : kEvidenceUnavailable,
                                echo ? forwarding_policy::kSourcePendraRepresentativeNodeEcho : 0);
  o.destination_pop_id = candidate.info->destination_pop_id;
  o.overlay_choice = candidate.info;
  if (candidate.info->route) {
    o.route_selection_summary =
        summarize_route_selection(*candidate.info->route, state.sessions().loss_mitigation_word());
  }
  o.candidate_addr = candidate.info->candidate_address;
  o.candidate_info = candidate.info;
  o.decided_at_ms = state::unix_millis(state.clock());
  o.destination_kind = candidate.info->destination_kind;
  // The candidate's source enum value is shifted up by one.
  o.candidate_source = static_cast<std::uint32_t>(candidate.source) + 1;
  o.selection_mode = mode;
  o.decision_reason = static_cast<std::uint8_t>(preferred ? DecisionReason::OverlayPreferred
                                                          : DecisionReason::DirectMeasurementUnavailable);
  // Dereferenced without a check, so `pre_measurement_decision_source` must return a value for
  // both OverlayPreferred and DirectMeasurementUnavailable.
  o.decision_source = *pre_measurement_decision_source(o.decision_reason);
  o.selection = kSelectionOverlay;
  o.direct_reason = static_cast<std::uint8_t>(state::ForwardingDecisionReason::None);
  return o;
}

// The key of the entry node that the comparison's primary route enters by; empty when
// the route has no such ingress route.
std::string primary_entry_key(const OverlayCandidate& candidate, const std::string& primary_route_id) {
  // An empty key also results when the candidate has no info or no route.
  if (!candidate.info || !candidate.info->route) return {};
  for (const auto& ingress : candidate.info->route->ingress_routes) {
    // Route ids are compared in decimal text; e.g. route_id 42 matches "42".
    if (std::to_string(ingress.route_id) == primary_route_id) return ingress.entry_node_id;
  }
  return {};
}

std::optional<probe_runners::RouteRequestContext> route_request_context(const OverlayCandidate& candidate) {
  // A `sent_at_ms` of 0 is passed on as an unknown request time.
  if (!candidate.route_response_context) return std::nullopt;
  const RouteResponseContext& sent = *candidate.route_response_context;
  return probe_runners::RouteRequestContext{
      .requested_at_ms = sent.sent_at_ms != 0 ? std::optional<std::uint64_t>(sent.sent_at_ms) : std::nullopt,
      .request_id = sent.client_request_id,
      .first_mile_age_ms = sent.first_mile_age_ms};
}

ForwardingDecisionOutcome measured_outcome(state::ClientCoreState& state, const OverlayCandidate& candidate,
                                           DestinationProbeResult probe) {
  ForwardingDecisionOutcome o;
  o.route_response_context = candidate.route_response_context;
  // The estimate is copied and annotated before `probe.probe_summary` is moved out below;
  // reversing the order would read a moved-from summary.
  if (probe.probe_summary && probe.probe_summary->outcome.overlay_estimate) {
    o.overlay_estimate = probe.probe_summary->outcome.overlay_estimate;
    probe_runners::fill_route_request_context(*o.overlay_estimate, route_request_context(candidate),
                                              primary_entry_key(candidate, o.overlay_estimate->primary_route_id()));
  }
  o.probe_summary = std::move(probe.probe_summary);
  o.cqs_evidence = std::move(probe.cqs_evidence);
  o.destination_pop_id = candidate.info->destination_pop_id;
  o.decided_at_ms = state::unix_millis(state.clock());
  o.destination_kind = candidate.info->destination_kind;
  o.candidate_source = static_cast<std::uint32_t>(candidate.source) + 1;
  o.selection_mode = static_cast<std::uint8_t>(ForwardingSelectionMode::Automatic);
  o.decision_source = static_cast<std::uint8_t>(DecisionSource::MeasuredComparison);
  o.decision_reason = probe.decision_reason;
  o.selection = probe.selection;
  // The probe's selection decides the shape: overlay fills the overlay fields, and any other value
  // becomes the direct reason and the direct choice's reason.
  if (probe.selection == kSelectionOverlay) {
    o.overlay_choice = candidate.info;
    if (candidate.info->route) {
      o.route_selection_summary =
          summarize_route_selection(*candidate.info->route, state.sessions().loss_mitigation_word());
    }
    o.candidate_addr = candidate.info->candidate_address;
    o.candidate_info = candidate.info;
    o.direct_reason = static_cast<std::uint8_t>(state::ForwardingDecisionReason::None);
  } else {
    o.direct_reason = probe.selection;
    // Without a candidate address, the direct choice carries a default-constructed address.
    o.direct_choice = DirectRouteChoice{candidate.info->candidate_address.value_or(util::SocketAddress{}),
                                        std::make_shared<const std::string>(candidate.info->destination_pop_id), 0,
                                        candidate.info->destination_kind, probe.selection};
  }
  return o;
}

}  // namespace

// Pending is checked both before and after resolution, because resolving suspends and the
// destination's entry can change meanwhile. Unavailable candidates skip the second check, since
// acceptance checks again.
asio::awaitable<std::optional<ForwardingDecisionOutcome>> decide_forwarding_outcome(DecisionKey key, DecisionServices services) {
  state::ClientCoreState& state = *services.state;
  if (!pending_for(state, key)) co_return std::nullopt;
  // Made before co_await: GCC 12 would destroy the copied-in arguments twice otherwise.
  auto resolving = resolve_route_candidate(key.destination, services.routes, state,
                                           services.settings.route_provider_vexor_request_timeout_ms);
  OverlayCandidateOutcome found = co_await std::move(resolving);
  if (std::holds_alternative<NoCandidateDecision>(found)) co_return std::nullopt;
  if (auto* unavailable = std::get_if<CandidateUnavailable>(&found)) {
    co_return unavailable_route_outcome(key, state, static_cast<std::uint32_t>(unavailable->fallback_class),
                                        unavailable->fallback_reason, std::move(unavailable->route_response_context),
                                        std::move(unavailable->identity));
  }
  OverlayCandidate candidate = std::move(std::get<OverlayCandidate>(found));
  if (!pending_for(state, key) || !candidate.info) co_return std::nullopt;

  const std::uint8_t mode = static_cast<std::uint8_t>(state.routes().forwarding_selection_mode());
  // Only the sdr and pendra kinds belong to a game mode; every other kind is enabled.
  const std::uint32_t kind = candidate.info->destination_kind;
  const bool game_mode_enabled =
      (kind != 1 && kind != 2) || state.routes().is_game_mode_enabled(static_cast<std::int32_t>(kind));
  if (!game_mode_enabled) {
    co_return preferences_disabled_outcome(state, key, *candidate.info, mode);
  }
  // Measuring needs three things: a mode other than OverlayPreferred, the echo strategy and a
  // probe service; missing any one gives the policy outcome.
  const bool measurable = mode != static_cast<std::uint8_t>(ForwardingSelectionMode::OverlayPreferred) &&
                          candidate.strategy == DirectMeasurementStrategy::PendraRepresentativeNodeEcho &&
                          services.probe;
  if (!measurable) co_return overlay_policy_outcome(state, candidate, mode);
  auto probing = services.probe(DestinationProbeRequest{key.destination, candidate, services.state, services.settings});
  DestinationProbeResult probe = co_await std::move(probing);
  co_return measured_outcome(state, candidate, std::move(probe));
}

// The same decision without a budget race or caller token; it installs and returns the result
// instead of sending it.
asio::awaitable<std::optional<ForwardingDecision>> decide_forwarding(DecisionKey key, DecisionServices services) {
  auto deciding = decide_forwarding_outcome(key, services);
  auto outcome = co_await std::move(deciding);
  if (!outcome) co_return std::nullopt;
  co_return accept_forwarding_decision(key, *services.state, std::move(*outcome),
                                       services.settings.forwarding_decision_budget_ms);
}

// Sends at most one decision on `request.decisions`, and none when the caller cancels or the entry
// stops being pending.
asio::awaitable<void> run_forwarding_decision(ForwardingDecisionRequest request, DecisionServices services) {
  const auto ex = co_await asio::this_coro::executor;
  const DecisionKey key{request.destination, request.decision_id, request.requested_at_ms};
  const std::uint64_t budget_ms = services.settings.forwarding_decision_budget_ms;
  state::ClientCoreState& state = *services.state;
  // The budget counts from the task's first run, before the decision starts: a
  // deadline read after it would move with however long the spawn took.
  const auto budget_deadline = state.clock().now() + std::chrono::milliseconds(budget_ms);

  // The decision runs under its own child token: whichever branch wins, leaving
  // this scope drops the decision where it waits (its route request and probe too).
  CancelOnExit scope{request.token.child()};
  // Carries the decision task's optional outcome; an empty optional means the decision ended
  // without one.
  auto [outcome_tx, outcome_rx] = rt::mpsc::channel<std::optional<ForwardingDecisionOutcome>>(1);
  spawn_runtime_task(ex, "forwarding_decision", scope.token,
                     [](DecisionKey k, DecisionServices s,
                        rt::mpsc::Sender<std::optional<ForwardingDecisionOutcome>> tx) -> asio::awaitable<void> {
                       auto deciding = decide_forwarding_outcome(k, s);
                       auto outcome = co_await std::move(deciding);
                       (void)tx.try_send(std::move(outcome));
                     }(key, services, std::move(outcome_tx)));
  auto budget = deadline_token(ex, state.shared_clock(), budget_deadline, scope.token);

  // With random order, when several branches are ready together any one of them may win; e.g. a
  // budget and an outcome arriving at once can go either way.
  rt::Select select(ex, rt::Select::Order::random);
  const std::size_t cancelled = select.add(request.token);
  const std::size_t elapsed = select.add(budget);
  select.add(outcome_rx);
  const std::size_t won = co_await select.wait();
  // Caller cancellation installs and sends nothing; leaving the scope cancels the child token and
  // the decision under it.
  if (won == cancelled) co_return;

  std::optional<ForwardingDecision> decision;
  if (won == elapsed) {
    // Stops the decision task, and its request and probe, before the budget outcome is installed.
    scope.token.cancel();
    TOLV_INFO(kTarget, "forwarding decision budget elapsed",
              {{"dest", key.destination.to_string()}, {"decision_id", key.decision_id}, {"budget_ms", budget_ms}});
    decision = accept_forwarding_decision(key, state, budget_elapsed_outcome(state, key.destination), budget_ms);
  } else if (auto received = outcome_rx.try_recv(); received && *received) {
    decision = accept_forwarding_decision(key, state, std::move(**received), budget_ms);
  }
  // Acceptance returns none when the entry is no longer pending for this id, so a late decision
  // never reaches the channel.
  if (decision) (void)request.decisions.try_send(std::move(*decision));
}

}  // namespace tolv::runtime
