/*
 * Maps the Tolv API and routing messages to and from JSON by forwarding each named entry point to
 * the descriptor-driven helpers of message_json.hpp. Whole-document decoders go through `decode`.
 * Route answers read one object from a reader the caller owns. Enumeration readers look a value up
 * in the enum's descriptor. Writers either drop the encoder's status or return it. The analytics
 * batch writer builds its object field by field, so that a failing event can be reported by
 * position and id and the partial output removed.
 */
#include "proto/json/tolv_api_json.hpp"

#include "corvan_routing_v1.pb.h"
#include "proto/json/message_json.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::proto_json {
namespace {

// Reads exactly one message value at the reader's current position with the default hooks, leaving
// the reader just past it. Unlike `decode`, it does not check what follows, so the reader can be
// shared with the caller.
template <class M>
Decoded<M> decode_answer(JsonReader& reader) {
  M message;
  // On failure the partly filled message is discarded and only the reader's error is passed on, so
  // a caller never sees half a message.
  if (auto s = read_message_value(reader, message, default_hooks()); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return message;
}

// For bodies without an enumeration, timestamp or Struct anywhere inside.
void write_infallible(const google::protobuf::Message& message, std::string& out) {
  // The returned Status is dropped so that the callers can return void. Only route message types
  // here whose encoding cannot fail, because any error from `encode_message` would be lost along
  // with whatever it left in `out`.
  [[maybe_unused]] const Status written = encode_message(message, out);
}

}  // namespace

// Each byte-body decoder is the same one-line instantiation of the shared `decode` template; only
// the message type differs.
Decoded<api::GetAppBootstrapResponse> decode_get_app_bootstrap_response(std::string_view bytes) {
  return decode<api::GetAppBootstrapResponse>(bytes);
}

Decoded<api::GetClientBootstrapResponse> decode_get_client_bootstrap_response(std::string_view bytes) {
  return decode<api::GetClientBootstrapResponse>(bytes);
}

Decoded<api::UpsertLiveSessionResponse> decode_upsert_live_session_response(std::string_view bytes) {
  return decode<api::UpsertLiveSessionResponse>(bytes);
}

Decoded<api::InitiateDiagnosticBundleUploadResponse> decode_initiate_diagnostic_bundle_upload_response(
    std::string_view bytes) {
  return decode<api::InitiateDiagnosticBundleUploadResponse>(bytes);
}

Decoded<api::ListDesktopMessagingDeliveriesResponse> decode_list_desktop_messaging_deliveries_response(
    std::string_view bytes) {
  return decode<api::ListDesktopMessagingDeliveriesResponse>(bytes);
}

Decoded<api::DeleteDesktopMessagingRegistrationResponse>
decode_delete_desktop_messaging_registration_response(std::string_view bytes) {
  return decode<api::DeleteDesktopMessagingRegistrationResponse>(bytes);
}

Decoded<api::UpsertDesktopMessagingRegistrationResponse>
decode_upsert_desktop_messaging_registration_response(std::string_view bytes) {
  return decode<api::UpsertDesktopMessagingRegistrationResponse>(bytes);
}

Decoded<api::AcknowledgeDesktopMessagingDeliveriesResponse>
decode_acknowledge_desktop_messaging_deliveries_response(std::string_view bytes) {
  return decode<api::AcknowledgeDesktopMessagingDeliveriesResponse>(bytes);
}

// Takes the same path as the byte decoders; the parameter is named `text` only because WebSocket
// frames arrive as text.
Decoded<api::ClientWebSocketMessage> decode_client_websocket_message(std::string_view text) {
  return decode<api::ClientWebSocketMessage>(text);
}

Decoded<api::PendraMatchStateSnapshot> decode_pendra_match_state_snapshot(std::string_view text) {
  return decode<api::PendraMatchStateSnapshot>(text);
}

// All three route decoders share `decode_answer`, so the caller must still call `reader.finish()`
// after each one.
Decoded<api::RouteByDestinationAddrResponse> decode_route_by_destination_addr_response(
    JsonReader& reader) {
  return decode_answer<api::RouteByDestinationAddrResponse>(reader);
}

Decoded<api::RouteByDestinationPopResponse> decode_route_by_destination_pop_response(
    JsonReader& reader) {
  return decode_answer<api::RouteByDestinationPopResponse>(reader);
}

Decoded<api::RouteByValveSdrResponse> decode_route_by_valve_sdr_response(JsonReader& reader) {
  return decode_answer<api::RouteByValveSdrResponse>(reader);
}

// Each reader returns the enum value as a plain int taken from the generated descriptor, leaving
// the conversion to the enum type to the caller.
std::expected<int, JsonError> deserialize_destination_kind(JsonReader& reader) {
  return read_json_enum(reader, *api::DestinationKind_descriptor());
}

std::expected<int, JsonError> deserialize_direct_measurement_strategy(JsonReader& reader) {
  return read_json_enum(reader, *api::DirectMeasurementStrategy_descriptor());
}

std::expected<int, JsonError> deserialize_route_fallback_reason(JsonReader& reader) {
  return read_json_enum(reader, *api::RouteFallbackReason_descriptor());
}

std::expected<int, JsonError> deserialize_desktop_messaging_registration_state(JsonReader& reader) {
  return read_json_enum(reader, *api::DesktopMessagingRegistrationState_descriptor());
}

void serialize_packet_analysis_policy(const api::PacketAnalysisPolicy& policy, std::string& out) {
  write_infallible(policy, out);
}

void serialize_traffic_session_identity(const routing_pb::TrafficSessionIdentity& identity,
                                        std::string& out) {
  write_infallible(identity, out);
}

void serialize_route_by_destination_addr_request(const api::RouteByDestinationAddrRequest& request,
                                                 std::string& out) {
  write_infallible(request, out);
}

void serialize_route_by_destination_pop_request(const api::RouteByDestinationPopRequest& request,
                                                std::string& out) {
  write_infallible(request, out);
}

void serialize_route_by_valve_sdr_request(const api::RouteByValveSdrRequest& request,
                                          std::string& out) {
  write_infallible(request, out);
}

void serialize_upsert_desktop_messaging_registration_request(
    const api::UpsertDesktopMessagingRegistrationRequest& request, std::string& out) {
  write_infallible(request, out);
}

void serialize_initiate_diagnostic_bundle_upload_request(
    const api::InitiateDiagnosticBundleUploadRequest& request, std::string& out) {
  write_infallible(request, out);
}

void serialize_pendra_observation_request(const api::PendraObservationRequest& request,
                                          std::string& out) {
  write_infallible(request, out);
}

// These writers return `encode_message`'s status unchanged, so the caller decides what to do with
// a failed body.
Status serialize_upsert_live_session_request(const api::UpsertLiveSessionRequest& request,
                                             std::string& out) {
  return encode_message(request, out);
}

Status serialize_live_session_update(const api::FinalizeLiveSessionRequest& request,
                                     std::string& out) {
  return encode_message(request, out);
}

Status serialize_acknowledge_desktop_messaging_deliveries_request(
    const api::AcknowledgeDesktopMessagingDeliveriesRequest& request, std::string& out) {
  return encode_message(request, out);
}

Status serialize_desktop_notification_acknowledgement(
    const api::DesktopNotificationAcknowledgement& acknowledgement, std::string& out) {
  return encode_message(acknowledgement, out);
}

Status serialize_analytics_event(const api::AnalyticsEvent& event, std::string& out) {
  return encode_message(event, out);
}

Status serialize_cs2_gns_wire_stats(const api::Cs2GnsWireStats& stats, std::string& out) {
  return encode_message(stats, out);
}

Status serialize_cs2_gns_stats_snapshot(const api::Cs2GnsStatsSnapshot& snapshot, std::string& out) {
  return encode_message(snapshot, out);
}

std::expected<void, AnalyticsBatchError> serialize_analytics_batch_request(
    const api::AnalyticsBatchRequest& batch, std::string& out) {
  // Remembers where this batch starts in the caller's buffer, so that a failure can cut `out` back
  // to its earlier contents.
  const std::size_t mark = out.size();
  const auto& type = *batch.GetDescriptor();
  const HookTable& hooks = default_hooks();
  JsonWriter writer(out);
  writer.begin_object();
  // The two string members are written first, in this order, through the same hook-aware path as
  // every other field. `FindFieldByNumber` is dereferenced directly, so both field numbers must
  // exist in the descriptor.
  for (int number : {api::AnalyticsBatchRequest::kClientIdHexFieldNumber,
                     api::AnalyticsBatchRequest::kClientVersionFieldNumber}) {
    // Strings: these members cannot fail.
    [[maybe_unused]] const Status s =
        write_field_member(batch, *type.FindFieldByNumber(number), writer, hooks);
  }
  // When the batch has no events, no "events" member is written at all and the result holds only
  // the two string members.
  if (batch.events_size() > 0) {
    writer.member("events");
    writer.begin_array();
    for (int i = 0; i < batch.events_size(); ++i) {
      writer.element();
      // For example, if the third event fails, the error carries index 2 and that event's
      // `event_id`, and everything appended since `mark` is removed, including the object's
      // opening brace.
      if (auto s = write_message(batch.events(i), writer, hooks); !s) {
        out.resize(mark);
        return std::unexpected(AnalyticsBatchError{std::move(s.error()),
                                                   static_cast<std::size_t>(i),
                                                   batch.events(i).event_id()});
      }
    }
    writer.end_array();
  }
  writer.end_object();
  // Success means one complete JSON object has been appended after whatever `out` held before the
  // call.
  return {};
}

}  // namespace tolv::proto_json
