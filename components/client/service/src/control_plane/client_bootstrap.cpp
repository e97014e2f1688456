/*
 * Fetches the client bootstrap document from the control-plane API. fetch_client_bootstrap picks a
 * request id and waits for a session, then get_client_bootstrap sends one GET through the HTTP 401
 * handler. Failures are sorted into permanent or retryable; a good body is decoded and its
 * packet-analysis policy applied to the state before the document is returned.
 */
#include "control_plane/client_bootstrap.hpp"

#include <fmt/format.h>

#include "control_plane/packet_analysis_policy.hpp"
#include "proto/json/tolv_api_json.hpp"
#include "routing/api_unauthorized.hpp"
#include "state/client_core_state.hpp"
#include "util/uuid.hpp"

namespace tolv::control_plane {

using Bootstrap = tolv::api::v1::GetClientBootstrapResponse;

boost::asio::awaitable<std::expected<Bootstrap, ApiCallError>> get_client_bootstrap(
    std::shared_ptr<const ApiClient> client, state::ApiSessionRef session, std::string request_id) {
  const std::string_view path = kClientBootstrapPath;
  tls::HttpRequest request;
  request.method = tls::HttpMethod::Get;
  request.url = session->base_url + std::string(path);
  // Headers come from the session as it is at this moment; the HTTP 401 handler gets the same
  // session to act on.
  apply_api_client_headers(request, *session, client_instance_id_text(client->state->client_instance_id()));
  request.headers.push_back({std::string(kClientRequestIdHeader), std::move(request_id), false});
  // The whole request is limited to 5 s; the timeout texts cite the same constant.
  request.timeout = kClientBootstrapTimeout;

  auto exchange = routing::handle_api_unauthorized(*client->http_client, std::move(request), *client->state, session);
  auto sent = co_await std::move(exchange);
  // No response arrived: status 0 leaves the class to the error kind.
  if (!sent) co_return std::unexpected(classify_get_failure(path, sent.error(), 0));
  const std::uint16_t status = sent->status;
  auto body = sent->take_body();
  // A response came but its body failed; its status is classified first, so a 404 here is
  // permanent.
  if (!body) co_return std::unexpected(classify_get_failure(path, ApiRequestError::from_http(body.error()), status));
  if (status < 200 || status > 299) {
    // The same retryable statuses as classify_get_failure: 503 or 429 may be retried, 403 is
    // permanent.
    const bool retryable = status == 408 || status == 429 || (status >= 500 && status <= 599);
    co_return std::unexpected(ApiCallError{
        !retryable, fmt::format("TOLV API GET {} failed: http {} body={}", path, status, response_body_preview(*body))});
  }
  auto decoded = proto_json::decode_get_client_bootstrap_response(*body);
  if (!decoded) {
    // A body that does not decode is always permanent.
    co_return std::unexpected(ApiCallError{true, fmt::format("decode TOLV API {}: {}", path, decoded.error().display())});
  }
  // Applied before returning, so the state holds the policy even if the caller drops the result; a
  // missing section passes null.
  apply_packet_analysis_policy(*client->state, *session,
                               decoded->has_packet_analysis() ? &decoded->packet_analysis() : nullptr);
  co_return std::move(*decoded);
}

boost::asio::awaitable<std::expected<Bootstrap, std::string>> fetch_client_bootstrap(
    std::shared_ptr<const ApiClient> client) {
  std::string request_id = util::new_uuid_v4();
  auto session_wait = configured_api_session(*client);
  auto session = co_await std::move(session_wait);
  if (!session) {
    // A revoked session gets its own text rather than "not configured".
    if (client->state->api().api_session_revoked()) co_return std::unexpected(std::string(kAuthenticationRejected));
    co_return std::unexpected(std::move(session.error()));
  }
  auto request = get_client_bootstrap(client, std::move(*session), std::move(request_id));
  auto answer = co_await std::move(request);
  // Only the text goes on; the permanent flag is dropped.
  if (!answer) co_return std::unexpected(std::move(answer.error().message));
  co_return std::move(*answer);
}

}  // namespace tolv::control_plane
