#pragma once
// `ClientControlService`: the one object behind the local control API. Built once by the
// `core` orchestrator and never changed afterwards; everything a method changes lives in
// the shared services it refers to, which do their own locking.
//
// Failures are answered as gRPC statuses decided where they occur: 3 for a refused
// value (a desktop sign-in configuration or installation included), 9 when the runtime
// controller, a preference write or the desktop access token refuses, 12 for developer
// controls not built in, 13 for a failed preference read, tray prompt or sign-out, 14
// when the telemetry database can't answer, 16 for capture or session history without
// the desktop sign-in. The text is fixed or the failing service's own, unchanged.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "grpc/client_control.hpp"
#include "grpc/local_control_endpoint.hpp"
#include "rt/cancellation.hpp"
#include "session_telemetry/storage_state.hpp"

namespace tolv::state {
class ClientCoreState;
}
namespace tolv::runtime {
class RuntimeControl;
}
namespace tolv::startup_preferences {
class StartupPreferencesStore;
}
namespace tolv::desktop_messaging {
class NotificationPreferences;
}
namespace tolv::tray {
class TrayPrompts;
}
namespace tolv::desktop_auth {
class DesktopAuth;
}
namespace tolv::probe_runners {
struct ManualMeasurementAccess;
}
namespace tolv::ui_data {
class GeoLookupClient;
}

namespace tolv::grpc {

// The build facts "client build info" announces at start.
struct ServiceBuildInfo {
  std::string version;     // "0.1.0"
  std::string git_sha;     // 12 lower-case hex digits
  std::string git_branch;
  bool git_dirty = false;
  std::string build_ts;    // RFC 3339 UTC with "Z"
};

struct ClientControlServiceParts {
  std::string notification_app_id;
  std::string notification_product_name;
  std::optional<std::filesystem::path> executable_path;  // none when the system can't tell
  std::optional<std::filesystem::path> log_dir;           // none without file logging
  LocalControlEndpoint control_endpoint;
  std::string mode = "core";
  ServiceBuildInfo build;
  std::uint64_t started_at_unix_ms = 0;
  std::uint32_t pid = 0;
  std::shared_ptr<state::ClientCoreState> state;
  // Null while this program has no runtime controller: Start, Stop and the retry of
  // EnableTargetProcessCapture then answer status 9 (kRuntimeControllerUnavailable).
  std::shared_ptr<runtime::RuntimeControl> runtime;
  std::shared_ptr<desktop_messaging::NotificationPreferences> notification_preferences;
  std::shared_ptr<startup_preferences::StartupPreferencesStore> startup_preferences;
  // Null when the tray's prompt flags can't be stored; the close-to-tray prompt then fails.
  std::shared_ptr<tray::TrayPrompts> tray_prompts;
  // The desktop sign-in; null reads as signed out.
  std::shared_ptr<desktop_auth::DesktopAuth> desktop_auth;
  // Session telemetry's storage-state watch; none reads as storage unavailable.
  std::optional<session_telemetry::StorageStateReceiver> telemetry_storage;
  // A clone of the orchestrator's main shutdown token; Shutdown cancels it.
  rt::CancellationToken shutdown;
  // The manual measurement runner; null reads as a runner that is gone.
  std::shared_ptr<probe_runners::ManualMeasurementAccess> measurement;
  // The process's geolocation client; null answers every location request without one.
  std::shared_ptr<ui_data::GeoLookupClient> geo;
};

class ClientControlService final : public ClientControl {
 public:
  explicit ClientControlService(ClientControlServiceParts parts);

  [[nodiscard]] const ClientControlServiceParts& parts() const { return parts_; }

  // ---- Core lifecycle and capture (client_control_service_core.cpp)
  boost::asio::awaitable<UnaryResult<pb::GetCoreInfoResponse>> get_core_info(Request<pb::GetCoreInfoRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::StartResponse>> start(Request<pb::StartRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::StopResponse>> stop(Request<pb::StopRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::ShutdownResponse>> shutdown(Request<pb::ShutdownRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::EnableTargetProcessCaptureResponse>> enable_target_process_capture(Request<pb::EnableTargetProcessCaptureRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::DisableTargetProcessCaptureResponse>> disable_target_process_capture(Request<pb::DisableTargetProcessCaptureRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::GetTargetProcessCaptureStateResponse>> get_target_process_capture_state(Request<pb::GetTargetProcessCaptureStateRequest> request) override;

  // ---- Data-plane settings (client_control_service_settings.cpp)
  boost::asio::awaitable<UnaryResult<pb::ForwardJitterBufferSettings>> get_forward_jitter_buffer(Request<pb::GetForwardJitterBufferRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::ForwardJitterBufferSettings>> set_forward_jitter_buffer(Request<pb::ForwardJitterBufferSettings> request) override;
  boost::asio::awaitable<UnaryResult<pb::GetLossMitigationResponse>> get_loss_mitigation(Request<pb::GetLossMitigationRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::GetLossMitigationResponse>> set_loss_mitigation_rpc(Request<pb::LossMitigationPreferences> request) override;
  boost::asio::awaitable<UnaryResult<pb::GetForwardingSelectionModeResponse>> get_forwarding_selection_mode(Request<pb::GetForwardingSelectionModeRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::GetForwardingSelectionModeResponse>> set_forwarding_selection_mode_rpc(Request<pb::SetForwardingSelectionModeRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::GetForwardingSelectionModeResponse>> reset_forwarding_selection_mode(Request<pb::ResetForwardingSelectionModeRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::GetRoutingTestOverridesResponse>> get_routing_test_overrides(Request<pb::GetRoutingTestOverridesRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::GetRoutingTestOverridesResponse>> set_routing_test_overrides_rpc(Request<pb::SetRoutingTestOverridesRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::GetRoutingTestOverridesResponse>> reset_routing_test_overrides(Request<pb::ResetRoutingTestOverridesRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::GetActiveRouteProbeConfigResponse>> get_active_route_probe_config(Request<pb::GetActiveRouteProbeConfigRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::GetActiveRouteProbeConfigResponse>> set_active_route_probe_config(Request<pb::SetActiveRouteProbeConfigRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::GetAlternativeRouteProbeConfigResponse>> get_alternative_route_probe_config(Request<pb::GetAlternativeRouteProbeConfigRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::GetAlternativeRouteProbeConfigResponse>> set_alternative_route_probe_config_rpc(Request<pb::SetAlternativeRouteProbeConfigRequest> request) override;

  // ---- Preferences and the control-plane session (client_control_service_preferences.cpp)
  boost::asio::awaitable<UnaryResult<pb::GetDesktopNotificationPreferencesResponse>> get_desktop_notification_preferences(Request<pb::GetDesktopNotificationPreferencesRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::GetDesktopNotificationPreferencesResponse>> set_desktop_notification_preferences(Request<pb::SetDesktopNotificationPreferencesRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::StartupPreferences>> get_startup_preferences_rpc(Request<pb::GetStartupPreferencesRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::StartupPreferences>> set_startup_preferences_rpc(Request<pb::SetStartupPreferencesRequest> request) override;
  boost::asio::awaitable<UnaryResult<telemetry_pb::ClientPreferences>> get_client_preferences(Request<pb::GetClientPreferencesRequest> request) override;
  boost::asio::awaitable<UnaryResult<telemetry_pb::ClientPreferences>> set_enabled_game_modes_rpc(Request<pb::SetEnabledGameModesRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::NotifyDesktopWindowClosedResponse>> notify_desktop_window_closed(Request<pb::NotifyDesktopWindowClosedRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::SetTolvApiSessionResponse>> set_tolv_api_session(Request<pb::SetTolvApiSessionRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::ClearTolvApiSessionResponse>> clear_tolv_api_session(Request<pb::ClearTolvApiSessionRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::GetControlPlaneHealthResponse>> get_control_plane_health(Request<pb::GetControlPlaneHealthRequest> request) override;

  // ---- Desktop sign-in (client_control_service_desktop_auth.cpp)
  boost::asio::awaitable<UnaryResult<pb::GetDesktopAuthStatusResponse>> configure_desktop_auth(Request<pb::ConfigureDesktopAuthRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::GetDesktopAuthStatusResponse>> install_desktop_auth_session(Request<pb::InstallDesktopAuthSessionRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::GetDesktopAuthStatusResponse>> get_desktop_auth_status(Request<pb::GetDesktopAuthStatusRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::GetDesktopAuthAccessTokenResponse>> get_desktop_auth_access_token(Request<pb::GetDesktopAuthAccessTokenRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::ClearDesktopAuthSessionResponse>> clear_desktop_auth_session(Request<pb::ClearDesktopAuthSessionRequest> request) override;
  boost::asio::awaitable<StreamResult<pb::DesktopAuthStatus>> watch_desktop_auth_status(Request<pb::WatchDesktopAuthStatusRequest> request) override;

  // ---- Route test and session history (client_control_service_history.cpp)
  boost::asio::awaitable<UnaryResult<pb::RunRouteTestResponse>> run_route_test(Request<pb::RunRouteTestRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::GetSessionInfoResponse>> get_session_info(Request<pb::GetSessionInfoRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::ListRecentTrafficSessionsResponse>> list_recent_traffic_sessions(Request<pb::ListRecentTrafficSessionsRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::GetLatestSessionOutcomeResponse>> get_latest_session_outcome(Request<pb::GetLatestSessionOutcomeRequest> request) override;

  // ---- Watch streams (client_control_service_watch.cpp)
  boost::asio::awaitable<StreamResult<pb::WatchCoreLifetimeResponse>> watch_core_lifetime(Request<pb::WatchCoreLifetimeRequest> request) override;
  boost::asio::awaitable<StreamResult<pb::WatchLifecycleResponse>> watch_lifecycle(Request<pb::WatchLifecycleRequest> request) override;
  boost::asio::awaitable<StreamResult<telemetry_pb::PacketMetrics>> watch_packet_metrics(Request<pb::WatchPacketMetricsRequest> request) override;
  boost::asio::awaitable<StreamResult<telemetry_pb::ActiveRoute>> watch_active_route(Request<pb::WatchActiveRouteRequest> request) override;
  boost::asio::awaitable<StreamResult<telemetry_pb::ActiveRouteQuality>> watch_active_route_quality(Request<pb::WatchActiveRouteQualityRequest> request) override;
  boost::asio::awaitable<StreamResult<telemetry_pb::TrafficSessionSnapshot>> watch_traffic_session_ended(Request<pb::WatchTrafficSessionEndedRequest> request) override;
  boost::asio::awaitable<StreamResult<pb::WatchValveSdrReadinessResponse>> watch_valve_sdr_readiness(Request<pb::WatchValveSdrReadinessRequest> request) override;
  boost::asio::awaitable<StreamResult<pb::WatchDiscoveredNodesResponse>> watch_discovered_nodes(Request<pb::WatchDiscoveredNodesRequest> request) override;
  boost::asio::awaitable<StreamResult<pb::WatchKvCountsResponse>> watch_kv_counts(Request<pb::WatchKvCountsRequest> request) override;
  boost::asio::awaitable<StreamResult<pb::GetControlPlaneHealthResponse>> watch_control_plane_status(Request<pb::WatchControlPlaneStatusRequest> request) override;

  // ---- Manual measurement (client_control_service_measurement.cpp)
  boost::asio::awaitable<UnaryResult<pb::GetMeasurementResponse>> start_measurement(Request<pb::StartMeasurementRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::GetMeasurementResponse>> get_measurement(Request<pb::GetMeasurementRequest> request) override;
  boost::asio::awaitable<StreamResult<pb::GetMeasurementResponse>> watch_measurement(Request<pb::WatchMeasurementRequest> request) override;

  // ---- Waiting measurement (client_control_service_waiting.cpp)
  boost::asio::awaitable<UnaryResult<pb::SetWaitingMeasurementTargetsResponse>> set_waiting_measurement_targets(Request<pb::SetWaitingMeasurementTargetsRequest> request) override;
  boost::asio::awaitable<StreamResult<pb::WatchWaitingMeasurementQualityResponse>> watch_waiting_measurement_quality(Request<pb::WatchWaitingMeasurementQualityRequest> request) override;

  // ---- Location (client_control_service_geo.cpp)
  boost::asio::awaitable<UnaryResult<pb::GetUserGeoResponse>> get_user_geo(Request<pb::GetUserGeoRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::GetDestinationGeoResponse>> get_destination_geo(Request<pb::GetDestinationGeoRequest> request) override;
 private:
  ClientControlServiceParts parts_;
};

}  // namespace tolv::grpc
