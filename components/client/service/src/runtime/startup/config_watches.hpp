#pragma once
// The configuration watches of a run: bypass ranges, chaos configuration and the
// SDR relay catalogue follow the control plane's channels into the state store.
// No failure ends a watch: a subscription that cannot be opened, lags or ends is
// replaced after a fixed pause; only the task's token ends it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/measurement/event_rate_limiter.hpp"
#include "control_plane/config_events.hpp"
#include "rt/cancellation.hpp"
#include "runtime/startup/runtime_seams.hpp"
#include "state/probing/chaos_state.hpp"
#include "state/probing/relay_catalog.hpp"

namespace tolv::state {
class ClientCoreState;
}  // namespace tolv::state

namespace tolv::runtime {

inline constexpr auto kConfigWatchRetryPause = std::chrono::milliseconds(5000);

// The configuration channels as the start-up phase and the watches use them.
class ConfigEventSource {
 public:
  virtual ~ConfigEventSource() = default;
  virtual boost::asio::awaitable<std::expected<control_plane::BypassCidrs, std::string>> current_bypass_cidrs() = 0;
  virtual boost::asio::awaitable<std::expected<control_plane::ConfigStream<control_plane::BypassCidrs>, std::string>>
  subscribe_bypass_cidrs() = 0;
  virtual boost::asio::awaitable<std::expected<control_plane::RelayCatalogDocument, std::string>>
  current_sdr_relay_catalog() = 0;
  virtual boost::asio::awaitable<
      std::expected<control_plane::ConfigStream<control_plane::RelayCatalogDocument>, std::string>>
  subscribe_sdr_relay_catalog() = 0;
  virtual boost::asio::awaitable<std::expected<control_plane::ChaosConfigUpdate, std::string>> current_chaos_config(
      std::uint64_t client_instance_id) = 0;
  virtual boost::asio::awaitable<
      std::expected<control_plane::ConfigStream<control_plane::ChaosConfigUpdate>, std::string>>
  subscribe_chaos_config(std::uint64_t client_instance_id) = 0;
};

// Over the run's control-plane configuration channels.
std::shared_ptr<ConfigEventSource> config_event_source(std::shared_ptr<control_plane::ConfigEvents> events);

struct ConfigWatchInputs {
  std::shared_ptr<ConfigEventSource> events;
  std::shared_ptr<state::ClientCoreState> state;
  RuntimeSleep sleep;  // the 5 s pause
};

boost::asio::awaitable<void> watch_bypass_cidrs(ConfigWatchInputs inputs, rt::CancellationToken token);
boost::asio::awaitable<void> watch_chaos_config(ConfigWatchInputs inputs, rt::CancellationToken token);
boost::asio::awaitable<void> watch_sdr_relay_catalog(ConfigWatchInputs inputs, rt::CancellationToken token);

// "chaos_config_watch", "bypass_cidrs_watch" and, in SDR mode, "sdr_relay_catalog_watch",
// each under a new child of `run_token`.
void spawn_config_watches(const boost::asio::any_io_executor& ex, const ConfigWatchInputs& inputs,
                          const rt::CancellationToken& run_token, bool sdr_mode);

// Text form of a chaos configuration ("paths=1 | client_outbound_loss=5% | 7 loss=...").
std::string describe_chaos_config(const state::ChaosSettings& config);

// Stores a new trie of the texts into the bypass cell (malformed ones are skipped,
// and logged through `malformed_log`); no generation bump.
void store_bypass_cidrs(state::ClientCoreState& state, const control_plane::BypassCidrs& cidrs,
                        measurement::EventRateLimiter& malformed_log);

}  // namespace tolv::runtime
