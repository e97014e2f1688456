/*
 * Defines the record and sample entry points as direct calls to proto_codec::encode, giving the
 * same bytes as encode_message.
 */
#include "proto/session_telemetry/session_telemetry.hpp"

namespace tolv::proto_session_telemetry {

std::vector<std::uint8_t> session_network_telemetry_record_encode_to_vec(
    const pb::SessionNetworkTelemetryRecord& record) {
  return proto_codec::encode(record);
}

std::vector<std::uint8_t> session_network_telemetry_sample_encode_to_vec(
    const pb::SessionNetworkTelemetrySample& sample) {
  return proto_codec::encode(sample);
}

}  // namespace tolv::proto_session_telemetry
