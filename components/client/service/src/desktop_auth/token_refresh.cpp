#include "desktop_auth/token_refresh.hpp"

#include <limits>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "desktop_auth/deactivation.hpp"
#include "platform/credential_store.hpp"
#include "proto/json/json_value.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "tls/http_client.hpp"

namespace tolv::desktop_auth {

namespace {

constexpr std::string_view kConfigurationUnavailable = "desktop oauth configuration is unavailable";
// A user-information answer carries a few claims; a larger one is not read (its tree
// would cost many times its text).
constexpr std::size_t kMaxUserinfoBytes = 256 * 1024;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

std::string status_text(std::uint16_t status) {
  const std::string_view reason = tls::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

}  // namespace

boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> ensure_access_token(
    DesktopAuth& auth, std::uint64_t min_valid_until, std::optional<std::string> rejected_access_token,
    bool force_refresh) {
  RefreshPacing& pacing = auth.refresh_pacing();
  // Before queueing: a refresh that ends after this is one this caller waited for.
  const std::uint64_t seen = pacing.refreshes_ended();
  if (!force_refresh) {
    if (auto stored = co_await current_access_token(auth, min_valid_until)) co_return std::move(stored->access_token);
  }
  const auto refresh_guard = co_await auth.refresh_lock().lock();
  // Callers refused the same token share one refresh: the first refreshes, the others find its token.
  if (rejected_access_token) {
    auto stored = co_await current_access_token(auth, min_valid_until);
    if (stored && stored->access_token != *rejected_access_token) co_return std::move(stored->access_token);
  }
  if (!force_refresh) {
    if (auto stored = co_await current_access_token(auth, min_valid_until)) co_return std::move(stored->access_token);
  }
  // A refresh this caller waited for answers it as well: another one would only queue the
  // next caller behind a second issuer request.
  if (const RefreshEnd* shared = pacing.outcome_since(seen)) {
    if (!*shared) co_return std::unexpected(shared->error());
    const auto access = co_await auth.read_auth_state();
    if (const auto& session = access.state().session) co_return session->access_token;
    co_return std::nullopt;
  }
  if (force_refresh) {
    // Forcing without naming a token refuses the one stored.
    if (rejected_access_token) {
      pacing.refused(*rejected_access_token);
    } else {
      const auto access = co_await auth.read_auth_state();
      if (const auto& session = access.state().session) pacing.refused(session->access_token);
    }
  }
  auto refreshed = co_await refresh_desktop_session(auth);
  if (refreshed && *refreshed) {
    // An expired token is no answer. One that ends before the caller's deadline is
    // answered: it is all the issuer gives, and the pacing spaces the refreshes it brings.
    const std::uint64_t now = state::unix_seconds(auth.core_state().clock());
    std::uint64_t expires_at = 0;
    {
      const auto access = co_await auth.read_auth_state();
      if (const auto& session = access.state().session) expires_at = session->expires_at;
    }
    if (expires_at <= now) {
      pacing.failed();
      refreshed = std::unexpected(std::string(kRefreshedTokenExpired));
    } else {
      pacing.succeeded(**refreshed);
    }
  }
  pacing.ended(refreshed ? RefreshEnd() : RefreshEnd(std::unexpect, refreshed.error()));
  co_return refreshed;
}

boost::asio::awaitable<AccessTokenOutcome> fresh_access_token(DesktopAuth& auth, std::uint64_t min_valid_until,
                                                              std::optional<std::string> rejected_access_token,
                                                              bool force_refresh) {
  auto ensuring = ensure_access_token(auth, min_valid_until, std::move(rejected_access_token), force_refresh);
  if (auto ensured = co_await std::move(ensuring); !ensured) co_return std::unexpected(std::move(ensured.error()));
  // What is stored now: a sign-out or an installation in between shows here.
  const auto access = co_await auth.read_auth_state();
  const AuthState& state = access.state();
  if (!state.session) co_return std::nullopt;
  if (!state.config) co_return std::unexpected(std::string(kConfigurationUnavailable));
  co_return DesktopAccessToken{.access_token = state.session->access_token,
                               .api_base_url = state.config->api_base_url,
                               .user_id = state.session->user_id,
                               .expires_at_unix_seconds = state.session->expires_at};
}

boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> refresh_desktop_session(
    DesktopAuth& auth) {
  std::optional<PersistedAuthConfig> config;
  {
    const auto access = co_await auth.read_auth_state();
    config = access.state().config;
  }
  if (!config) co_return std::unexpected(std::string(kConfigurationUnavailable));
  const platform::RefreshTokenStore& store = auth.refresh_token_store();
  auto refresh_token = load_stored_refresh_token(store);
  if (!refresh_token) co_return std::unexpected(std::move(refresh_token.error()));
  if (!*refresh_token) {
    co_await clear_desktop_session(auth, false);
    co_return std::nullopt;
  }
  // Issued for another issuer or client than the one it would go to: as good as none.
  if (refresh_token_bound_elsewhere(**refresh_token, *config)) {
    const auto deleted = store.delete_refresh_token();
    co_await clear_desktop_session(auth, false);
    if (!deleted) co_return std::unexpected(deleted.error());
    log_refresh_token_discarded(kBoundToAnotherIssuer);
    co_return std::nullopt;
  }

  RefreshPacing& pacing = auth.refresh_pacing();
  const rt::Clock& clock = auth.core_state().clock();
  if (const auto wait = pacing.remaining(clock.now()); wait.count() > 0) {
    // After failures the caller is refused at once (one text however long the wait:
    // callers' logs group failures by it); within the shortest spacing it waits its turn,
    // so a refresh that is due is never turned away for one an abandoned caller began.
    if (pacing.spacing() > kShortestRefreshSpacing) co_return std::unexpected(std::string(kRefreshDeferred));
    co_await clock.sleep_until(clock.now() + wait);
  }
  pacing.started(clock.now());
  const auto give_up = [&pacing](std::string text) {
    pacing.failed();
    return std::unexpected(std::move(text));
  };

  auto response = co_await request_token_refresh(auth, *config, (*refresh_token)->token);
  pacing.answered(clock.now());
  if (!response && response.error().rejected) {
    const auto deleted = store.delete_refresh_token();
    co_await clear_desktop_session(auth, false);
    if (!deleted) co_return std::unexpected(deleted.error());
    co_return std::nullopt;
  }
  if (!response) co_return give_up(std::move(response.error().message));
  // The issuer may have retired the token just sent: its successor is stored before anything
  // else, so that no stop, cancellation or failure from here on loses the sign-in. An empty
  // or blank one rotates nothing: the stored token stays the one to send.
  if (response->refresh_token && platform::usable_refresh_token(*response->refresh_token)) {
    const auto saved = store.save_refresh_token(*response->refresh_token, refresh_token_binding(config));
    if (!saved) co_return give_up(std::move(saved.error()));
  }

  auto session = session_from_token_response(*response, state::unix_seconds(auth.core_state().clock()));
  if (!session) co_return give_up(std::move(session.error()));
  co_await read_userinfo_roles(auth, *config, *session);

  const auto access = co_await auth.write_auth_state();
  AuthState& state = access.state();
  state.session = StoredSession{.access_token = session->access_token,
                                .user_id = std::move(session->user_id),
                                .session_id = std::move(session->session_id),
                                .expires_at = session->expires_at,
                                .admin_enabled = session->admin_enabled,
                                .developer_menu_enabled = session->developer_menu_enabled};
  state.signed_in = true;
  apply_desktop_session(auth, state);
  co_return std::move(session->access_token);
}

std::expected<DesktopSession, std::string> session_from_token_response(const OAuthTokenResponse& response,
                                                                       std::uint64_t now_unix_seconds) {
  const std::uint64_t fallback = response.expires_in ? saturating_add(now_unix_seconds, *response.expires_in) : 0;
  auto session = session_from_claims(response.access_token, fallback);
  if (!session) return session;
  session->refresh_token = response.refresh_token;
  return session;
}

boost::asio::awaitable<std::expected<OAuthTokenResponse, TokenRefreshError>> request_token_refresh(
    const DesktopAuth& auth, const PersistedAuthConfig& config, std::string_view refresh_token) {
  auto url = issuer_endpoint(config.issuer_url, "oauth/token");
  if (!url) {
    co_return std::unexpected(TokenRefreshError{
        .message = url.error().issuer ? std::move(url.error().text) : fmt::format("token url: {}", url.error().text)});
  }
  tls::HttpRequest request;
  request.method = tls::HttpMethod::Post;
  request.url = std::move(*url);
  request.set_header("Content-Type", "application/x-www-form-urlencoded");
  request.body = serialize_oauth_refresh_form("refresh_token", config.client_id, refresh_token);
  request.timeout = auth.issuer_timeout();
  auto sent = co_await auth.http_client().send(std::move(request));
  if (!sent)
    co_return std::unexpected(
        TokenRefreshError{.message = fmt::format("clerk token request: {}", sent.error().display())});

  if (is_success(sent->status)) {
    auto body = sent->take_body();
    if (!body) {
      co_return std::unexpected(
          TokenRefreshError{.message = fmt::format("clerk token response: {}", body.error().display())});
    }
    auto decoded = decode_oauth_token_response(*body);
    if (!decoded)
      co_return std::unexpected(TokenRefreshError{.message = fmt::format("clerk token response: {}", decoded.error())});
    co_return std::move(*decoded);
  }

  std::optional<OAuthErrorResponse> refusal;
  if (auto body = sent->take_body()) {
    if (auto decoded = decode_oauth_error_response(*body)) refusal = std::move(*decoded);
  }
  std::optional<std::string> code = refusal ? refusal->error : std::nullopt;
  std::string description = "token endpoint rejected request";
  if (refusal && refusal->error_description) {
    description = *refusal->error_description;
  } else if (code) {
    description = *code;
  }
  const bool rejected = is_session_rejected(sent->status, code);
  co_return std::unexpected(TokenRefreshError{
      .message = fmt::format("clerk token request failed ({}): {}", status_text(sent->status), description),
      .rejected = rejected});
}

boost::asio::awaitable<void> read_userinfo_roles(const DesktopAuth& auth, const PersistedAuthConfig& config,
                                                 DesktopSession& session) {
  auto url = issuer_endpoint(config.issuer_url, "oauth/userinfo");
  if (!url) co_return;
  tls::HttpRequest request;
  request.url = std::move(*url);
  request.set_header("Authorization", fmt::format("Bearer {}", session.access_token), true);
  request.timeout = auth.issuer_timeout();
  request.max_body_bytes = kMaxUserinfoBytes;
  auto sent = co_await auth.http_client().send(std::move(request));
  if (!sent || !is_success(sent->status)) co_return;
  auto body = sent->take_body();
  if (!body) co_return;
  const auto claims = proto_json::decode_json_value(*body);
  if (!claims) co_return;
  if (has_role_claim(*claims, kAdminRoles)) session.admin_enabled = true;
  if (has_role_claim(*claims, kDeveloperMenuRoles)) session.developer_menu_enabled = true;
}

boost::asio::awaitable<void> clear_desktop_session(DesktopAuth& auth, bool signed_in) {
  co_await deactivate_desktop_messaging(auth);
  const auto access = co_await auth.write_auth_state();
  AuthState& state = access.state();
  state.session.reset();
  state.signed_in = signed_in;
  state.install_id.reset();
  auth.refresh_pacing().reset();
  auth.core_state().api().revoke_api_session();
  apply_desktop_session(auth, state);
}

}  // namespace tolv::desktop_auth
