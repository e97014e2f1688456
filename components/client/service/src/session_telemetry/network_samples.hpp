#pragma once
// A stored network sample as the analytics event carries it. The route's quality counts
// only when it was taken on the same session, route and decision within 1500 ms of the
// packet counters; the loss-mitigation settings only for an overlay route whose copy
// plan belongs to the current decision. Pure: no clock, no lock, no log.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "session_telemetry_db/telemetry_db_error.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::session_telemetry {

namespace pb = ::corvan::client::session_telemetry::v1;
namespace api = ::tolv::api::v1;
using TelemetryError = session_telemetry_db::TelemetryDbError;
template <class T>
using TelemetryResult = std::expected<T, TelemetryError>;

// How far the quality may be from the packet counters and still describe them.
inline constexpr std::uint64_t kQualityMatchWindowMs = 1500;

// `window_start_ms` is the batch's earliest packet-counter time. "session telemetry
// metrics unavailable", "... quality unavailable", "... route unavailable" (kind other)
// for a sample without counters, quality or route, in that order.
[[nodiscard]] TelemetryResult<api::GameSessionNetworkSample> build_session_telemetry_sample(
    const pb::SessionNetworkTelemetrySample& sample, std::uint64_t window_start_ms);

// Every sample converted, in order; the first error and nothing else otherwise.
[[nodiscard]] TelemetryResult<std::vector<api::GameSessionNetworkSample>> collect_network_samples(
    std::span<const pb::SessionNetworkTelemetrySample> samples, std::uint64_t window_start_ms);

// The samples converted into `out` (appended); on an error `out` is left as it was.
[[nodiscard]] TelemetryResult<void> append_network_samples(
    std::span<const pb::SessionNetworkTelemetrySample> samples, std::uint64_t window_start_ms,
    google::protobuf::RepeatedPtrField<api::GameSessionNetworkSample>& out);

// The measured loss window used the copy plan's settings: `uniform`, and the quality's
// overlay loss mitigation equal to the plan's.
[[nodiscard]] bool loss_window_matches(const pb::ActiveRouteQuality& quality, const pb::LossMitigationObservation& plan,
                                       bool uniform);

}  // namespace tolv::session_telemetry
