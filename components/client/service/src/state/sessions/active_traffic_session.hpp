#pragma once
// The traffic session a game is playing right now, as the tray, telemetry and product
// analytics all read it.

#include <cstdint>
#include <optional>
#include <string>

namespace tolv::state {

class ClientCoreState;

struct ActiveTrafficSession {
  std::string traffic_session_id;
  std::uint64_t selected_at_ms = 0;
};

// The active route's traffic session while it is overlay or direct, has an id and a
// selection time, and the store does not list it as ended.
[[nodiscard]] std::optional<ActiveTrafficSession> active_traffic_session(const ClientCoreState& state);

}  // namespace tolv::state
