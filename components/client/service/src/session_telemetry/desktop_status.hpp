#pragma once
// How telemetry reaches the signed-in desktop user: through receivers of desktop
// authentication's status watch, taken by one function, so that the storage worker (and
// later route analytics and console capture) never depend on how the watch is kept.
//
//   DesktopAuthStatusReceiver status = subscribe(*auth);
//   std::optional<std::string> user = telemetry_user_id(status.borrow_and_update());

#include <functional>
#include <optional>
#include <string>

#include "desktop_auth/desktop_auth.hpp"
#include "rt/watch.hpp"

namespace tolv::session_telemetry {

// The sign-in status telemetry reads `signed_in` and `user_id` of.
using DesktopAuthStatus = desktop_auth::DesktopIdentity;

using DesktopAuthStatusReceiver = rt::watch::Receiver<DesktopAuthStatus>;

// A new receiver of `auth`'s status watch on every call: it sees every later sign-in,
// sign-out and session change, and its publisher gone once desktop authentication is.
using SubscribeDesktopAuthStatus = std::function<DesktopAuthStatusReceiver(desktop_auth::DesktopAuth& auth)>;

// Desktop authentication's own status watch.
[[nodiscard]] SubscribeDesktopAuthStatus desktop_auth_status();

// The trimmed user id of a signed-in status when it is a valid telemetry identifier;
// none when signed out or the id is not usable.
[[nodiscard]] std::optional<std::string> telemetry_user_id(const DesktopAuthStatus& status);

// The trimmed user id of a signed-in status, whatever its characters ("auth0|x" is a
// user); none when signed out or the id is blank.
[[nodiscard]] std::optional<std::string> signed_in_user_id(const DesktopAuthStatus& status);

}  // namespace tolv::session_telemetry
