#include "desktop_auth/sign_in.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "desktop_auth/deactivation.hpp"
#include "logging/log.hpp"
#include "platform/credential_store.hpp"
#include "rt/spawn.hpp"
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

// What a new configuration makes of the stored refresh token.
enum class TokenUnder { kStays, kSignsIn, kGoes };
using StoredToken = std::expected<std::optional<platform::StoredRefreshToken>, std::string>;

bool same_issuer_and_client(const PersistedAuthConfig& a, const PersistedAuthConfig& b) {
  return a.issuer_url == b.issuer_url && a.client_id == b.client_id;
}

// A token of another issuer or client must not reach the new one. Beside no configuration a
// token is kept only for the one it was issued under (another data folder's sign-in): that
// one signs in with it, as the next start would; any other, or one of no known issuer, goes.
// A token that can't be read is left as it is.
TokenUnder stored_token_under(const std::optional<PersistedAuthConfig>& in_force, const PersistedAuthConfig& config,
                              const StoredToken& stored) {
  if (in_force) return same_issuer_and_client(*in_force, config) ? TokenUnder::kStays : TokenUnder::kGoes;
  if (!stored || !*stored) return TokenUnder::kStays;
  const std::string& binding = (*stored)->comment;
  return !binding.empty() && binding == refresh_token_binding(config) ? TokenUnder::kSignsIn : TokenUnder::kGoes;
}

// A change once begun runs to its end on a task of its own, holding the locks it was
// handed: a caller that goes away (its client abandoned the call) leaves neither the
// files nor the state half-way. Only the wait for the answer goes with the caller.
boost::asio::awaitable<Answer> to_its_end(boost::asio::awaitable<Answer> change) {
  auto task = rt::spawn(co_await boost::asio::this_coro::executor, "desktop sign-in change", std::move(change));
  auto done = co_await task.join();
  if (!done) co_return std::unexpected(fmt::format("{}: {}", done.error().failure_message(), done.error().reason));
  co_return std::move(*done);
}

// A token an earlier build stored names no issuer, so it belongs to whichever
// configuration is beside it. Before another configuration takes the file it is bound to
// the one in force (or to none known), so that a kill before its deletion cannot pair it
// with the new one. A token that can't be read is left to the deletion.
std::expected<void, std::string> bind_stored_token(const DesktopAuth& auth, const StoredToken& stored,
                                                   const std::optional<PersistedAuthConfig>& in_force) {
  if (!stored || !*stored || !(*stored)->comment.empty()) return {};
  return auth.refresh_token_store().save_refresh_token((*stored)->token, refresh_token_binding(in_force));
}

boost::asio::awaitable<Answer> configure_held(std::shared_ptr<DesktopAuth> handle, PersistedAuthConfig config,
                                              [[maybe_unused]] rt::Mutex::Guard session_guard,
                                              [[maybe_unused]] rt::Mutex::Guard refresh_guard) {
  DesktopAuth& auth = *handle;
  std::optional<PersistedAuthConfig> previous;
  {
    const auto access = co_await auth.read_auth_state();
    previous = access.state().config;
  }
  // Read once, and only when the configuration in force does not decide alone.
  const bool decided = previous && same_issuer_and_client(*previous, config);
  const StoredToken stored = decided ? StoredToken() : load_stored_refresh_token(auth.refresh_token_store());
  const TokenUnder token = stored_token_under(previous, config, stored);
  const bool drop_token = token == TokenUnder::kGoes;
  if (drop_token) {
    if (auto bound = bind_stored_token(auth, stored, previous); !bound) {
      co_return std::unexpected(std::move(bound.error()));
    }
  }
  // The new configuration is in place before the sign-in it ends is touched: a file that
  // can't be written (a full disk) changes nothing.
  if (auto saved = save_desktop_auth_config(auth.config_path(), config); !saved) {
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
  if (state.config == config) co_return desktop_auth_status_view(state);
  auth.refresh_pacing().reset();
  state.session.reset();
  state.install_id.reset();
  state.config = std::move(config);
  if (token != TokenUnder::kStays) state.signed_in = token == TokenUnder::kSignsIn;
  co_return apply_desktop_session(auth, state);
}

boost::asio::awaitable<Answer> install_held(std::shared_ptr<DesktopAuth> handle, PersistedAuthConfig config,
                                            StoredSession session, std::optional<std::string> install_id,
                                            std::string refresh_token, [[maybe_unused]] rt::Mutex::Guard session_guard,
                                            [[maybe_unused]] rt::Mutex::Guard refresh_guard) {
  DesktopAuth& auth = *handle;
  std::optional<std::string> stored_user;
  std::optional<PersistedAuthConfig> in_force;
  bool same_install = false;
  {
    const auto access = co_await auth.read_auth_state();
    const AuthState& state = access.state();
    if (state.session) stored_user = state.session->user_id;
    in_force = state.config;
    same_install = install_id && state.install_id == install_id;
  }
  // A repeat of the installed grant, its token stored for this issuer and client; a new
  // user or a new refresh token is never dropped.
  if (same_install && stored_user == session.user_id) {
    const auto stored = load_stored_refresh_token(auth.refresh_token_store());
    if (stored && *stored && (*stored)->token == refresh_token) {
      const std::string& comment = (*stored)->comment;
      const std::string binding = comment.empty() ? refresh_token_binding(in_force) : comment;
      if (binding == refresh_token_binding(config)) co_return co_await desktop_identity_snapshot(auth);
    }
  }

  const DesktopAuth::DeactivationTarget target = auth.deactivation_target();
  if (target.store && target.messaging) {
    const std::string device = device_id(auth.core_state().client_instance_id());
    if (!target.messaging->queue_owner_deactivation(*target.store, session.user_id, device)) {
      log_deactivation_deferred();
    }
  }
  // The new refresh token is stored before anything is asked of the outside: a stop or a kill
  // while the outgoing user's messaging is removed keeps the sign-in it was handed.
  if (auto persisted = persist_installed_session(auth, config, refresh_token); !persisted) {
    co_await republish(auth);
    co_return std::unexpected(std::move(persisted.error()));
  }
  if (stored_user && *stored_user != session.user_id) co_await deactivate_desktop_messaging(auth);
  const auto access = co_await auth.write_auth_state();
  AuthState& state = access.state();
  state.config = std::move(config);
  state.session = std::move(session);
  state.install_id = std::move(install_id);
  state.signed_in = true;
  // A new grant is not held back by the refreshes of the one before.
  auth.refresh_pacing().reset();
  co_return apply_desktop_session(auth, state);
}

}  // namespace

boost::asio::awaitable<Answer> configure_desktop_auth(DesktopAuth& auth, std::optional<DesktopOAuthConfig> request) {
  auto config = required_config(request);
  if (!config) co_return std::unexpected(std::move(config.error()));
  auto session_guard = co_await auth.session_lock().lock();
  auto refresh_guard = co_await auth.refresh_lock().lock();
  co_return co_await to_its_end(configure_held(auth.shared_from_this(), std::move(*config), std::move(session_guard),
                                               std::move(refresh_guard)));
}

boost::asio::awaitable<Answer> install_desktop_auth_session(DesktopAuth& auth, DesktopSessionGrant grant) {
  if (!platform::usable_refresh_token(grant.refresh_token)) {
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

  auto session_guard = co_await auth.session_lock().lock();
  auto refresh_guard = co_await auth.refresh_lock().lock();
  co_return co_await to_its_end(install_held(auth.shared_from_this(), std::move(*config), std::move(session),
                                             std::move(install_id), std::move(grant.refresh_token),
                                             std::move(session_guard), std::move(refresh_guard)));
}

boost::asio::awaitable<Answer> clear_desktop_auth_session(DesktopAuth& auth) {
  const auto session_guard = co_await auth.session_lock().lock();
  const auto refresh_guard = co_await auth.refresh_lock().lock();
  co_await deactivate_desktop_messaging(auth);
  if (auto deleted = auth.refresh_token_store().delete_refresh_token(); !deleted) {
    co_await republish(auth);
    co_return std::unexpected(std::move(deleted.error()));
  }
  // The token is gone: whatever becomes of the file, nobody is signed in any more.
  auto removed = delete_desktop_auth_config(auth.config_path());
  const auto access = co_await auth.write_auth_state();
  AuthState& state = access.state();
  if (removed) state.config.reset();
  state.session.reset();
  state.install_id.reset();
  state.signed_in = false;
  auth.refresh_pacing().reset();
  const DesktopIdentity identity = apply_desktop_session(auth, state);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return identity;
}

}  // namespace tolv::desktop_auth
