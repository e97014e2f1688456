/*
 * Produces the overlay side of a direct-versus-overlay comparison, either by probing the overlay
 * routes of a candidate or, with no candidate, by returning a planned-only unavailable result. The
 * join helper starts the direct probe and this prediction together and waits for both results.
 */
#include "probe_runners/destination_prediction/destination_prediction.hpp"

#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "state/client_core_state.hpp"

namespace tolv::probe_runners {

boost::asio::awaitable<ProbeLegResult> predict_destination(PredictionRequest request) {
  // With no overlay candidate nothing is probed, and the leg reports the overlay route as
  // unavailable.
  if (!request.overlay_candidate) {
    co_return planned_only_result(plan_leg(request.schedule), MeasurementStatus::Unavailable,
                                  InsufficientReason::OverlayRouteUnavailable);
  }
  const auto clock = request.state->shared_clock();
  OverlayLegRequest leg{
      .copy_plan = request.overlay_candidate->copy_plan,
      .targets = overlay_probe_targets(request.overlay_candidate->routes,
                                       util::SocketAddress::v4(request.overlay_candidate->game_server_ip, 0)),
      .registry = std::move(request.registry),
      .overlay_socket = std::move(request.overlay_socket),
      .state = request.state,
      .counting = {request.state->probing().probe_outcome_counters(),
                   probe_observability::ProbeSurface::DirectVsOverlayOverlay},
      .quality_features_requested = request.quality_features_requested,
      .profile_tick_ms = request.profile_tick_ms,
      .clock = clock,
  };
  auto measuring = overlay_destination_probe_with_schedule(std::move(leg), request.schedule);
  ProbeLegResult result = co_await std::move(measuring);
  // A terminal leg is added only when the direct side is measured through Steamworks SDR, and it
  // is evaluated at the current clock time.
  if (direct_strategy_of(request.context.direct_measurement_strategy()) == DirectStrategy::SteamworksSdr) {
    add_terminal_leg(result, evaluate_terminal_leg(result, clock->now()));
  }
  co_return result;
}

boost::asio::awaitable<std::pair<ProbeLegResult, ProbeLegResult>> join_direct_and_prediction(
    DirectLegRequest direct, PredictionRequest prediction) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto direct_leg = run_direct_destination_probe(std::move(direct));
  auto predicting = predict_destination(std::move(prediction));
  // The && operator runs both coroutines at once and completes only when both have finished.
  auto both = std::move(direct_leg) && std::move(predicting);
  // No structured binding: GCC 12 misplaces them in coroutine frames.
  std::tuple<ProbeLegResult, ProbeLegResult> results = co_await std::move(both);
  // Moves the tuple's two results into a pair, with the direct result first.
  co_return std::pair(std::move(std::get<0>(results)), std::move(std::get<1>(results)));
}

}  // namespace tolv::probe_runners
