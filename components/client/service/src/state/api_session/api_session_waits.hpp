#pragma once

// The waits for a control-plane API session. Coroutines of the run-time, so
// in a header of their own: the session store's header stays free of Asio.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rt/cancellation.hpp"
#include "state/api_session/api_session.hpp"
#include "state/api_session/api_session_store.hpp"
#include "state/watch_channel.hpp"

namespace tolv::state {

// A usable session, or none when revoked, timed out or refreshed to the
// rejected token again. Raises at most one refresh request per wait.
boost::asio::awaitable<ApiSessionRef> next_api_session(ApiSessionStore& api, std::chrono::nanoseconds timeout,
                                                       std::chrono::nanoseconds min_validity,
                                                       std::optional<std::string> rejected_token);
// After the server refused `rejected` (HTTP 401).
boost::asio::awaitable<ApiSessionRefresh> wait_for_api_session(ApiSessionStore& api, ApiSessionRef rejected);
// 30-second rounds until a session comes; null only once `cancel` fired.
boost::asio::awaitable<ApiSessionRef> wait_for_api_session_or_cancel(ApiSessionStore& api,
                                                                     rt::CancellationToken cancel);
boost::asio::awaitable<ApiSessionWait> next_api_session_or_cancel(ApiSessionStore& api, rt::CancellationToken cancel,
                                                                  std::chrono::nanoseconds timeout,
                                                                  std::chrono::nanoseconds min_validity,
                                                                  std::optional<std::string> rejected_token);
// The next session change seen by `listener` (from
// `ApiSessionStore::subscribe_api_session_changes`), or the cancellation.
boost::asio::awaitable<WaitBranch> api_session_change_or_cancel(rt::CancellationToken cancel,
                                                                WatchReceiver<std::uint64_t>& listener);

}  // namespace tolv::state
