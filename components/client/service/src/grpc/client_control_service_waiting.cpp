// The waiting measurement methods: SetWaitingMeasurementTargets hands the list
// to the runtime controller, WatchWaitingMeasurementQuality streams what the
// waiting measurement publishes. Neither logs; failures are statuses 3, 9 and 14.

#include <utility>
#include <vector>

#include "corvan_client_control_v1.pb.h"
#include "grpc/client_control_service.hpp"
#include "grpc/waiting_quality.hpp"
#include "grpc/watch_streams.hpp"
#include "runtime/controller/runtime_control_async.hpp"

namespace tolv::grpc {

namespace {

// Maps a runner failure kind to the gRPC status sent back. The unavailable kind breaks out of the
// switch, and so does any value that matches no listed enumerator; both reach the kUnavailable
// return below.
StatusCode status_of(probe_runners::WaitingTargetsFailure::Kind kind) {
  switch (kind) {
    case probe_runners::WaitingTargetsFailure::Kind::invalid_argument:
      return StatusCode::kInvalidArgument;
    case probe_runners::WaitingTargetsFailure::Kind::not_running:
      return StatusCode::kFailedPrecondition;
    case probe_runners::WaitingTargetsFailure::Kind::unavailable:
      break;
  }
  return StatusCode::kUnavailable;
}

}  // namespace

boost::asio::awaitable<UnaryResult<pb::SetWaitingMeasurementTargetsResponse>>
ClientControlService::set_waiting_measurement_targets(Request<pb::SetWaitingMeasurementTargetsRequest> request) {
  // Each proto target is copied field for field into the runner's plain struct, with no trimming
  // or checks here. The test sends " fra " and expects the controller to receive it with its
  // spaces.
  std::vector<probe_runners::WaitingMeasurementTarget> targets;
  targets.reserve(static_cast<std::size_t>(request.message.targets_size()));
  for (const pb::WaitingMeasurementTarget& t : request.message.targets()) {
    targets.push_back({.destination_pop_id = t.destination_pop_id(), .provider = t.provider(), .game_id = t.game_id()});
  }
  // With no controller the targets still go through the shared validator. An invalid list gets
  // kInvalidArgument with the validator's own text. A valid list, including an empty one, gets
  // kUnavailable with the stopped-runner text.
  if (!parts_.runtime) {
    // Checked the same way without a controller; only the hand-over is missing.
    auto validated = probe_runners::validate_measurement_targets(std::move(targets));
    if (!validated) co_return status_error(StatusCode::kInvalidArgument, std::move(validated.error()));
    co_return status_error(StatusCode::kUnavailable, std::string(probe_runners::kWaitingRunnerStopped));
  }
  // The targets are moved into the controller's call. Its result resolves only when the awaitable
  // is co_awaited on the next line.
  auto change = parts_.runtime->runtime_set_waiting_measurement_targets(std::move(targets));
  auto changed = co_await std::move(change);
  // The status code comes from status_of, and the failure's text is forwarded unchanged as the
  // message.
  if (!changed) co_return status_error(status_of(changed.error().kind), std::move(changed.error().text));
  pb::SetWaitingMeasurementTargetsResponse reply;
  // The reply echoes the targets the controller returned, not the request. In the test the request
  // holds " fra " and the reply carries "fra".
  for (const auto& t : changed->targets) {
    pb::WaitingMeasurementTarget* out = reply.add_targets();
    out->set_destination_pop_id(t.destination_pop_id);
    out->set_game_id(t.game_id);
    out->set_provider(t.provider);
  }
  // The generation is copied from the controller's reply. In the test 300 goes out as the varint
  // bytes 0xAC 0x02 under field 2.
  reply.set_generation(changed->generation);
  co_return reply;
}

boost::asio::awaitable<StreamResult<pb::WatchWaitingMeasurementQualityResponse>>
ClientControlService::watch_waiting_measurement_quality(Request<pb::WatchWaitingMeasurementQualityRequest>) {
  // Stays empty when there is no controller, or when the controller returns no watch.
  std::optional<runtime::WaitingQualityWatch> quality;
  if (parts_.runtime) quality = parts_.runtime->waiting_measurement_quality();
  if (!quality) {
    // Nothing is measured without a controller: an empty value, and the end.
    quality = rt::watch::channel<probe_runners::WaitingQualityRef>(
                  std::make_shared<const probe_runners::WaitingQualitySnapshot>())
                  .second;
  }
  StreamResponse<pb::WatchWaitingMeasurementQualityResponse> response;
  // Each value the subscription delivers goes through WaitingQualityReplies, which may turn it
  // into zero or more replies. The shutdown handle from parts_ is passed along to the stream.
  response.stream = watch_item_stream(ChannelSubscription<probe_runners::WaitingQualityRef>(std::move(*quality)),
                                      WaitingQualityReplies{}, parts_.shutdown);
  co_return response;
}

}  // namespace tolv::grpc
