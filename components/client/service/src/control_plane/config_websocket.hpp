#pragma once
// The configuration WebSocket: while anybody subscribes, one connection to the
// control plane's "/v1/ws" whose text frames go to handle_config_websocket_message,
// reopened with back-off (1, 2, 4, 8, 16, 30 s with a fifth of jitter, then a flat
// 60 s; from 1 s again after a connection that received a snapshot).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control_plane/config_events.hpp"
#include "state/api_session/api_session.hpp"

namespace tolv::control_plane {

inline constexpr std::chrono::seconds kWebSocketConnectLimit{10};
inline constexpr std::chrono::seconds kWebSocketFrameLimit{60};

struct ConfigBackoff {
  std::uint64_t attempts = 0;
  std::chrono::milliseconds current{1000};
  static constexpr std::chrono::milliseconds kInitial{1000};
  static constexpr std::chrono::milliseconds kMaximum{30000};
  void reset() { *this = ConfigBackoff{}; }
};

// The next delay, drawing the jitter from `random`; advances the back-off.
[[nodiscard]] std::chrono::milliseconds next_reconnect_delay(ConfigBackoff& backoff, std::mt19937_64& random);

// The base URL with the ws or wss scheme, the path "/v1/ws", the query
// "include_packet_analysis=true" and no fragment.
[[nodiscard]] std::expected<std::string, std::string> config_websocket_url(std::string_view base_url);

// The upgrade request's own headers, in order, each value checked.
[[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, std::string> config_websocket_headers(
    const state::ApiSession& session, std::uint64_t client_instance_id, std::string_view request_id,
    std::string_view client_version);

// Returns only when no subscriber is left.
boost::asio::awaitable<void> run_config_websocket(std::shared_ptr<ConfigEventsState> events);

}  // namespace tolv::control_plane
