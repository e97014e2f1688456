#include "desktop_auth/sign_in.hpp"

#include <fmt/format.h>

#include "desktop_auth/deactivation.hpp"
#include "logging/log.hpp"
#include "platform/credential_store.hpp"
#include "state/client_core_state.hpp"
#include "util/text_trim.hpp"

namespace tolv::desktop_auth {

namespace {

using Answer = std::expected<DesktopIdentity, std::string>;

// A failed step after the credential store was touched: every watcher sees the
// state in force again.
boost::asio::awaitable<void> republish(DesktopAuth& auth) {
  const auto access = co_await auth.read_auth_state();
  apply_desktop_session(auth, access.state());
}

std::expected<PersistedAuthConfig, std::string> required_config(const std::optional<DesktopOAuthConfig>& config) {
  if (!config) return std::unexpected(std::string("desktop oauth config is required"));
  return validate_desktop_oauth_config(*config);
}

// The stored refresh token belongs to another issuer or client: it must not reach the new one.
bool drops_refresh_token(const AuthState& state, const PersistedAuthConfig& config) {
  if (!state.config) return state.signed_in;
  return state.config->issuer_url != config.issuer_url || state.config->client_id != config.client_id;
}

}  // namespace

boost::asio::awaitable<Answer> configure_desktop_auth(DesktopAuth& auth, std::optional<DesktopOAuthConfig> request) {
  auto config = required_config(request);
  if (!config) co_return std::unexpected(std::move(config.error()));
  const auto session_guard = co_await auth.session_lock().lock();
  const auto refresh_guard = co_await auth.refresh_lock().lock();

  bool drop_token = false;
  std::optional<PersistedAuthConfig> previous;
  {
    const auto access = co_await auth.read_auth_state();
    drop_token = drops_refresh_token(access.state(), *config);
    previous = access.state().config;
  }
  // The new configuration is in place before the sign-in it ends is touched: a file that
  // can't be written (a full disk) changes nothing.
  if (auto saved = save_desktop_auth_config(auth.config_path(), *config); !saved) {
    co_return std::unexpected(std::move(saved.error()));
  }
  if (drop_token) {
    co_await deactivate_desktop_messaging(auth);
    if (auto deleted = auth.refresh_token_store().delete_refresh_token(); !deleted) {
      // The kept token must not meet the new configuration at the next start.
      std::string error = std::move(deleted.error());
      const auto restored = previous ? save_desktop_auth_config(auth.config_path(), *previous)
                                     : delete_desktop_auth_config(auth.config_path());
      if (!restored) error += fmt::format("; restore previous desktop auth config: {}", restored.error());
      co_await republish(auth);
      co_return std::unexpected(std::move(error));
    }
  }

  const auto access = co_await auth.write_auth_state();
  AuthState& state = access.state();
  if (state.config == *config) co_return desktop_auth_status_view(state);
  auth.refresh_pacing().reset();
  state.session.reset();
  state.install_id.reset();
  state.config = std::move(*config);
  if (drop_token) state.signed_in = false;
  co_return apply_desktop_session(auth, state);
}

boost::asio::awaitable<Answer> install_desktop_auth_session(DesktopAuth& auth, DesktopSessionGrant grant) {
  if (util::trim_white_space(grant.refresh_token).empty()) {
    co_return std::unexpected(std::string("desktop refresh token is required"));
  }
  auto config = required_config(grant.config);
  if (!config) co_return std::unexpected(std::move(config.error()));
  auto claims = session_from_claims(grant.access_token, grant.expires_at_unix_seconds);
  if (!claims) co_return std::unexpected(std::move(claims.error()));
  if (const std::string_view user = util::trim_white_space(grant.user_id); !user.empty() && user != claims->user_id) {
    co_return std::unexpected(std::string("desktop auth user id does not match access token"));
  }
  StoredSession session{.access_token = std::move(claims->access_token),
                        .user_id = std::move(claims->user_id),
                        .session_id = std::move(claims->session_id),
                        .expires_at = claims->expires_at,
                        .admin_enabled = claims->admin_enabled || grant.admin_enabled,
                        .developer_menu_enabled = claims->developer_menu_enabled || grant.developer_menu_enabled};
  if (const std::string_view id = util::trim_white_space(grant.session_id); !id.empty()) session.session_id = id;
  std::optional<std::string> install_id;
  if (const std::string_view id = util::trim_white_space(grant.install_id); !id.empty()) install_id = std::string(id);

  const auto session_guard = co_await auth.session_lock().lock();
  const auto refresh_guard = co_await auth.refresh_lock().lock();

  std::optional<std::string> stored_user;
  bool same_install = false;
  {
    const auto access = co_await auth.read_auth_state();
    const AuthState& state = access.state();
    if (state.session) stored_user = state.session->user_id;
    same_install = install_id && state.install_id == install_id;
  }
  // A repeat of the installed grant; a new user or a new refresh token is never dropped.
  if (same_install && stored_user == session.user_id) {
    const auto stored_token = auth.refresh_token_store().load_refresh_token();
    if (stored_token && *stored_token == grant.refresh_token) co_return co_await desktop_identity_snapshot(auth);
  }

  const DesktopAuth::DeactivationTarget target = auth.deactivation_target();
  if (target.store && target.messaging) {
    const std::string device = device_id(auth.core_state().client_instance_id());
    if (!target.messaging->queue_owner_deactivation(*target.store, session.user_id, device)) {
      log_deactivation_deferred();
    }
  }
  if (stored_user && *stored_user != session.user_id) co_await deactivate_desktop_messaging(auth);

  if (auto persisted = persist_installed_session(auth, *config, grant.refresh_token); !persisted) {
    co_await republish(auth);
    co_return std::unexpected(std::move(persisted.error()));
  }
  const auto access = co_await auth.write_auth_state();
  AuthState& state = access.state();
  state.config = std::move(*config);
  state.session = std::move(session);
  state.install_id = std::move(install_id);
  state.signed_in = true;
  // A new grant is not held back by the refreshes of the one before.
  auth.refresh_pacing().reset();
  co_return apply_desktop_session(auth, state);
}

boost::asio::awaitable<Answer> clear_desktop_auth_session(DesktopAuth& auth) {
  const auto session_guard = co_await auth.session_lock().lock();
  const auto refresh_guard = co_await auth.refresh_lock().lock();
  co_await deactivate_desktop_messaging(auth);
  if (auto deleted = auth.refresh_token_store().delete_refresh_token(); !deleted) {
    co_await republish(auth);
    co_return std::unexpected(std::move(deleted.error()));
  }
  if (auto removed = delete_desktop_auth_config(auth.config_path()); !removed) {
    co_await republish(auth);
    co_return std::unexpected(std::move(removed.error()));
  }
  const auto access = co_await auth.write_auth_state();
  AuthState& state = access.state();
  state.config.reset();
  state.session.reset();
  state.install_id.reset();
  state.signed_in = false;
  auth.refresh_pacing().reset();
  co_return apply_desktop_session(auth, state);
}

}  // namespace tolv::desktop_auth
