#pragma once
// What every control-plane request shares: the headers that identify the client and
// carry the session's credential, the errors of a sent request and their classes, and
// the preview of a response body in texts.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "state/api_session/api_session.hpp"
#include "tls/http_client.hpp"

namespace tolv::control_plane {

inline constexpr std::string_view kClientInstanceIdHeader = "X-Corvan-Client-Instance-ID";
inline constexpr std::string_view kClientSourceHeader = "X-Corvan-Client-Source";
inline constexpr std::string_view kClientVersionHeader = "X-Corvan-Client-Version";
inline constexpr std::string_view kClientRequestIdHeader = "X-Corvan-Client-Request-ID";
inline constexpr std::string_view kClientSource = "service";

// The whole-request time-out of the client bootstrap, also named in its failure texts.
inline constexpr std::chrono::seconds kClientBootstrapTimeout{5};

inline constexpr std::string_view kInsecureBaseUrl =
    "insecure TOLV API base URL: plain http is allowed only for loopback hosts";
inline constexpr std::string_view kInvalidAuthorizationHeader = "invalid api authorization header";

// The error of sending one control-plane request.
struct ApiRequestError {
  enum class Kind : std::uint8_t { Http, Message, RefreshUnavailable };

  Kind kind = Kind::Message;
  tls::HttpError http;  // with Http
  std::string message;  // with Message

  static ApiRequestError from_http(tls::HttpError error) { return {Kind::Http, std::move(error), {}}; }
  static ApiRequestError text(std::string_view message) { return {Kind::Message, {}, std::string(message)}; }
  static ApiRequestError refresh_unavailable() { return {Kind::RefreshUnavailable, {}, {}}; }

  [[nodiscard]] std::string display() const;
};

// A failed GET with its class.
struct ApiCallError {
  bool permanent = true;
  std::string message;
  [[nodiscard]] const std::string& display() const { return message; }
};

// A status as error texts name it: "503 Service Unavailable", "600 <unknown status code>".
[[nodiscard]] std::string status_text(std::uint16_t status);

// 16 upper-case hexadecimal digits with leading zeros.
[[nodiscard]] std::string client_instance_id_text(std::uint64_t client_instance_id);

// Adds, in this order: Authorization (Basic with the trimmed credential, or Bearer with
// the token; both marked sensitive), the instance id, "service" and the client version.
// Invalid values are not refused here: the send fails with a request-building error.
void apply_api_client_headers(tls::HttpRequest& request, const state::ApiSession& session,
                              std::string_view client_instance_id_text);

// Replaces every Authorization value with "Bearer <token>", or refuses a token with a
// control byte ("invalid api authorization header"); the request is then dropped.
[[nodiscard]] std::expected<tls::HttpRequest, ApiRequestError> bearer_authorization(tls::HttpRequest request,
                                                                                   std::string_view access_token);

// "<empty>", or the body as UTF-8 (invalid bytes replaced) with line breaks and tabs
// as spaces, cut to 512 characters with "..." when longer.
[[nodiscard]] std::string response_body_preview(std::string_view body);

// `status` is 0 when no response arrived.
[[nodiscard]] ApiCallError classify_get_failure(std::string_view path, const ApiRequestError& error,
                                                std::uint16_t status);

// The credential may travel only over https, or plain http to this machine.
[[nodiscard]] bool is_insecure_api_base_url(std::string_view base_url);

}  // namespace tolv::control_plane
