#pragma once
// The wait before a bootstrap poll: 300 s from the call, cut short when the
// control-plane session identity changed and a session is available. Shared by
// the configuration poll and the first-mile target refresh.

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "state/watch_channel.hpp"

namespace tolv::state {
class ClientCoreState;
}  // namespace tolv::state

namespace tolv::discovery {

inline constexpr std::chrono::seconds kPollInterval{300};

struct PollTrigger {
  state::WatchReceiver<std::uint64_t> session;   // only its changes count
  state::WatchReceiver<std::uint64_t> identity;  // compared for equality only
  std::uint64_t last_identity = 0;
  bool due = false;  // a poll is owed as soon as a session is available
};

// Due from the start when no session exists yet.
[[nodiscard]] PollTrigger new_poll_trigger(state::ClientCoreState& state);

// Returns when the poll should run: the 300 s timer (on the state's clock) expired,
// or a poll is due and a session is available.
boost::asio::awaitable<void> wait_poll_due(PollTrigger& trigger, state::ClientCoreState& state);

}  // namespace tolv::discovery
