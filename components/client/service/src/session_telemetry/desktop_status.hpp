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

#include "rt/watch.hpp"

namespace tolv::desktop_auth {
class DesktopAuth;
}

namespace tolv::session_telemetry {

// The part of a sign-in status telemetry reads.
struct DesktopAuthStatus {
  bool signed_in = false;
  std::string user_id;

  friend bool operator==(const DesktopAuthStatus&, const DesktopAuthStatus&) = default;
};

using DesktopAuthStatusReceiver = rt::watch::Receiver<DesktopAuthStatus>;

// A new receiver of `auth`'s status watch on every call: it sees every later sign-in,
// sign-out and session change, and its publisher gone once desktop authentication is.
using SubscribeDesktopAuthStatus = std::function<DesktopAuthStatusReceiver(desktop_auth::DesktopAuth& auth)>;

// Stands in while desktop authentication publishes no status: signed out, and never
// changing while the returned function (and so its publisher) lives.
[[nodiscard]] SubscribeDesktopAuthStatus signed_out_desktop_auth_status();

// The trimmed user id of a signed-in status when it is a valid telemetry identifier;
// none when signed out or the id is not usable.
[[nodiscard]] std::optional<std::string> telemetry_user_id(const DesktopAuthStatus& status);

}  // namespace tolv::session_telemetry
