#pragma once
// Analytics events of an ended traffic session, built from its final snapshot and its
// stored network samples: the session-ended event with its path summaries and CQS, and
// the packet-accounting report of the session.

#include <cstdint>
#include <optional>
#include <span>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "session_report/session_report_store.hpp"
#include "session_telemetry/network_samples.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::session_telemetry {

using TelemetrySamples = std::span<const ::corvan::client::session_telemetry::v1::SessionNetworkTelemetrySample>;

// Which metric of a counting sample a summary takes.
enum class SummaryPath : std::uint8_t { kDirect, kOverlay, kActive };

// The p95 rtt and jitter, mean loss and count of the samples whose fresh quality was
// taken in their route's state; none when no sample gives a value.
[[nodiscard]] std::optional<::tolv::api::v1::SessionPathMetrics> path_quality_summary(TelemetrySamples samples,
                                                                                    SummaryPath path);

// The CQS of a completed session path as analytics carry it; none unless its match
// CQS is plausible (the same rule as the outcome record's).
[[nodiscard]] std::optional<::tolv::api::v1::SessionCqsMetrics> session_cqs_metrics(
    const ::corvan::client::session_telemetry::v1::CompletedSessionCqs* completed);

// The outcome record's evidence of one path in the analytics form.
[[nodiscard]] ::tolv::api::v1::SessionCqsMetrics cqs_metrics_from_outcome(
    const ::corvan::client::session_telemetry::v1::SessionOutcomeCqs& cqs, std::uint64_t finalized_attempt_count,
    std::uint64_t successful_attempt_count);

// The record's outcome part as the session-ended event's probe summary.
[[nodiscard]] ::tolv::api::v1::SessionProbeAnalytics probe_analytics_from_outcome(
    const session_report::SessionOutcomeRecord& record);

// A `sessionEnded` event with a fresh id; fails without a route.
[[nodiscard]] TelemetryResult<::tolv::api::v1::AnalyticsEvent> session_ended_event(
    const ::corvan::client::session_telemetry::v1::TrafficSessionSnapshot& snapshot, TelemetrySamples samples);

// Puts the outcome record's probe summary and CQS evidence into a session-ended event;
// without a record the event carries no probe summary and keeps its own CQS.
void complete_from_outcome(::tolv::api::v1::AnalyticsEvent& ended, const session_report::SessionOutcomeRecord* record);

// The final packet-accounting report of the session produced by `producer`; none
// without packet accounting. Its id depends on the session and the producer only.
[[nodiscard]] TelemetryResult<std::optional<::tolv::api::v1::AnalyticsEvent>>
packet_accounting_event(const ::corvan::client::session_telemetry::v1::TrafficSessionSnapshot& snapshot,
                        std::uint64_t producer);

}  // namespace tolv::session_telemetry
