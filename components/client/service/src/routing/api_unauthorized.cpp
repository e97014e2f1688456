/*
 * Sends one control-plane request. When a Bearer session gets HTTP 401, it waits for the session
 * to be replaced and replays the request once. The replay is sent only when the replacement has
 * the same base URL, is not basic auth, and carries an access token with the same subject as the
 * rejected one. Every other refresh result becomes an error, and a copy of the request is kept
 * before the first send because the send consumes the original.
 */
#include "routing/api_unauthorized.hpp"

#include "desktop_auth/tokens/access_token.hpp"
#include "state/api_session/api_session_waits.hpp"
#include "state/client_core_state.hpp"

namespace tolv::routing {

using control_plane::ApiRequestError;
using Answer = std::expected<tls::HttpResponse, ApiRequestError>;

boost::asio::awaitable<Answer> handle_api_unauthorized(const tls::HttpClient& client, tls::HttpRequest request,
                                                       state::ClientCoreState& state, state::ApiSessionRef session) {
  // This check runs before anything is sent, so a plain-http base URL off this machine produces no
  // request at all.
  if (control_plane::is_insecure_api_base_url(session->base_url)) {
    co_return std::unexpected(ApiRequestError::text(control_plane::kInsecureBaseUrl));
  }
  tls::HttpRequest replay = request;  // bodies are in memory: always copyable

  auto first_send = client.send(std::move(request));
  auto sent = co_await std::move(first_send);
  if (!sent) co_return std::unexpected(ApiRequestError::from_http(std::move(sent.error())));
  // Any status other than 401, and a 401 to a basic session, is returned as the answer. Only
  // Bearer sessions are retried.
  if (sent->status != 401 || session->is_basic()) co_return std::move(*sent);

  // The rejected token's subject is read before waiting, so the replacement can be matched to the
  // same user. A token with no readable subject fails at once, without a wait.
  const std::optional<std::string> subject = desktop_auth::access_token_subject(session->access_token);
  if (!subject) co_return std::unexpected(ApiRequestError::text(kAuthIdentityUnavailable));

  // Waits until the session in use is replaced or the wait ends. The three outcomes map to a
  // message error, a refresh-unavailable error, or continuing to the replay.
  auto replacement_wait = state::wait_for_api_session(state.api(), session);
  const state::ApiSessionRefresh refresh = co_await std::move(replacement_wait);
  switch (refresh.kind) {
    case state::ApiSessionRefresh::Kind::RefreshFailed:
      co_return std::unexpected(ApiRequestError::text(kAuthRefreshFailed));
    case state::ApiSessionRefresh::Kind::NotReplaced:
      co_return std::unexpected(ApiRequestError::refresh_unavailable());
    case state::ApiSessionRefresh::Kind::Refreshed:
      break;
  }
  const state::ApiSession& replacement = *refresh.session;
  // Base URLs are compared as exact strings, so even a trailing slash counts as a change.
  if (replacement.base_url != session->base_url) {
    co_return std::unexpected(ApiRequestError::text(kAuthConfigurationChanged));
  }
  sent = {};  // the 401 answer is not kept past this point
  if (replacement.is_basic()) co_return std::unexpected(ApiRequestError::text(kAuthConfigurationChanged));
  const std::optional<std::string> new_subject = desktop_auth::access_token_subject(replacement.access_token);
  if (!new_subject || *new_subject != *subject) {
    co_return std::unexpected(ApiRequestError::text(kAuthIdentityChanged));
  }

  // Puts the replacement token into the saved copy. bearer_authorization can refuse a token, for
  // example one containing a control byte, and its error is returned as it is.
  auto authorized = control_plane::bearer_authorization(std::move(replay), replacement.access_token);
  if (!authorized) co_return std::unexpected(std::move(authorized.error()));
  auto replay_send = client.send(std::move(*authorized));
  auto replayed = co_await std::move(replay_send);
  // The replay's answer is returned whatever its status, so a second 401 reaches the caller
  // without another wait.
  if (!replayed) co_return std::unexpected(ApiRequestError::from_http(std::move(replayed.error())));
  co_return std::move(*replayed);
}

}  // namespace tolv::routing
