#pragma once

// Sign-out for desktop messaging: the outgoing user's push registration must
// stop delivering. Runs while the outgoing identity is still stored; every
// caller holds `refresh_lock`.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "desktop_auth/desktop_auth.hpp"

namespace tolv::desktop_auth {

// The removal's bound, the wait for the operation lock included.
inline constexpr std::chrono::seconds kDeactivationTimeout{2};

// Nothing until desktop messaging started. Then: `identity_generation` + 1,
// `messaging_watch` shows the identity signed out, a pending removal is
// recorded for the stored user (or the device's recorded owner without a
// session), the removal is sent within 2 s and its record cleared once it
// succeeded. Never fails; what fails stays pending for desktop messaging.
[[nodiscard]] boost::asio::awaitable<void> deactivate_desktop_messaging(DesktopAuth& auth);

// WARN "desktop messaging deactivation deferred": the deactivation store failed.
void log_deactivation_deferred();

}  // namespace tolv::desktop_auth
