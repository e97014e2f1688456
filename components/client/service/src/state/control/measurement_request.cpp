/*
 * Validates a user-started measurement job by trimming three identifiers, requiring each to be
 * non-empty, and then checking its settings against the header's limits. Checks run in a fixed
 * order and stop at the first failure, whose text becomes the error. Durations are compared as
 * 128-bit nanosecond counts.
 */
#include "state/control/measurement_request.hpp"

#include <fmt/format.h>

#include "util/text_trim.hpp"

namespace tolv::state {

namespace {

using Nanos = unsigned __int128;

// Widens to 128 bits before scaling, so products of a 64-bit count and a unit factor cannot
// overflow (3600 s becomes 3,600,000,000,000 ns).
constexpr Nanos millis(std::uint64_t ms) { return Nanos{ms} * 1'000'000u; }
constexpr Nanos seconds(std::uint64_t s) { return Nanos{s} * 1'000'000'000u; }

}  // namespace

// The order is duration, rate, cache_ttl, probe_timeout, then snapshot_interval. When several
// fields are wrong, only the earliest one is reported. On success the settings are returned
// unchanged.
std::expected<MeasurementSettings, std::string> validate_measurement_limits(const MeasurementSettings& settings) {
  if (settings.duration_secs == 0) return std::unexpected("measurement duration_secs must be greater than zero");
  if (settings.duration_secs > kMaxMeasurementDurationSecs) {
    return std::unexpected(fmt::format("measurement duration_secs must be <= {}", kMaxMeasurementDurationSecs));
  }
  if (settings.probe_rate_pps == 0) return std::unexpected("measurement probe_rate_pps must be greater than zero");
  if (settings.probe_rate_pps > kMaxMeasurementProbeRatePps) {
    return std::unexpected(fmt::format("measurement probe_rate_pps must be <= {}", kMaxMeasurementProbeRatePps));
  }
  // Compares the whole duration, not whole seconds: 3600 s plus 1 ns exceeds seconds(3600) and is
  // rejected.
  const Nanos cache_ttl = settings.cache_ttl.total_nanos();
  if (cache_ttl == 0) return std::unexpected("measurement cache_ttl must be greater than zero");
  if (cache_ttl > seconds(kMaxMeasurementCacheTtlSecs)) {
    return std::unexpected(fmt::format("measurement cache_ttl_seconds must be <= {}", kMaxMeasurementCacheTtlSecs));
  }
  // Only an exact match passes. 0, 199 ms and 201 ms all give the same message.
  if (settings.probe_timeout.total_nanos() != millis(kCanonicalProbeTimeoutMs)) {
    return std::unexpected(
        fmt::format("measurement probe_timeout_ms must equal the canonical {} ms loss timeout", kCanonicalProbeTimeoutMs));
  }
  const Nanos snapshot_interval = settings.snapshot_interval.total_nanos();
  // Zero gets its own message, although it would also fail the lower bound below.
  if (snapshot_interval == 0) return std::unexpected("measurement snapshot_interval must be greater than zero");
  // For example, 49,999,999 ns is less than millis(50) = 50,000,000 ns, so it is rejected. Exactly
  // 50 ms passes.
  if (snapshot_interval < millis(kMinSnapshotIntervalMs)) {
    return std::unexpected(fmt::format("measurement snapshot_interval_ms must be >= {}", kMinSnapshotIntervalMs));
  }
  if (snapshot_interval > millis(kMaxSnapshotIntervalMs)) {
    return std::unexpected(fmt::format("measurement snapshot_interval_ms must be <= {}", kMaxSnapshotIntervalMs));
  }
  return settings;
}

// The identifiers are taken by value, and trimmed copies are what the request keeps.
std::expected<ValidatedMeasurementRequest, std::string> validate_measurement_request(std::string destination_pop_id,
                                                                                      std::string game_id,
                                                                                      std::string provider,
                                                                                      const MeasurementSettings& settings) {
  ValidatedMeasurementRequest request;
  // Trimming before the emptiness check means a white-space-only identifier is rejected just like
  // an empty one.
  request.destination_pop_id = std::string(util::trim_white_space(destination_pop_id));
  if (request.destination_pop_id.empty()) return std::unexpected("destination_pop_id must not be empty");
  request.game_id = std::string(util::trim_white_space(game_id));
  if (request.game_id.empty()) return std::unexpected("game_id must not be empty");
  request.provider = std::string(util::trim_white_space(provider));
  if (request.provider.empty()) return std::unexpected("provider must not be empty");
  // Settings are checked only once all three identifiers pass, so an empty identifier is reported
  // ahead of any limit error.
  auto limits = validate_measurement_limits(settings);
  if (!limits) return std::unexpected(std::move(limits.error()));
  request.settings = *limits;
  return request;
}

}  // namespace tolv::state
