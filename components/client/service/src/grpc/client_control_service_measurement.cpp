// The manual measurement methods: StartMeasurement hands a checked request to
// the manual measurement runner, GetMeasurement and WatchMeasurement read a
// job by its destination POP. None logs; failures are statuses 3, 5 and 9.

#include <optional>
#include <string>
#include <utility>

#include "corvan_client_control_v1.pb.h"
#include "grpc/client_control_service.hpp"
#include "grpc/watch_streams.hpp"
#include "measurement/measurement_snapshot.hpp"
#include "probe_runners/manual_measurement/manual_measurement.hpp"
#include "state/client_core_state.hpp"
#include "state/control/measurement_request.hpp"
#include "util/text_trim.hpp"

namespace tolv::grpc {

namespace {

// The test table expects start_measurement to refuse a blank destination with this same text, so
// start, get and watch all report an empty id the same way.
constexpr std::string_view kEmptyDestination = "destination_pop_id must not be empty";
constexpr std::string_view kJobNotFound = "measurement job not found";

// Fills any field the request leaves unset, or sets to zero, with a default: 5, 64, 300 s, 200 ms
// and 100 ms. Zero therefore means "use the default" and cannot be asked for. For example, a
// config with only probe_timeout_ms=100 keeps every other default and changes only the timeout,
// which validation then checks.
state::MeasurementSettings settings_of(const pb::StartMeasurementRequest& request) {
  state::MeasurementSettings s{5, 64, util::Duration::from_secs(300), util::Duration::from_millis(200),
                               util::Duration::from_millis(100)};
  if (!request.has_config()) return s;
  const pb::MeasurementProbeConfig& c = request.config();
  if (c.duration_secs() != 0) s.duration_secs = c.duration_secs();
  if (c.probe_rate_pps() != 0) s.probe_rate_pps = c.probe_rate_pps();
  if (c.cache_ttl_seconds() != 0) s.cache_ttl = util::Duration::from_secs(c.cache_ttl_seconds());
  if (c.probe_timeout_ms() != 0) s.probe_timeout = util::Duration::from_millis(c.probe_timeout_ms());
  if (c.snapshot_interval_ms() != 0) s.snapshot_interval = util::Duration::from_millis(c.snapshot_interval_ms());
  return s;
}

}  // namespace

// Validation runs before the runner check, so a malformed request is reported as InvalidArgument
// even when no runner is configured. Errors from the job start are returned as FailedPrecondition
// with the runner's text, such as "busy elsewhere".
boost::asio::awaitable<UnaryResult<pb::GetMeasurementResponse>> ClientControlService::start_measurement(
    Request<pb::StartMeasurementRequest> request) {
  const pb::StartMeasurementRequest& m = request.message;
  auto validated =
      state::validate_measurement_request(m.destination_pop_id(), m.game_id(), m.provider(), settings_of(m));
  if (!validated) co_return status_error(StatusCode::kInvalidArgument, std::move(validated.error()));
  if (!parts_.measurement) {
    co_return status_error(StatusCode::kFailedPrecondition, std::string(probe_runners::kRunnerNotRunning));
  }
  // runtime_context is an optional callable. When it is null, as in the test, the job is started
  // with an empty context instead of calling it.
  std::optional<probe_runners::MeasurementRuntimeContext> runtime;
  if (parts_.measurement->runtime_context) runtime = co_await parts_.measurement->runtime_context();
  // The validated request is moved into the job start. bypass_cache is taken straight from the
  // request and is not checked by the validation above.
  auto reply = co_await probe_runners::start_measurement_job(parts_.measurement->commands, *parts_.state,
                                                             std::move(*validated), m.bypass_cache(),
                                                             std::move(runtime));
  if (!reply) co_return status_error(StatusCode::kFailedPrecondition, std::move(reply.error()));
  // The job record the runner returns is turned into the same response shape that get_measurement
  // returns.
  co_return measurement::measurement_snapshot(*reply);
}

// Trims the id first, so " fra " looks up "fra", and an id made only of spaces or tabs is
// InvalidArgument. Without a runner the reply is NotFound, not FailedPrecondition, so a caller
// cannot tell a missing runner from a missing job.
boost::asio::awaitable<UnaryResult<pb::GetMeasurementResponse>> ClientControlService::get_measurement(
    Request<pb::GetMeasurementRequest> request) {
  const std::string destination(util::trim_white_space(request.message.destination_pop_id()));
  if (destination.empty()) co_return status_error(StatusCode::kInvalidArgument, std::string(kEmptyDestination));
  if (!parts_.measurement) co_return status_error(StatusCode::kNotFound, std::string(kJobNotFound));
  auto snapshot = co_await probe_runners::find_measurement_job(parts_.measurement->commands, destination);
  if (!snapshot) co_return status_error(StatusCode::kNotFound, std::string(kJobNotFound));
  co_return measurement::measurement_snapshot(*snapshot);
}

boost::asio::awaitable<StreamResult<pb::GetMeasurementResponse>> ClientControlService::watch_measurement(
    Request<pb::WatchMeasurementRequest> request) {
  const std::string destination(util::trim_white_space(request.message.destination_pop_id()));
  if (destination.empty()) co_return status_error(StatusCode::kInvalidArgument, std::string(kEmptyDestination));
  if (!parts_.measurement) co_return status_error(StatusCode::kNotFound, std::string(kJobNotFound));
  // A runner that answers with no subscription produces the same NotFound as a missing runner.
  auto subscription = co_await probe_runners::watch_measurement_job(parts_.measurement->commands, destination);
  if (!subscription) co_return status_error(StatusCode::kNotFound, std::string(kJobNotFound));
  StreamResponse<pb::GetMeasurementResponse> response;
  // Converts each snapshot that arrives on the subscription into a response. The lambda takes the
  // record by value. parts_.shutdown is passed so the stream is tied to the service's shutdown
  // signal.
  response.stream = watch_item_stream(
      ChannelSubscription<probe_runners::MeasurementJobSnapshot>(std::move(*subscription)),
      [](probe_runners::MeasurementJobSnapshot record) { return measurement::measurement_snapshot(record); },
      parts_.shutdown);
  co_return response;
}

}  // namespace tolv::grpc
