/*
 * Thin adapters that turn the stored analytics events and session contexts into bytes and back
 * through `proto_codec`. Decoding reports failure as a `ProtobufDecodeError` instead of throwing.
 * Size checks can use the encoded length without encoding anything.
 */
#include "session_telemetry_db/event_codec.hpp"

namespace tolv::session_telemetry_db {

namespace api = ::tolv::api::v1;

std::expected<api::AnalyticsEvent, proto_codec::ProtobufDecodeError> decode_analytics_event_row(
    std::span<const std::uint8_t> bytes) {
  return proto_codec::decode<api::AnalyticsEvent>(bytes);
}

std::vector<std::uint8_t> encode_analytics_event(const api::AnalyticsEvent& event) {
  return proto_codec::encode(event);
}

// Gives the size the event would take once encoded, without building the byte vector.
std::uint64_t analytics_event_encoded_length(const api::AnalyticsEvent& event) {
  return proto_codec::encoded_length(event);
}

std::expected<api::SessionContext, proto_codec::ProtobufDecodeError> decode_session_context_row(
    std::span<const std::uint8_t> bytes) {
  return proto_codec::decode<api::SessionContext>(bytes);
}

std::vector<std::uint8_t> encode_session_context(const api::SessionContext& context) {
  return proto_codec::encode(context);
}

}  // namespace tolv::session_telemetry_db
