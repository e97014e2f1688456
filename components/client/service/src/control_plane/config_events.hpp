#pragma once
// The three configuration channels the control plane feeds (bypass ranges, the Valve
// relay catalogue, the chaos configuration): a current-value fetch and a subscription
// each. The first subscription starts the one configuration task of the object, which
// fills the channels from the configuration WebSocket or the bootstrap poll and ends
// when nobody listens any more or the shutdown token fires.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "control_plane/api/api_client.hpp"
#include "rt/broadcast.hpp"
#include "rt/cancellation.hpp"
#include "state/probing/chaos_state.hpp"

namespace corvan::admin::runtime::v1 {
class ChaosConfig;
class LinkChaos;
class LossPattern;
}  // namespace corvan::admin::runtime::v1

namespace tolv::api::v1 {
class SdrRelayCatalog;
}  // namespace tolv::api::v1

namespace tolv::control_plane {

inline constexpr std::size_t kConfigChannelCapacity = 32;
inline constexpr std::string_view kForeignChaosClient = "TOLV API Chaos config requested for a different client";
inline constexpr std::string_view kBypassLagPrefix = "TOLV API bypass CIDR event stream lagged: ";
inline constexpr std::string_view kRelayLagPrefix = "TOLV API SDR relay event stream lagged: ";
inline constexpr std::string_view kChaosLagPrefix = "TOLV API Chaos config event stream lagged: ";

// The chaos channel's value.
struct ChaosConfigUpdate {
  enum class Kind : std::uint8_t { Valid, Cleared, Unset, Invalid };
  Kind kind = Kind::Unset;
  state::ChaosSettings settings{};  // Valid (its revision included)
  std::uint64_t revision = 0;       // Cleared, Invalid
  std::string error{};              // Invalid

  static ChaosConfigUpdate valid(state::ChaosSettings s) { return {Kind::Valid, std::move(s), 0, {}}; }
  static ChaosConfigUpdate cleared(std::uint64_t r) { return {Kind::Cleared, {}, r, {}}; }
  static ChaosConfigUpdate unset() { return {}; }
  static ChaosConfigUpdate invalid(std::string e, std::uint64_t r) { return {Kind::Invalid, {}, r, std::move(e)}; }
  friend bool operator==(const ChaosConfigUpdate&, const ChaosConfigUpdate&) = default;
};

// CIDR texts exactly as sent; not parsed here.
using BypassCidrs = std::vector<std::string>;
// The relay catalogue document's JSON text; none when the control plane sent no catalogue.
using RelayCatalogDocument = std::optional<std::string>;

// Every later value of one channel. An item is a value or the text of a lag (the
// stream then goes on with the oldest value still held); none once the channel closed.
template <class T>
class ConfigStream {
 public:
  ConfigStream(rt::broadcast::Receiver<T> receiver, std::string_view lag_prefix)
      : receiver_(std::move(receiver)), lag_prefix_(lag_prefix) {}

  boost::asio::awaitable<std::optional<std::expected<T, std::string>>> next() {
    auto received = co_await receiver_.recv();
    if (received) co_return std::expected<T, std::string>(std::move(*received));
    if (const auto* lag = std::get_if<rt::broadcast::Lagged>(&received.error())) {
      co_return std::expected<T, std::string>(std::unexpect, std::string(lag_prefix_) + std::to_string(lag->missed));
    }
    co_return std::nullopt;
  }
  // Without waiting: none when nothing is queued or the channel closed.
  std::optional<std::expected<T, std::string>> try_next() {
    auto received = receiver_.try_recv();
    if (received) return std::expected<T, std::string>(std::move(*received));
    if (const auto* lag = std::get_if<rt::broadcast::Lagged>(&received.error())) {
      return std::expected<T, std::string>(std::unexpect, std::string(lag_prefix_) + std::to_string(lag->missed));
    }
    return std::nullopt;
  }

 private:
  rt::broadcast::Receiver<T> receiver_;
  std::string_view lag_prefix_;
};

// Shared by the interface object and its configuration task.
struct ConfigEventsState {
  ConfigEventsState(std::shared_ptr<const ApiClient> client, rt::CancellationToken shutdown);

  // Last applied revisions; only the configuration task touches them.
  std::uint64_t bypass_cidrs_revision = 0;
  std::uint64_t sdr_relay_catalog_revision = 0;
  std::uint64_t chaos_config_revision = 0;
  std::shared_ptr<const ApiClient> client;
  rt::CancellationToken shutdown_token;
  rt::broadcast::Sender<BypassCidrs> bypass;
  rt::broadcast::Sender<RelayCatalogDocument> relay_catalog;
  rt::broadcast::Sender<ChaosConfigUpdate> chaos;
  std::atomic<bool> task_running{false};
  bool websocket_enabled = true;
  // Tasks holding the running flag: raised after claiming it, lowered before
  // clearing it, so that it never exceeds 1 (observed by tests).
  std::atomic<std::uint32_t> serving_tasks{0};
};

class ConfigEvents {
 public:
  ConfigEvents(std::shared_ptr<const ApiClient> client, std::shared_ptr<ConfigEventsState> state)
      : client_(std::move(client)), state_(std::move(state)) {}

  const std::shared_ptr<const ApiClient>& client() const { return client_; }
  const rt::CancellationToken& shutdown() const { return state_->shutdown_token; }
  const std::shared_ptr<ConfigEventsState>& state() const { return state_; }

  // Each fetches the client bootstrap once; nothing is cached.
  boost::asio::awaitable<std::expected<ChaosConfigUpdate, std::string>> current_chaos_config(
      std::uint64_t client_instance_id) const;
  boost::asio::awaitable<std::expected<ConfigStream<ChaosConfigUpdate>, std::string>> subscribe_chaos_config(
      std::uint64_t client_instance_id) const;
  boost::asio::awaitable<std::expected<BypassCidrs, std::string>> current_bypass_cidrs() const;
  boost::asio::awaitable<ConfigStream<BypassCidrs>> subscribe_bypass_cidrs() const;
  boost::asio::awaitable<std::expected<RelayCatalogDocument, std::string>> current_sdr_relay_catalog() const;
  boost::asio::awaitable<ConfigStream<RelayCatalogDocument>> subscribe_sdr_relay_catalog() const;

 private:
  std::shared_ptr<const ApiClient> client_;
  std::shared_ptr<ConfigEventsState> state_;
};

[[nodiscard]] std::shared_ptr<ConfigEvents> start_config_events(std::shared_ptr<const ApiClient> client,
                                                                rt::CancellationToken shutdown);

// ---- conversions ------------------------------------------------------------

[[nodiscard]] ChaosConfigUpdate validate_chaos_config(std::uint64_t revision,
                                                      const corvan::admin::runtime::v1::ChaosConfig* config);
// The catalogue document's bytes, or the first failing entry's text.
[[nodiscard]] std::expected<std::string, std::string> convert_sdr_relay_catalog(
    const tolv::api::v1::SdrRelayCatalog& catalog);

// ---- the task's start and stop hand-over ------------------------------------

// Starts the configuration task on `ex` when none runs; call after making the receiver.
void ensure_config_task(const std::shared_ptr<ConfigEventsState>& state, const boost::asio::any_io_executor& ex);
[[nodiscard]] bool has_config_subscribers(const ConfigEventsState& state);
// Clears the running flag; true when a subscriber appeared meanwhile and this task
// re-claimed the flag (it goes on), false when it must end.
[[nodiscard]] bool release_config_task(ConfigEventsState& state);
// The task gives up the running flag for good (its shutdown).
void clear_config_task(ConfigEventsState& state);

}  // namespace tolv::control_plane
