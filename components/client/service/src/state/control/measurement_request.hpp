#pragma once

// Limits every user-started measurement job runs within, checked before the
// local API hands the job to the measurement runner. Pure: no state, no logs;
// the first failing check decides the error text.

#include <cstdint>
#include <expected>
#include <string>

#include "util/duration.hpp"

namespace tolv::state {

using MeasurementDuration = util::Duration;

struct MeasurementSettings {
  std::uint64_t duration_secs = 0;
  std::uint64_t probe_rate_pps = 0;
  MeasurementDuration cache_ttl;
  MeasurementDuration probe_timeout;
  MeasurementDuration snapshot_interval;
};

struct ValidatedMeasurementRequest {
  std::string destination_pop_id;  // trimmed
  std::string game_id;             // trimmed
  std::string provider;            // trimmed
  MeasurementSettings settings;
};

inline constexpr std::uint64_t kMaxMeasurementDurationSecs = 60;
inline constexpr std::uint64_t kMaxMeasurementProbeRatePps = 256;
inline constexpr std::uint64_t kMaxMeasurementCacheTtlSecs = 3600;
inline constexpr std::uint64_t kCanonicalProbeTimeoutMs = 200;
inline constexpr std::uint64_t kMinSnapshotIntervalMs = 50;
inline constexpr std::uint64_t kMaxSnapshotIntervalMs = 5000;

std::expected<MeasurementSettings, std::string> validate_measurement_limits(const MeasurementSettings& settings);

std::expected<ValidatedMeasurementRequest, std::string> validate_measurement_request(std::string destination_pop_id,
                                                                                      std::string game_id,
                                                                                      std::string provider,
                                                                                      const MeasurementSettings& settings);

}  // namespace tolv::state
