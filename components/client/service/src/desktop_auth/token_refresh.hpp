#pragma once

// Access tokens for everyone who calls the maker's services for the desktop
// user: the stored token while it stays valid beyond the caller's deadline,
// else one refresh at the issuer (refresh_token grant, then the user
// information for roles) under `refresh_lock`. A missing or rejected refresh
// token, or one bound to another issuer or client than the configuration in
// force, signs the user out and answers no token rather than an error. A rotated
// token is stored bound to the configuration it was issued under as soon as the
// answer carrying it arrives, before the user information is asked or the session
// built, so that a stop or a failure after it never loses it; an empty or blank one
// rotates nothing. Nothing here logs but the INFO of a token discarded for its
// binding; failures are texts for the caller, and no text carries a token.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "desktop_auth/desktop_auth.hpp"
#include "desktop_auth/tokens/access_token.hpp"
#include "desktop_auth/tokens/oauth_messages.hpp"

namespace tolv::desktop_auth {

inline constexpr std::string_view kRefreshDeferred = "desktop token refresh deferred";
inline constexpr std::string_view kRefreshedTokenExpired = "refreshed access token is already expired";

// A token, none (nobody is signed in), or why there is none.
using AccessTokenOutcome = std::expected<std::optional<DesktopAccessToken>, std::string>;

// The stored token when it expires strictly after `min_valid_until` (without
// `force_refresh`, found without taking any lock); else, under
// `refresh_lock`, a token another caller installed meanwhile that differs
// from `rejected_access_token`, the outcome of a refresh that ended while this
// caller queued, or a refresh of its own. A refresh goes to the issuer only as
// `RefreshPacing` allows (within the shortest spacing it waits for its turn,
// after failures it is kRefreshDeferred). A refreshed token is answered even
// when it expires by `min_valid_until`; one already expired is an error, kept
// installed. The answer is read from the state after the lock was released.
[[nodiscard]] boost::asio::awaitable<AccessTokenOutcome> fresh_access_token(
    DesktopAuth& auth, std::uint64_t min_valid_until, std::optional<std::string> rejected_access_token,
    bool force_refresh);

// The same up to the refresh: the token text found or installed, or none when
// the refresh signed the user out.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> ensure_access_token(
    DesktopAuth& auth, std::uint64_t min_valid_until, std::optional<std::string> rejected_access_token,
    bool force_refresh);

// Called holding `refresh_lock`: the new access token, or none when the
// refresh token was missing, bound elsewhere or rejected (the user is signed out). Asks the
// issuer only when `refresh_pacing` allows, and tells it how the request went.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> refresh_desktop_session(
    DesktopAuth& auth);

// The session of a token answer; `expires_in` counts from `now_unix_seconds`
// and serves only a token without a usable "exp".
[[nodiscard]] std::expected<DesktopSession, std::string> session_from_token_response(const OAuthTokenResponse& response,
                                                                                     std::uint64_t now_unix_seconds);

struct TokenRefreshError {
  std::string message;
  bool rejected = false;  // the refresh token is dead
};

// POST "oauth/token" below the issuer. Errors: "issuer_url: {}", "token url:
// {}", "clerk token request: {}" (no answer, a time-out included), "clerk token
// response: {}", "clerk token request failed (<status> <reason>): <description>".
[[nodiscard]] boost::asio::awaitable<std::expected<OAuthTokenResponse, TokenRefreshError>> request_token_refresh(
    const DesktopAuth& auth, const PersistedAuthConfig& config, std::string_view refresh_token);

// GET "oauth/userinfo" with the new token; its role claims can only add roles.
// Any failure leaves the session as it was.
[[nodiscard]] boost::asio::awaitable<void> read_userinfo_roles(const DesktopAuth& auth,
                                                               const PersistedAuthConfig& config,
                                                               DesktopSession& session);

// Sign-out by the refresh: messaging deactivated, the session and install id
// dropped, the API session revoked, the signed-out identity published.
[[nodiscard]] boost::asio::awaitable<void> clear_desktop_session(DesktopAuth& auth, bool signed_in);

}  // namespace tolv::desktop_auth
