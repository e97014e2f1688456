/*
 * Shared pieces of control-plane requests: the credential and identity headers, a Bearer swap that
 * refuses control bytes, a bounded one-line preview of response bodies, and the
 * permanent-or-retryable class of a failed GET.
 */
#include "control_plane/api/api_request.hpp"

#include <fmt/format.h>

#include "util/deployment_env.hpp"
#include "util/duration.hpp"
#include "util/text_trim.hpp"
#include "util/url_host.hpp"
#include "util/utf8.hpp"

namespace tolv::control_plane {

namespace {

// Counted in decoded characters, not bytes.
constexpr std::size_t kPreviewCharacters = 512;

bool has_control_byte(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Tab is the only C0 byte let through, and DEL is refused too: "a\nb" is refused, "new\ttoken"
    // passes.
    if ((b < 32 && b != '\t') || b == 127) return true;
  }
  return false;
}

}  // namespace

std::string ApiRequestError::display() const {
  switch (kind) {
    case Kind::Http:
      return http.display();
    case Kind::Message:
      return message;
    case Kind::RefreshUnavailable:
      return "api authentication refresh temporarily unavailable after http 401";
  }
  return message;
}

std::string status_text(std::uint16_t status) {
  return tls::status_with_reason(status);
}

std::string client_instance_id_text(std::uint64_t client_instance_id) {
  return fmt::format("{:016X}", client_instance_id);
}

void apply_api_client_headers(tls::HttpRequest& request, const state::ApiSession& session,
                              std::string_view client_instance_id_text) {
  if (session.is_basic()) {
    request.headers.push_back(
        {"Authorization", "Basic " + std::string(util::trim_white_space(session.access_token)), true});
  } else {
    request.headers.push_back({"Authorization", "Bearer " + session.access_token, true});
  }
  request.headers.push_back({std::string(kClientInstanceIdHeader), std::string(client_instance_id_text), false});
  request.headers.push_back({std::string(kClientSourceHeader), std::string(kClientSource), false});
  request.headers.push_back({std::string(kClientVersionHeader), util::desktop_version(), false});
}

std::expected<tls::HttpRequest, ApiRequestError> bearer_authorization(tls::HttpRequest request,
                                                                     std::string_view access_token) {
  std::string value = "Bearer " + std::string(access_token);
  // The "Bearer " prefix holds no control byte, so in effect this tests the token.
  if (has_control_byte(value)) return std::unexpected(ApiRequestError::text(kInvalidAuthorizationHeader));
  // Replaces the existing value, so the header count stays as it was.
  request.set_header("Authorization", std::move(value), true);
  return request;
}

std::string response_body_preview(std::string_view body) {
  if (body.empty()) return "<empty>";
  const std::string text = util::utf8_lossy(body);
  std::string out;
  // Room for up to four UTF-8 bytes per character plus three for "...".
  out.reserve(std::min(text.size(), kPreviewCharacters * 4) + 3);
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Tested before the next character is read, so "..." is added only when a 513th character
    // exists; exactly 512 pass unchanged.
    if (characters == kPreviewCharacters) {
      out += "...";
      break;
    }
    // At least one byte, so the loop always moves forward even if decoding reports a zero length.
    const std::size_t length = std::max<std::size_t>(1, util::decode_utf8_at(text, i).length);
    const char c = text[i];
    // Only single-byte breaks and tabs become spaces, each on its own: "a\r\nb" gives "a  b" with
    // two spaces.
    if (length == 1 && (c == '\r' || c == '\n' || c == '\t')) {
      out.push_back(' ');
    } else {
      out.append(text, i, length);
    }
    i += length;
    ++characters;
  }
  return out;
}

ApiCallError classify_get_failure(std::string_view path, const ApiRequestError& error, std::uint16_t status) {
  const bool retryable_status = (status >= 200 && status <= 299) || (status >= 500 && status <= 599) ||
                                status == 408 || status == 429;
  // With a final status such as 404 the body read failed on an answer that will not change, so the
  // failure is permanent and names the status.
  if (status != 0 && !retryable_status) {
    return ApiCallError{true, fmt::format("TOLV API GET {} failed: http {} response body failed: {}", path, status,
                                          error.display())};
  }
  ApiCallError out;
  // The text names the bootstrap's 5 s limit whatever the path.
  if (error.kind == ApiRequestError::Kind::Http && error.http.is_timeout()) {
    out.message = fmt::format("TOLV API GET {} timed out after {}", path,
                              util::debug_text(util::Duration::from_chrono(kClientBootstrapTimeout)));
  } else {
    out.message = fmt::format("TOLV API GET {} failed: {}", path, error.display());
  }
  switch (error.kind) {
    case ApiRequestError::Kind::Http:
      // Otherwise the class comes from the error: HTTP errors by their own class, message errors
      // always permanent, refresh outages never.
      out.permanent = error.http.is_permanent();
      break;
    case ApiRequestError::Kind::Message:
      out.permanent = true;
      break;
    case ApiRequestError::Kind::RefreshUnavailable:
      out.permanent = false;
      break;
  }
  return out;
}

bool is_insecure_api_base_url(std::string_view base_url) { return util::is_plain_http_off_host(base_url); }

}  // namespace tolv::control_plane
