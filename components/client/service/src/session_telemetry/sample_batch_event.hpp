#pragma once
// A closed batch of network samples as one `gameSessionNetworkSampleBatch` analytics
// event: the identity that decides which samples share a batch, the flush reasons, the
// event built from a stored batch and the length of its JSON text, which bounds how
// large a batch may grow.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "session_telemetry/network_samples.hpp"
#include "session_telemetry_db/telemetry_db_request.hpp"

namespace tolv::session_telemetry {

enum class BatchFlushReason : std::uint32_t {
  kUnspecified = 0,
  kSampleCountLimit = 1,
  kDurationLimit = 2,
  kSizeLimit = 3,
  kRouteIdentityChange = 4,
  kTrafficSessionEnd = 5,
  kApplicationShutdown = 6,
};

// Samples share a batch only when their identities are equal member by member.
struct SampleBatchIdentity {
  std::string traffic_session_id;  // trimmed
  std::string target_process;      // trimmed, lower-case
  std::string route_fingerprint;
  std::optional<std::string> overlay_session_id;  // overlay routes with a session id
  std::optional<std::string> overlay_probe_path;  // from the quality; not in the event
  std::int32_t route_state = 0;

  friend bool operator==(const SampleBatchIdentity&, const SampleBatchIdentity&) = default;
};

// One stored batch as the analytics outbox returns it.
using AnalyticsOutboxItem = session_telemetry_db::OutboxSampleBatch;

// None for a sample without an active route.
[[nodiscard]] std::optional<SampleBatchIdentity> sample_batch_identity(const pb::SessionNetworkTelemetrySample& sample);

// "session telemetry batch is empty", "session telemetry batch identity unavailable"
// (the first sample has no route), or the first sample that cannot be converted.
// A flush reason above 6 and a route state above 3 are written as 0.
[[nodiscard]] TelemetryResult<api::AnalyticsEvent> build_sample_batch_event(const AnalyticsOutboxItem& item);
[[nodiscard]] TelemetryResult<api::AnalyticsEvent> build_sample_batch_event(
    std::string_view event_id, std::uint32_t flush_reason, std::span<const pb::SessionNetworkTelemetrySample> samples);

// The length of the JSON text of the event these samples would make under `event_id`
// (flush reason 3); the build's errors, or the JSON writer's (kind other).
[[nodiscard]] TelemetryResult<std::size_t> telemetry_batch_event_size(
    std::string_view event_id, std::span<const pb::SessionNetworkTelemetrySample> samples);

}  // namespace tolv::session_telemetry
