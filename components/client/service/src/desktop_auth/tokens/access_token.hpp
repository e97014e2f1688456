#pragma once

// Reading the claims of a desktop access token (a JSON Web Token). The token
// is never verified here: it comes from the desktop app or straight from the
// issuer, and the control plane checks it. The claims only tell who is signed
// in, until when, in which session and with which roles. Nothing here logs,
// and no error text carries the token.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace tolv::desktop_auth {

// A signed-in session read from an access token's claims. `access_token` and
// `refresh_token` are credentials: never logged.
struct DesktopSession {
  std::string access_token{};    // trimmed
  std::string user_id{};         // "sub" as written
  std::string session_id{};      // "sid", else "session_id", else "jti"; empty when none is a text
  std::uint64_t expires_at = 0;  // Unix seconds
  bool admin_enabled = false;
  bool developer_menu_enabled = false;
  // Only from a token-endpoint answer: the rotated refresh token.
  std::optional<std::string> refresh_token{};

  friend bool operator==(const DesktopSession&, const DesktopSession&) = default;
};

// What a caller that needs a Bearer token for the maker's services gets.
struct DesktopAccessToken {
  std::string access_token;
  std::string api_base_url;
  std::string user_id;
  std::uint64_t expires_at_unix_seconds = 0;

  friend bool operator==(const DesktopAccessToken&, const DesktopAccessToken&) = default;
};

inline constexpr std::string_view kAdminRoles[] = {"admin"};
inline constexpr std::string_view kDeveloperMenuRoles[] = {"admin", "dev"};

// The payload after the first '.' (to the next '.' or the end), strict
// base64url without padding, read as one JSON value. Errors: "clerk access
// token is not a jwt", "clerk access token payload: {}", "clerk access token
// claims: {}".
[[nodiscard]] std::expected<boost::json::value, std::string> decode_access_token_claims(std::string_view token);

// The "sub" claim as written when it is a text that is not blank; none for
// anything else, a token whose claims can't be read included.
[[nodiscard]] std::optional<std::string> access_token_subject(std::string_view access_token);

// `fallback_expires_at` (0: none) stands in for an "exp" that is no
// non-negative integer. Errors: "access_token must not be empty", the
// decoding texts above, "clerk access token is missing sub", "clerk access
// token is missing exp".
[[nodiscard]] std::expected<DesktopSession, std::string> session_from_claims(std::string_view token,
                                                                             std::uint64_t fallback_expires_at);

// Whether a role claim ("role", "roles", and both below "metadata",
// "public_metadata" and "publicMetadata"; a text or the texts of an array),
// trimmed and in ASCII lower case, is one of `wanted` (lower case).
[[nodiscard]] bool has_role_claim(const boost::json::value& claims, std::span<const std::string_view> wanted);

// Trims `text`; "<name> must not be empty" when nothing is left.
[[nodiscard]] std::expected<std::string, std::string> require_non_empty(std::string_view name, std::string_view text);

}  // namespace tolv::desktop_auth
