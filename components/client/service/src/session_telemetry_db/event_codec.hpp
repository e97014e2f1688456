#pragma once
// The binary form of the analytics messages the database stores: events in
// `client_event_outbox.event_proto`, session contexts in
// `session_location_snapshots.context_proto`. Every use goes through here.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "proto/codec/codec.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::session_telemetry_db {

[[nodiscard]] std::expected<::tolv::api::v1::AnalyticsEvent, proto_codec::ProtobufDecodeError>
decode_analytics_event_row(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::vector<std::uint8_t> encode_analytics_event(const ::tolv::api::v1::AnalyticsEvent& event);
[[nodiscard]] std::uint64_t analytics_event_encoded_length(const ::tolv::api::v1::AnalyticsEvent& event);

[[nodiscard]] std::expected<::tolv::api::v1::SessionContext, proto_codec::ProtobufDecodeError>
decode_session_context_row(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::vector<std::uint8_t> encode_session_context(const ::tolv::api::v1::SessionContext& context);

}  // namespace tolv::session_telemetry_db
