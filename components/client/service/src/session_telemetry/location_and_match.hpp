#pragma once
// Two handles the orchestrator builds for other parts of the service and telemetry only
// reads: the last user location looked up, and the match platform's current match.
// A null handle reads as "nothing known".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "state/sessions/active_route.hpp"

namespace tolv::session_telemetry {

class UserLocationLookup {
 public:
  virtual ~UserLocationLookup() = default;
  // A copy of the last location looked up (none until a lookup succeeded), taken under
  // the lookup's lock, which is released at once.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<state::SessionLocation>> cached_location() const = 0;
  // Asks the location services (primary, then fallback) and keeps the answer as the
  // last location; none when every source failed (they log their own failures).
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<state::SessionLocation>> lookup_user_location() = 0;
};

class MatchPlatformState {
 public:
  virtual ~MatchPlatformState() = default;
  // The match id the platform names for this user's traffic session that started at
  // `started_at_ms`, when its record is current and belongs to it.
  [[nodiscard]] virtual std::optional<std::string> current_match_id(std::string_view user_id,
                                                                    std::string_view traffic_session_id,
                                                                    std::uint64_t started_at_ms) const = 0;
};

}  // namespace tolv::session_telemetry
