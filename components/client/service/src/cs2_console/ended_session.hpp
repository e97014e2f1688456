#pragma once

// What game integration reads of one ended traffic session.

#include <cstdint>
#include <optional>
#include <string>

#include "util/socket_address.hpp"

namespace tolv::cs2_console {

struct EndedTrafficSession {
  // The game server; none for a session without one.
  std::optional<util::SocketAddress> destination;
  // File name of the captured process's executable.
  std::string process_name;
  // The server address as the game's connection line writes it; may be empty.
  std::string destination_text;
  std::string traffic_session_id;
  std::uint64_t ended_at_ms = 0;
};

}  // namespace tolv::cs2_console
