#pragma once
// Named JSON entry points of the Tolv API messages (tolv.api.v1, corvan.routing.v1): the
// decode entry of each document the service receives, the writer of each body it sends
// and the enumeration readers the route and messaging readers share. All of them run on
// the descriptor-driven mapping of message_json.hpp; this header only names them.
//
//   auto answer = decode_get_client_bootstrap_response(body);
//   if (!answer) return fail("decode TOLV API " + answer.error().display());
//
// Byte input (HTTP bodies) has its strings checked for UTF-8; text input (WebSocket
// frames) is UTF-8 already and reads the same. Every decode is all or nothing, every
// writer appends to the caller's buffer and appends nothing when it fails.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "proto/json/json_error.hpp"
#include "proto/json/json_reader.hpp"

namespace corvan::routing::v1 {
class TrafficSessionIdentity;
}  // namespace corvan::routing::v1

namespace tolv::api::v1 {
class AcknowledgeDesktopMessagingDeliveriesRequest;
class AcknowledgeDesktopMessagingDeliveriesResponse;
class AnalyticsBatchRequest;
class AnalyticsEvent;
class ClientWebSocketMessage;
class Cs2GnsStatsSnapshot;
class Cs2GnsWireStats;
class DeleteDesktopMessagingRegistrationResponse;
class DesktopNotificationAcknowledgement;
class FinalizeLiveSessionRequest;
class GetAppBootstrapResponse;
class GetClientBootstrapResponse;
class InitiateDiagnosticBundleUploadRequest;
class InitiateDiagnosticBundleUploadResponse;
class ListDesktopMessagingDeliveriesResponse;
class PacketAnalysisPolicy;
class PendraMatchStateSnapshot;
class PendraObservationRequest;
class RouteByDestinationAddrRequest;
class RouteByDestinationAddrResponse;
class RouteByDestinationPopRequest;
class RouteByDestinationPopResponse;
class RouteByValveSdrRequest;
class RouteByValveSdrResponse;
class UpsertDesktopMessagingRegistrationRequest;
class UpsertDesktopMessagingRegistrationResponse;
class UpsertLiveSessionRequest;
class UpsertLiveSessionResponse;
}  // namespace tolv::api::v1

namespace tolv::proto_json {

namespace api = ::tolv::api::v1;
namespace routing_pb = ::corvan::routing::v1;

template <class M>
using Decoded = std::expected<M, JsonError>;

// ---- Decode entries: one whole document, then only white space ---------------------------

// Bytes of HTTP answers.
Decoded<api::GetAppBootstrapResponse> decode_get_app_bootstrap_response(std::string_view bytes);
Decoded<api::GetClientBootstrapResponse> decode_get_client_bootstrap_response(std::string_view bytes);
Decoded<api::UpsertLiveSessionResponse> decode_upsert_live_session_response(std::string_view bytes);
Decoded<api::InitiateDiagnosticBundleUploadResponse> decode_initiate_diagnostic_bundle_upload_response(
    std::string_view bytes);
Decoded<api::ListDesktopMessagingDeliveriesResponse> decode_list_desktop_messaging_deliveries_response(
    std::string_view bytes);
Decoded<api::DeleteDesktopMessagingRegistrationResponse>
decode_delete_desktop_messaging_registration_response(std::string_view bytes);
Decoded<api::UpsertDesktopMessagingRegistrationResponse>
decode_upsert_desktop_messaging_registration_response(std::string_view bytes);
Decoded<api::AcknowledgeDesktopMessagingDeliveriesResponse>
decode_acknowledge_desktop_messaging_deliveries_response(std::string_view bytes);

// Text of WebSocket messages.
Decoded<api::ClientWebSocketMessage> decode_client_websocket_message(std::string_view text);
Decoded<api::PendraMatchStateSnapshot> decode_pendra_match_state_snapshot(std::string_view text);

// ---- Route answers: one object, the reader left after its closing brace -----------------
// The caller checks the rest of the body with `reader.finish()` ("trailing characters").

Decoded<api::RouteByDestinationAddrResponse> decode_route_by_destination_addr_response(
    JsonReader& reader);
Decoded<api::RouteByDestinationPopResponse> decode_route_by_destination_pop_response(
    JsonReader& reader);
Decoded<api::RouteByValveSdrResponse> decode_route_by_valve_sdr_response(JsonReader& reader);

// ---- Enumeration members: a value name or the number of a value --------------------------

std::expected<int, JsonError> deserialize_destination_kind(JsonReader& reader);
std::expected<int, JsonError> deserialize_direct_measurement_strategy(JsonReader& reader);
std::expected<int, JsonError> deserialize_route_fallback_reason(JsonReader& reader);
std::expected<int, JsonError> deserialize_desktop_messaging_registration_state(JsonReader& reader);

// ---- Request bodies that cannot fail (no enumeration, timestamp or Struct) ----------------

void serialize_packet_analysis_policy(const api::PacketAnalysisPolicy& policy, std::string& out);
void serialize_traffic_session_identity(const routing_pb::TrafficSessionIdentity& identity,
                                        std::string& out);
void serialize_route_by_destination_addr_request(const api::RouteByDestinationAddrRequest& request,
                                                 std::string& out);
void serialize_route_by_destination_pop_request(const api::RouteByDestinationPopRequest& request,
                                                std::string& out);
void serialize_route_by_valve_sdr_request(const api::RouteByValveSdrRequest& request,
                                          std::string& out);
void serialize_upsert_desktop_messaging_registration_request(
    const api::UpsertDesktopMessagingRegistrationRequest& request, std::string& out);
void serialize_initiate_diagnostic_bundle_upload_request(
    const api::InitiateDiagnosticBundleUploadRequest& request, std::string& out);
void serialize_pendra_observation_request(const api::PendraObservationRequest& request,
                                          std::string& out);

// ---- Bodies that fail on an enumeration number without a name ("Invalid variant N") ------

Status serialize_upsert_live_session_request(const api::UpsertLiveSessionRequest& request,
                                             std::string& out);
// The finalize body: `route` before `startedAtMs`.
Status serialize_live_session_update(const api::FinalizeLiveSessionRequest& request,
                                     std::string& out);
Status serialize_acknowledge_desktop_messaging_deliveries_request(
    const api::AcknowledgeDesktopMessagingDeliveriesRequest& request, std::string& out);
Status serialize_desktop_notification_acknowledgement(
    const api::DesktopNotificationAcknowledgement& acknowledgement, std::string& out);

// ---- Analytics ---------------------------------------------------------------------------
// Also fail on a NaN or infinite Struct number and on a timestamp that is no date-time.

Status serialize_analytics_event(const api::AnalyticsEvent& event, std::string& out);
// Game integration sizes its wire-statistics chunks with these two.
Status serialize_cs2_gns_wire_stats(const api::Cs2GnsWireStats& stats, std::string& out);
Status serialize_cs2_gns_stats_snapshot(const api::Cs2GnsStatsSnapshot& snapshot, std::string& out);

// One event that cannot be written fails the batch with that event's error unchanged; the
// batch error also names the event, so the uploader can set it aside instead of retrying
// the same batch forever.
struct AnalyticsBatchError {
  JsonError error;
  std::size_t event_index = 0;  // position in `events`
  std::string event_id;

  [[nodiscard]] std::string display() const { return error.display(); }
  friend bool operator==(const AnalyticsBatchError&, const AnalyticsBatchError&) = default;
};

std::expected<void, AnalyticsBatchError> serialize_analytics_batch_request(
    const api::AnalyticsBatchRequest& batch, std::string& out);

}  // namespace tolv::proto_json
