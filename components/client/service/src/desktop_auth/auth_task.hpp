#pragma once

// The background task that answers the control-plane API session's refresh
// requests (`next_api_session` records them in the state store and waits for
// the session to change): it makes sure the desktop session holds a token
// valid beyond the requested deadline that is not the refused one, refreshing
// when needed, and that the API session carries exactly that token. Its only
// outputs are those state changes and the WARN "desktop auth refresh failed",
// at most one per kRefreshFailureLogInterval with the count of failures since
// the last one ("burst").

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "desktop_auth/desktop_auth.hpp"
#include "rt/watch.hpp"

namespace tolv::desktop_auth {

inline constexpr std::chrono::seconds kRefreshFailureLogInterval{60};

// Spawns desktop_auth_task on `ex`, never awaited. A request recorded before
// (the counter is not 0) is answered at once.
void spawn_desktop_auth_task(const boost::asio::any_io_executor& ex, std::shared_ptr<DesktopAuth> auth);

// One pass per change of the request counter (changes during a pass merge into
// one more); ends when the counter's channel closes. `pending`: the first pass
// runs without waiting.
[[nodiscard]] boost::asio::awaitable<void> desktop_auth_task(std::shared_ptr<DesktopAuth> auth,
                                                             rt::WatchReceiver<std::uint64_t> requests, bool pending);

// Under `session_lock`, `refresh_lock` and the read lock: when the stored
// session is good for the request and a configuration is stored, applies it
// unless the API session already carries its token, expiry and base URL.
[[nodiscard]] boost::asio::awaitable<void> resync_api_session(DesktopAuth& auth, std::uint64_t min_valid_until,
                                                              std::optional<std::string> rejected_access_token);

}  // namespace tolv::desktop_auth
