#pragma once
// Binary entry points of the session-telemetry messages (package
// corvan.client.session_telemetry.v1): the stored sample records, the traffic-session
// snapshots and completed-session outcomes of the telemetry database, and the client
// preferences of the preferences database. All of them go through the generic codec
// (proto/codec/codec.hpp); this header names the operations the stores call.
//
//   auto bytes = session_network_telemetry_record_encode_to_vec(record);
//   auto back = decode_message<pb::SessionNetworkTelemetryRecord>(bytes);

#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "proto/codec/codec.hpp"

namespace tolv::proto_session_telemetry {

namespace pb = corvan::client::session_telemetry::v1;
using proto_codec::ProtobufDecodeError;

// The messages that are stored or sent on their own.
template <class M>
concept StandaloneMessage =
    std::same_as<M, pb::SessionNetworkTelemetryRecord> ||
    std::same_as<M, pb::SessionNetworkTelemetrySample> ||
    std::same_as<M, pb::TrafficSessionSnapshot> ||
    std::same_as<M, pb::CompletedSessionOutcome> ||
    std::same_as<M, pb::LocalClientPreferences>;

// The whole input as one message, nesting budget 100.
template <StandaloneMessage M>
std::expected<M, ProtobufDecodeError> decode_message(std::span<const std::uint8_t> bytes) {
  return proto_codec::decode<M>(bytes);
}

// The message without a length prefix, in a vector of exactly its length.
template <StandaloneMessage M>
std::vector<std::uint8_t> encode_message(const M& message) {
  return proto_codec::encode(message);
}

// A record: nothing without payload, otherwise key 0x0a (sample) or 0x12 (snapshot),
// the member's length and body.
std::vector<std::uint8_t> session_network_telemetry_record_encode_to_vec(
    const pb::SessionNetworkTelemetryRecord& record);

// A sample on its own: its present members in the order 1, 2, 3.
std::vector<std::uint8_t> session_network_telemetry_sample_encode_to_vec(
    const pb::SessionNetworkTelemetrySample& sample);

}  // namespace tolv::proto_session_telemetry
