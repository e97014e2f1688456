#pragma once

// The wire side of the OAuth refresh_token grant at the issuer: the endpoint
// addresses below the issuer URL, the form sent, the JSON answers read back,
// and whether a refusal means the refresh token is dead.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolv::desktop_auth {

// The token endpoint's success body. `access_token` and `refresh_token` are
// credentials: never logged.
struct OAuthTokenResponse {
  std::string access_token;
  std::optional<std::uint64_t> expires_in;  // seconds
  std::optional<std::string> refresh_token;
};

struct OAuthErrorResponse {
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};

// The trimmed issuer URL with its path ending in '/', so that relative
// references resolve below a tenant path instead of replacing its last
// segment. Error: "issuer_url: <parser's reason>".
[[nodiscard]] std::expected<std::string, std::string> token_endpoint_url(std::string_view issuer_url);

// `relative` ("oauth/token", "oauth/userinfo") resolved against the base of
// token_endpoint_url. Errors: that function's, or the resolver's reason alone
// (the caller names the step).
struct EndpointError {
  bool issuer = false;  // the issuer URL itself failed: the text is complete
  std::string text;
};
[[nodiscard]] std::expected<std::string, EndpointError> issuer_endpoint(std::string_view issuer_url,
                                                                        std::string_view relative);

// "grant_type=refresh_token&client_id=...&refresh_token=..." in the
// application/x-www-form-urlencoded rules (a blank as '+').
[[nodiscard]] std::string serialize_oauth_refresh_form(std::string_view grant_type, std::string_view client_id,
                                                       std::string_view refresh_token);

// Members in any order, unknown ones skipped, null as absent, no repeats,
// nothing after the value; the array of the values in member order reads too.
// The error is the JSON reader's text.
[[nodiscard]] std::expected<OAuthTokenResponse, std::string> decode_oauth_token_response(std::string_view body);
[[nodiscard]] std::expected<OAuthErrorResponse, std::string> decode_oauth_error_response(std::string_view body);

// invalid_grant or invalid_token (trimmed, any case), else status 401 or 403.
[[nodiscard]] bool is_session_rejected(std::uint16_t status, const std::optional<std::string>& error);

}  // namespace tolv::desktop_auth
