#pragma once
// `ClientControl`: the local control API as the service implements it, one asynchronous
// operation per method, and the request, answer and item-stream types they use.
//
// The router (client_control_server.hpp) decodes a request, calls the method's operation
// once and encodes what it yields. Every operation here answers status 12
// "<Method> is not available yet"; the service object overrides the ones it implements:
//
//   class ClientControlService final : public grpc::ClientControl {
//     boost::asio::awaitable<UnaryResult<pb::GetCoreInfoResponse>> get_core_info(
//         Request<pb::GetCoreInfoRequest> request) override {
//       pb::GetCoreInfoResponse reply;
//       reply.set_mode("core");
//       co_return reply;                      // or: co_return status_error(code, text);
//     }
//   };
//
// An operation starts when the call's handler first awaits it and runs on the task of the
// call's connection. The object is shared by every call in progress: operations may run
// at the same time and serialise what they need themselves. A call that the peer gives up
// is dropped at its current wait (asio terminal cancellation of the awaited operation).
//
// The message types are only declared here; include "corvan_client_control_v1.pb.h"
// where they are built or read.
//
// GCC 12: a braced temporary passed by value to a coroutine can be destroyed twice
// (seen with Request<T>{...}); build such an argument as a named value and move it.

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "grpc/h2/grpc_status.hpp"
#include "grpc/h2/http_message.hpp"

namespace corvan::client::control::v1 {
class ClearDesktopAuthSessionRequest;
class ClearDesktopAuthSessionResponse;
class ClearTolvApiSessionRequest;
class ClearTolvApiSessionResponse;
class ConfigureDesktopAuthRequest;
class DesktopAuthStatus;
class DisableTargetProcessCaptureRequest;
class DisableTargetProcessCaptureResponse;
class EnableTargetProcessCaptureRequest;
class EnableTargetProcessCaptureResponse;
class ForwardJitterBufferSettings;
class GetActiveRouteProbeConfigRequest;
class GetActiveRouteProbeConfigResponse;
class GetAlternativeRouteProbeConfigRequest;
class GetAlternativeRouteProbeConfigResponse;
class GetClientPreferencesRequest;
class GetControlPlaneHealthRequest;
class GetControlPlaneHealthResponse;
class GetCoreInfoRequest;
class GetCoreInfoResponse;
class GetDesktopAuthAccessTokenRequest;
class GetDesktopAuthAccessTokenResponse;
class GetDesktopAuthStatusRequest;
class GetDesktopAuthStatusResponse;
class GetDesktopNotificationPreferencesRequest;
class GetDesktopNotificationPreferencesResponse;
class GetDestinationGeoRequest;
class GetDestinationGeoResponse;
class GetForwardJitterBufferRequest;
class GetForwardingSelectionModeRequest;
class GetForwardingSelectionModeResponse;
class GetLatestSessionOutcomeRequest;
class GetLatestSessionOutcomeResponse;
class GetLossMitigationRequest;
class GetLossMitigationResponse;
class GetMeasurementRequest;
class GetMeasurementResponse;
class GetRoutingTestOverridesRequest;
class GetRoutingTestOverridesResponse;
class GetSessionInfoRequest;
class GetSessionInfoResponse;
class GetStartupPreferencesRequest;
class GetTargetProcessCaptureStateRequest;
class GetTargetProcessCaptureStateResponse;
class GetUserGeoRequest;
class GetUserGeoResponse;
class InstallDesktopAuthSessionRequest;
class ListRecentTrafficSessionsRequest;
class ListRecentTrafficSessionsResponse;
class LossMitigationPreferences;
class NotifyDesktopWindowClosedRequest;
class NotifyDesktopWindowClosedResponse;
class ResetForwardingSelectionModeRequest;
class ResetRoutingTestOverridesRequest;
class RunRouteTestRequest;
class RunRouteTestResponse;
class SetActiveRouteProbeConfigRequest;
class SetAlternativeRouteProbeConfigRequest;
class SetDesktopNotificationPreferencesRequest;
class SetEnabledGameModesRequest;
class SetForwardingSelectionModeRequest;
class SetRoutingTestOverridesRequest;
class SetStartupPreferencesRequest;
class SetTolvApiSessionRequest;
class SetTolvApiSessionResponse;
class SetWaitingMeasurementTargetsRequest;
class SetWaitingMeasurementTargetsResponse;
class ShutdownRequest;
class ShutdownResponse;
class StartMeasurementRequest;
class StartRequest;
class StartResponse;
class StartupPreferences;
class StopRequest;
class StopResponse;
class WatchActiveRouteQualityRequest;
class WatchActiveRouteRequest;
class WatchControlPlaneStatusRequest;
class WatchCoreLifetimeRequest;
class WatchCoreLifetimeResponse;
class WatchDesktopAuthStatusRequest;
class WatchDiscoveredNodesRequest;
class WatchDiscoveredNodesResponse;
class WatchKvCountsRequest;
class WatchKvCountsResponse;
class WatchLifecycleRequest;
class WatchLifecycleResponse;
class WatchMeasurementRequest;
class WatchPacketMetricsRequest;
class WatchTrafficSessionEndedRequest;
class WatchValveSdrReadinessRequest;
class WatchValveSdrReadinessResponse;
class WatchWaitingMeasurementQualityRequest;
class WatchWaitingMeasurementQualityResponse;
}  // namespace corvan::client::control::v1

namespace corvan::client::session_telemetry::v1 {
class ActiveRoute;
class ActiveRouteQuality;
class ClientPreferences;
class PacketMetrics;
class TrafficSessionSnapshot;
}  // namespace corvan::client::session_telemetry::v1

namespace tolv::grpc {

namespace pb = ::corvan::client::control::v1;
namespace telemetry_pb = ::corvan::client::session_telemetry::v1;

// The service speaks in the transport's gRPC terms.
using h2::Metadata;
using h2::RequestExtensions;
using h2::Status;
using h2::StatusCode;

// What an operation receives: the request's header fields with its trailer fields merged
// in, the decoded request message and what the server attached to the request.
template <class T>
struct Request {
  Metadata metadata;
  T message;
  RequestExtensions extensions;
};

// A unary answer. Built implicitly from the message, so `co_return reply;` works.
template <class T>
struct Response {
  Metadata metadata;
  T message;

  Response() = default;
  Response(T m) : message(std::move(m)) {}  // NOLINT(google-explicit-constructor)
};

template <class T>
using UnaryResult = std::expected<Response<T>, Status>;

// `co_return status_error(StatusCode::kInvalidArgument, "...");`
inline std::unexpected<Status> status_error(StatusCode code, std::string message) {
  return std::unexpected(Status(code, std::move(message)));
}

// One poll of an item stream.
struct StreamPending {};  // nothing now: await ready(), then poll again
struct StreamEnd {};      // the call ends with status 0
template <class T>
using StreamPoll = std::variant<StreamPending, T, StreamEnd, Status>;  // Status: ends the call

// The items of a server-streaming answer, pulled only as fast as the peer reads.
// poll_next() never waits and is not called again after StreamEnd or a Status. An item
// is built when it is polled, so a value that changes several times between two polls
// gives one item. ready() completes once poll_next() may give more than StreamPending
// (completing early is allowed) and must end on asio cancellation: the stream is
// destroyed when the peer goes away, right after its pending ready() is cancelled.
// Polled from one task at a time; may move between the run-time's threads.
template <class T>
class ItemStream {
 public:
  virtual ~ItemStream() = default;
  virtual StreamPoll<T> poll_next() = 0;
  virtual boost::asio::awaitable<void> ready() = 0;
};

template <class T>
struct StreamResponse {
  Metadata metadata;
  std::unique_ptr<ItemStream<T>> stream;
};

template <class T>
using StreamResult = std::expected<StreamResponse<T>, Status>;

// The operations of the service, in the order of the method table.
class ClientControl {
 public:
  ClientControl() = default;
  ClientControl(const ClientControl&) = delete;
  ClientControl& operator=(const ClientControl&) = delete;
  virtual ~ClientControl();

  virtual boost::asio::awaitable<UnaryResult<pb::ForwardJitterBufferSettings>> get_forward_jitter_buffer(Request<pb::GetForwardJitterBufferRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::ForwardJitterBufferSettings>> set_forward_jitter_buffer(Request<pb::ForwardJitterBufferSettings> request);
  virtual boost::asio::awaitable<UnaryResult<pb::GetLossMitigationResponse>> get_loss_mitigation(Request<pb::GetLossMitigationRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::GetLossMitigationResponse>> set_loss_mitigation_rpc(Request<pb::LossMitigationPreferences> request);
  virtual boost::asio::awaitable<UnaryResult<pb::GetDesktopNotificationPreferencesResponse>> get_desktop_notification_preferences(Request<pb::GetDesktopNotificationPreferencesRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::GetDesktopNotificationPreferencesResponse>> set_desktop_notification_preferences(Request<pb::SetDesktopNotificationPreferencesRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::StartupPreferences>> get_startup_preferences_rpc(Request<pb::GetStartupPreferencesRequest> request);
  virtual boost::asio::awaitable<UnaryResult<telemetry_pb::ClientPreferences>> get_client_preferences(Request<pb::GetClientPreferencesRequest> request);
  virtual boost::asio::awaitable<UnaryResult<telemetry_pb::ClientPreferences>> set_enabled_game_modes_rpc(Request<pb::SetEnabledGameModesRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::StartupPreferences>> set_startup_preferences_rpc(Request<pb::SetStartupPreferencesRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::NotifyDesktopWindowClosedResponse>> notify_desktop_window_closed(Request<pb::NotifyDesktopWindowClosedRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::StartResponse>> start(Request<pb::StartRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::StopResponse>> stop(Request<pb::StopRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::SetTolvApiSessionResponse>> set_tolv_api_session(Request<pb::SetTolvApiSessionRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::ClearTolvApiSessionResponse>> clear_tolv_api_session(Request<pb::ClearTolvApiSessionRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::GetDesktopAuthStatusResponse>> configure_desktop_auth(Request<pb::ConfigureDesktopAuthRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::GetDesktopAuthStatusResponse>> install_desktop_auth_session(Request<pb::InstallDesktopAuthSessionRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::GetDesktopAuthStatusResponse>> get_desktop_auth_status(Request<pb::GetDesktopAuthStatusRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::GetDesktopAuthAccessTokenResponse>> get_desktop_auth_access_token(Request<pb::GetDesktopAuthAccessTokenRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::ClearDesktopAuthSessionResponse>> clear_desktop_auth_session(Request<pb::ClearDesktopAuthSessionRequest> request);
  virtual boost::asio::awaitable<StreamResult<pb::DesktopAuthStatus>> watch_desktop_auth_status(Request<pb::WatchDesktopAuthStatusRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::GetCoreInfoResponse>> get_core_info(Request<pb::GetCoreInfoRequest> request);
  virtual boost::asio::awaitable<StreamResult<pb::WatchCoreLifetimeResponse>> watch_core_lifetime(Request<pb::WatchCoreLifetimeRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::ShutdownResponse>> shutdown(Request<pb::ShutdownRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::EnableTargetProcessCaptureResponse>> enable_target_process_capture(Request<pb::EnableTargetProcessCaptureRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::DisableTargetProcessCaptureResponse>> disable_target_process_capture(Request<pb::DisableTargetProcessCaptureRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::GetTargetProcessCaptureStateResponse>> get_target_process_capture_state(Request<pb::GetTargetProcessCaptureStateRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::GetForwardingSelectionModeResponse>> get_forwarding_selection_mode(Request<pb::GetForwardingSelectionModeRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::GetForwardingSelectionModeResponse>> reset_forwarding_selection_mode(Request<pb::ResetForwardingSelectionModeRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::GetForwardingSelectionModeResponse>> set_forwarding_selection_mode_rpc(Request<pb::SetForwardingSelectionModeRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::GetRoutingTestOverridesResponse>> get_routing_test_overrides(Request<pb::GetRoutingTestOverridesRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::GetRoutingTestOverridesResponse>> reset_routing_test_overrides(Request<pb::ResetRoutingTestOverridesRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::GetRoutingTestOverridesResponse>> set_routing_test_overrides_rpc(Request<pb::SetRoutingTestOverridesRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::GetActiveRouteProbeConfigResponse>> get_active_route_probe_config(Request<pb::GetActiveRouteProbeConfigRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::GetActiveRouteProbeConfigResponse>> set_active_route_probe_config(Request<pb::SetActiveRouteProbeConfigRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::GetAlternativeRouteProbeConfigResponse>> get_alternative_route_probe_config(Request<pb::GetAlternativeRouteProbeConfigRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::GetAlternativeRouteProbeConfigResponse>> set_alternative_route_probe_config_rpc(Request<pb::SetAlternativeRouteProbeConfigRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::SetWaitingMeasurementTargetsResponse>> set_waiting_measurement_targets(Request<pb::SetWaitingMeasurementTargetsRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::RunRouteTestResponse>> run_route_test(Request<pb::RunRouteTestRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::GetMeasurementResponse>> start_measurement(Request<pb::StartMeasurementRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::GetMeasurementResponse>> get_measurement(Request<pb::GetMeasurementRequest> request);
  virtual boost::asio::awaitable<StreamResult<pb::GetMeasurementResponse>> watch_measurement(Request<pb::WatchMeasurementRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::GetSessionInfoResponse>> get_session_info(Request<pb::GetSessionInfoRequest> request);
  virtual boost::asio::awaitable<StreamResult<telemetry_pb::PacketMetrics>> watch_packet_metrics(Request<pb::WatchPacketMetricsRequest> request);
  virtual boost::asio::awaitable<StreamResult<telemetry_pb::ActiveRoute>> watch_active_route(Request<pb::WatchActiveRouteRequest> request);
  virtual boost::asio::awaitable<StreamResult<telemetry_pb::ActiveRouteQuality>> watch_active_route_quality(Request<pb::WatchActiveRouteQualityRequest> request);
  virtual boost::asio::awaitable<StreamResult<pb::WatchWaitingMeasurementQualityResponse>> watch_waiting_measurement_quality(Request<pb::WatchWaitingMeasurementQualityRequest> request);
  virtual boost::asio::awaitable<StreamResult<telemetry_pb::TrafficSessionSnapshot>> watch_traffic_session_ended(Request<pb::WatchTrafficSessionEndedRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::ListRecentTrafficSessionsResponse>> list_recent_traffic_sessions(Request<pb::ListRecentTrafficSessionsRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::GetLatestSessionOutcomeResponse>> get_latest_session_outcome(Request<pb::GetLatestSessionOutcomeRequest> request);
  virtual boost::asio::awaitable<StreamResult<pb::WatchLifecycleResponse>> watch_lifecycle(Request<pb::WatchLifecycleRequest> request);
  virtual boost::asio::awaitable<StreamResult<pb::WatchValveSdrReadinessResponse>> watch_valve_sdr_readiness(Request<pb::WatchValveSdrReadinessRequest> request);
  virtual boost::asio::awaitable<StreamResult<pb::WatchDiscoveredNodesResponse>> watch_discovered_nodes(Request<pb::WatchDiscoveredNodesRequest> request);
  virtual boost::asio::awaitable<StreamResult<pb::WatchKvCountsResponse>> watch_kv_counts(Request<pb::WatchKvCountsRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::GetControlPlaneHealthResponse>> get_control_plane_health(Request<pb::GetControlPlaneHealthRequest> request);
  virtual boost::asio::awaitable<StreamResult<pb::GetControlPlaneHealthResponse>> watch_control_plane_status(Request<pb::WatchControlPlaneStatusRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::GetUserGeoResponse>> get_user_geo(Request<pb::GetUserGeoRequest> request);
  virtual boost::asio::awaitable<UnaryResult<pb::GetDestinationGeoResponse>> get_destination_geo(Request<pb::GetDestinationGeoRequest> request);
};

}  // namespace tolv::grpc
