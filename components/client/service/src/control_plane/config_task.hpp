#pragma once
// The configuration task of one ConfigEvents: started by the first subscription,
// it holds the configuration WebSocket or, with the WebSocket switch off, polls the
// client bootstrap (300 s after the previous poll, at once when the session
// identity changed while a session exists), and ends when no subscriber is left or
// the shutdown token fires.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "control_plane/config_events.hpp"
#include "control_plane/config_messages.hpp"

namespace tolv::control_plane {

inline constexpr std::uint64_t kConfigPollRetrySecs = 300;

// The shutdown token is checked first; on it the task clears the running flag.
boost::asio::awaitable<void> run_config_task(std::shared_ptr<ConfigEventsState> events);
// The mode, chosen once: the WebSocket session or the bootstrap poll.
boost::asio::awaitable<void> run_config_loop(std::shared_ptr<ConfigEventsState> events);
boost::asio::awaitable<void> run_bootstrap_poll(std::shared_ptr<ConfigEventsState> events);
// One poll: fetch, publish what changed, then the first-mile warm-up on the same
// bootstrap. Every failure is logged.
boost::asio::awaitable<void> poll_config_once(std::shared_ptr<ConfigEventsState> events, LastAppliedConfig& last);

}  // namespace tolv::control_plane
