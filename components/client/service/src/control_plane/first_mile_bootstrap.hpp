#pragma once
// The first-mile operations of the control plane: the start-up discovery that the
// runtime's start-up phase awaits, and the refresh that runs for the rest of a run.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "control_plane/api/api_client.hpp"
#include "discovery/first_mile_warmup.hpp"

namespace tolv::control_plane {

inline constexpr std::string_view kDiscoverySuspended = "first-mile discovery suspended before publication";
inline constexpr std::string_view kDiscoverySessionChanged = "first-mile bootstrap session changed: ";
inline constexpr std::chrono::seconds kDiscoveryFirstDelay{1};
inline constexpr std::chrono::seconds kDiscoveryMaxDelay{30};
inline constexpr std::uint64_t kRefreshRetrySecs = 300;

// The pause before the next attempt: `delay` in whole ms varied by up to ±⌊d/5⌋ ms
// (none below 5 ms), never negative.
[[nodiscard]] std::chrono::milliseconds discovery_retry_pause(std::chrono::nanoseconds delay, std::mt19937_64& rng);

// `runner` measures each warm-up target (empty: node-echo probes); `seed` seeds the jitter.
boost::asio::awaitable<std::expected<void, std::string>> run_startup_first_mile_discovery(
    std::shared_ptr<const ApiClient> client, std::shared_ptr<state::ClientCoreState> state,
    discovery::WarmupTargetRunner runner = {}, std::optional<std::uint64_t> seed = std::nullopt);

boost::asio::awaitable<void> refresh_first_mile_targets(std::shared_ptr<const ApiClient> client,
                                                        std::shared_ptr<state::ClientCoreState> state,
                                                        discovery::WarmupTargetRunner runner = {});

}  // namespace tolv::control_plane
