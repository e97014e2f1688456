#pragma once

// The destination prediction: the overlay leg over the destination's overlay
// candidate, extended by the terminal leg from the egress node to the game
// server when the direct side is the Steamworks relay ping (which also reaches
// the game server). Awaited by the waiting measurement, joined with the direct
// leg. Never fails: every shortcoming is a status with a reason.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "probe_runners/destination_probe/destination_legs.hpp"

namespace tolv::probe_runners {

struct PredictionCandidate {
  runtime_transport::OverlayCopyMode copy_plan{};
  std::vector<BundleRoute> routes;
  std::uint32_t game_server_ip = 0;
};

struct PredictionRequest {
  DirectMeasurementContext context;
  std::optional<PredictionCandidate> overlay_candidate;
  std::shared_ptr<overlay_probe::OverlayProbeRegistry> registry;
  runtime_transport::SharedUdpSocket overlay_socket;
  std::shared_ptr<state::ClientCoreState> state;
  bool quality_features_requested = false;
  double profile_tick_ms = 15.625;
  LegScheduleParams schedule;
};

boost::asio::awaitable<ProbeLegResult> predict_destination(PredictionRequest request);

// The direct leg and the prediction, measured at the same time.
boost::asio::awaitable<std::pair<ProbeLegResult, ProbeLegResult>> join_direct_and_prediction(
    DirectLegRequest direct, PredictionRequest prediction);

}  // namespace tolv::probe_runners
