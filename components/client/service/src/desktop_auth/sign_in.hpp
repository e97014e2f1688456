#pragma once

// The sign-in changes the local control API makes: configure, install and
// clear. Each takes `session_lock` then `refresh_lock` and holds both to its
// end, so they exclude one another and every token refresh. Configure and
// install, once they hold both, run to their end on a task of their own even
// when their caller goes away. A failure after the credential step republishes
// the identity, so that every watcher again sees the state in force.
// The handle must be owned by a shared pointer.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "desktop_auth/desktop_auth.hpp"

namespace tolv::desktop_auth {

// ConfigureDesktopAuth. A configuration naming another issuer or client than
// the stored one signs out once the file holds it: messaging deactivated, the
// refresh token deleted, `signed_in` false. Without a stored configuration, a
// refresh token kept beside none signs in when it is bound to the new issuer
// and client, as the next start would read it; any other goes the same way. A
// token an earlier build stored without a binding is bound to the
// configuration in force first, so that a kill before the deletion leaves it
// bound elsewhere than the new file. A file that can't be written changes
// nothing stored but that binding; a token that can't be deleted puts the
// previous file back
// ("<store error>; restore previous desktop auth config: <file error>" when
// that fails too). The file is rewritten even when nothing changed.
[[nodiscard]] boost::asio::awaitable<std::expected<DesktopIdentity, std::string>> configure_desktop_auth(
    DesktopAuth& auth, std::optional<DesktopOAuthConfig> config);

struct DesktopSessionGrant {
  std::optional<DesktopOAuthConfig> config;
  std::string access_token;  // credentials, all three: never logged
  std::string refresh_token;
  std::uint64_t expires_at_unix_seconds = 0;  // 0: none given
  std::string user_id;
  std::string session_id;
  bool admin_enabled = false;
  bool developer_menu_enabled = false;
  std::string install_id;
};

// InstallDesktopAuthSession. A refresh token that is empty, blank or holds a
// NUL is none ("desktop refresh token is required"). A repeat with the stored
// install id, the stored session's user and the stored refresh token, bound to
// the same issuer and client, changes nothing and answers the current
// identity; anything else installs in full. The refresh token and the file are
// stored before another user's desktop messaging is removed, the one request an
// install makes.
[[nodiscard]] boost::asio::awaitable<std::expected<DesktopIdentity, std::string>> install_desktop_auth_session(
    DesktopAuth& auth, DesktopSessionGrant grant);

// ClearDesktopAuthSession: signs out and forgets the configuration. The token
// goes first: a file that can't be deleted is answered, and the configuration
// stays with it, but nobody is signed in without a token.
[[nodiscard]] boost::asio::awaitable<std::expected<DesktopIdentity, std::string>> clear_desktop_auth_session(
    DesktopAuth& auth);

}  // namespace tolv::desktop_auth
