#include "desktop_auth/desktop_auth.hpp"

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "platform/atomic_file.hpp"
#include "platform/credential_store.hpp"
#include "platform/error.hpp"
#include "platform/own_file.hpp"
#include "state/client_core_state.hpp"
#include "tls/crypto_provider.hpp"
#include "tls/http_client.hpp"
#include "util/deployment_env.hpp"
#include "util/text_trim.hpp"

namespace tolv::desktop_auth {

namespace {

std::string os_text(std::error_code code) { return platform::PlatformError{{}, code}.os_text(); }
std::string os_text(int err) { return os_text(std::error_code(err, std::system_category())); }

// The five texts of a configuration and little more: nothing larger is written or read.
constexpr std::size_t kMaxConfigFileBytes = 1024 * 1024;

struct LoadedConfig {
  std::optional<PersistedAuthConfig> config;
  // Why a refresh token stored beside no configuration goes with none: the file is missing,
  // or was kept aside. None while the file could not be read, whatever it holds.
  std::optional<std::string_view> token_orphaned;
  bool missing = false;
};

// Load steps 1 and 2: a missing file is no configuration and no event. Whatever else is
// no configuration of ours is kept aside, out of the way of the next save and kept to look at.
LoadedConfig load_config_file(const std::filesystem::path& path) {
  std::string error;
  LoadedConfig loaded{.config = std::nullopt, .token_orphaned = "desktop auth config is unusable"};
  auto bytes = platform::read_own_file(path, kMaxConfigFileBytes);
  if (!bytes) {
    const platform::OwnFileError& failed = bytes.error();
    if (failed.problem == platform::OwnFileProblem::kMissing) {
      loaded.token_orphaned = "desktop auth config is missing";
      loaded.missing = true;
      return loaded;
    }
    // A link, FIFO, folder or oversized file is named as such; the system's errors keep their text.
    if (failed.refused()) {
      error = fmt::format("read desktop auth config: {}; {}", failed.display(), platform::keep_aside_clause(path));
    } else {
      error = fmt::format("read desktop auth config: {}", failed.error.os_text());
      loaded.token_orphaned.reset();
    }
  } else if (auto config = read_persisted_auth_config(*bytes); !config) {
    // Emptied, cut short, overwritten or refused as a new one would be: read again at every
    // start, it would never do.
    error = fmt::format("decode desktop auth config: {}; {}", config.error(), platform::keep_aside_clause(path));
  } else {
    loaded.config = std::move(*config);
    loaded.token_orphaned.reset();
    return loaded;
  }
  TOLV_WARN(kLogTarget, "desktop auth config load failed", {{"error", error}});
  return loaded;
}

// Load step 4: whether the stored refresh token signs the user in beside `loaded`: only
// with a configuration it may meet. One that belongs to none, or to another, is deleted,
// as if it had never been stored; but beside no file at all, a token that names its
// issuer and client is kept, signed out: its configuration may be in the data folder of
// another start, which must still find it.
bool load_refresh_token(const platform::RefreshTokenStore& store, const LoadedConfig& loaded) {
  auto stored = load_stored_refresh_token(store);
  if (!stored) {
    TOLV_WARN(kLogTarget, "desktop refresh token load failed", {{"error", stored.error()}});
    return false;
  }
  if (!*stored) return false;
  std::optional<std::string_view> reason;
  if (!loaded.config) {
    // Without a configuration it can't be used; while the file is unreadable it may belong to it.
    if (!loaded.token_orphaned || (loaded.missing && !(*stored)->comment.empty())) return false;
    reason = loaded.token_orphaned;
  } else if (refresh_token_bound_elsewhere(**stored, *loaded.config)) {
    reason = kBoundToAnotherIssuer;
  }
  if (!reason) return true;
  const auto deleted = store.delete_refresh_token();
  log_refresh_token_discarded(*reason, deleted ? std::nullopt : std::optional<std::string_view>(deleted.error()));
  return false;
}

}  // namespace

DesktopIdentity desktop_auth_status_view(const AuthState& state) {
  DesktopIdentity identity;
  if (state.session) {
    identity.user_id = state.session->user_id;
    identity.install_id = state.install_id.value_or(std::string());
    identity.signed_in = true;
    identity.admin_enabled = state.session->admin_enabled;
    identity.developer_menu_enabled = state.session->developer_menu_enabled;
  } else {
    identity.signed_in = state.signed_in;
  }
  return identity;
}

DesktopAuth::DesktopAuth(DesktopAuthParts parts)
    : parts_(std::move(parts)),
      status_watch_(rt::watch::channel(desktop_auth_status_view(parts_.initial)).first),
      messaging_watch_(rt::watch::channel(desktop_auth_status_view(parts_.initial)).first),
      auth_state_(std::move(parts_.initial)) {}

boost::asio::awaitable<DesktopAuth::ReadAccess> DesktopAuth::read_auth_state() const {
  auto guard = co_await auth_lock_.read();
  co_return ReadAccess(std::move(guard), auth_state_);
}

boost::asio::awaitable<DesktopAuth::WriteAccess> DesktopAuth::write_auth_state() {
  auto guard = co_await auth_lock_.write();
  co_return WriteAccess(std::move(guard), auth_state_);
}

DesktopAuth::DeactivationTarget DesktopAuth::deactivation_target() const {
  std::lock_guard lock(deactivation_mutex_);
  return deactivation_target_;
}

void DesktopAuth::set_deactivation_target(std::optional<desktop_messaging::DeactivationStore> store,
                                          std::shared_ptr<desktop_messaging::MessagingDeactivation> messaging) {
  {
    std::lock_guard lock(deactivation_mutex_);
    if (store) deactivation_target_.store = std::move(store);
    if (messaging) deactivation_target_.messaging = std::move(messaging);
  }
  deactivation_enabled_.store(true, std::memory_order_release);
}

std::shared_ptr<DesktopAuth> load_desktop_auth(std::shared_ptr<state::ClientCoreState> state,
                                               std::optional<std::string_view> app_id, bool capture_local_session,
                                               const platform::EnvLookup& env) {
  DesktopAuthParts parts;
  if (auto data_dir = platform::resolve_service_data_dir(env)) parts.config_path = *data_dir / "desktop-auth.json";
  LoadedConfig loaded;
  if (parts.config_path) {
    platform::remove_stale_temporaries(*parts.config_path);
    loaded = load_config_file(*parts.config_path);
    parts.initial.config = loaded.config;
  }

  // The option's own value names the credential, never the environment-derived
  // notification identity.
  const std::string_view option = app_id ? util::trim_white_space(*app_id) : std::string_view();
  parts.refresh_token_store =
      platform::new_refresh_token_store(option.empty() ? util::kDefaultNotificationAppId : option, env);
  parts.initial.signed_in = load_refresh_token(*parts.refresh_token_store, loaded);

  if (capture_local_session) parts.local_api_session = state->api().current_api_session();
  const bool gate_open = parts.initial.signed_in || parts.local_api_session != nullptr;
  state->capture().set_capture_gate(gate_open);

  parts.http_client = tls::new_http_client();
  parts.state = std::move(state);
  return std::make_shared<DesktopAuth>(std::move(parts));
}

rt::WatchReceiver<DesktopIdentity> subscribe_desktop_auth_status(const DesktopAuth& auth) {
  return auth.status_watch().subscribe();
}

DesktopIdentity apply_desktop_session(DesktopAuth& auth, const AuthState& auth_state) {
  state::ClientCoreState& state = auth.core_state();
  DesktopIdentity identity = desktop_auth_status_view(auth_state);
  const bool gate_closed = !auth_state.session && !auth_state.signed_in && !auth.local_api_session();
  if (gate_closed) state.capture().set_capture_gate(false);
  // Before anything else of the state is touched for the new user.
  if (identity.user_id != auth.status_watch().borrow().user_id) state.sessions().reset_for_desktop_session_change();
  state.sessions().set_desktop_user_id(
      identity.signed_in && !identity.user_id.empty() ? std::optional<std::string>(identity.user_id) : std::nullopt);
  if (auth_state.session && auth_state.config) {
    state.api().set_api_session(auth_state.config->api_base_url, auth_state.session->access_token, true,
                                auth_state.session->expires_at);
  } else if (auth.local_api_session()) {
    state.api().install_desktop_api_session(auth.local_api_session());
  } else {
    state.api().clear_api_session();
  }
  if (!gate_closed) state.capture().set_capture_gate(true);
  auth.status_watch().send(identity);
  auth.messaging_watch().send(identity);
  return identity;
}

boost::asio::awaitable<DesktopIdentity> desktop_identity_snapshot(const DesktopAuth& auth) {
  const auto access = co_await auth.read_auth_state();
  co_return desktop_auth_status_view(access.state());
}

boost::asio::awaitable<std::optional<StoredSession>> current_access_token(const DesktopAuth& auth,
                                                                          std::uint64_t min_valid_until) {
  const auto access = co_await auth.read_auth_state();
  const auto& session = access.state().session;
  if (!session || session->expires_at <= min_valid_until) co_return std::nullopt;
  co_return *session;
}

std::expected<void, std::string> save_desktop_auth_config(const std::optional<std::filesystem::path>& config_path,
                                                          const PersistedAuthConfig& config) {
  if (!config_path) return std::unexpected(std::string("desktop auth config directory is unavailable"));
  if (!config_path->has_parent_path()) return std::unexpected(std::string("desktop auth config path has no parent"));
  if (auto ec = platform::create_private_directories(config_path->parent_path())) {
    return std::unexpected(fmt::format("create desktop auth config dir: {}", os_text(ec)));
  }
  const std::string bytes = encode_persisted_auth_config(config);
  // A file the next start would refuse to read is not written.
  if (bytes.size() > kMaxConfigFileBytes) return std::unexpected(fmt::format("write desktop auth config: {}", os_text(EFBIG)));
  // Not a regular file there (a folder would refuse the rename for ever): moved aside.
  if (auto kept = platform::keep_aside_unless_regular(*config_path); !kept) {
    return std::unexpected(fmt::format("replace desktop auth config: {}", os_text(kept.error())));
  }
  // Replaced in one rename: a crash leaves the old file or the new one, never none.
  if (auto written = platform::replace_file_atomically(*config_path, bytes); !written) {
    const std::string_view step = written.error().step == platform::ReplaceStep::kWrite ? "write" : "commit";
    return std::unexpected(fmt::format("{} desktop auth config: {}", step, written.error().error.os_text()));
  }
  return {};
}

std::expected<void, std::string> delete_desktop_auth_config(const std::optional<std::filesystem::path>& config_path) {
  if (!config_path) return {};
  auto kept = platform::keep_aside_unless_regular(*config_path);
  std::error_code ec = kept ? std::error_code() : kept.error();
  if (kept && !*kept) std::filesystem::remove(*config_path, ec);
  if (ec) return std::unexpected(fmt::format("delete desktop auth config: {}", os_text(ec)));
  return {};
}

std::expected<std::optional<platform::StoredRefreshToken>, std::string> load_stored_refresh_token(
    const platform::RefreshTokenStore& store) {
  auto found = store.load_refresh_token();
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->kept_aside) TOLV_WARN(kLogTarget, "desktop refresh token load failed", {{"error", *found->kept_aside}});
  return std::move(found->stored);
}

std::expected<void, std::string> persist_installed_session(DesktopAuth& auth, const PersistedAuthConfig& config,
                                                           std::string_view refresh_token) {
  const platform::RefreshTokenStore& store = auth.refresh_token_store();
  // Damage in the credential's place is kept aside by this load: the save goes on.
  auto previous = load_stored_refresh_token(store);
  if (!previous) return std::unexpected(std::move(previous.error()));
  if (auto saved = store.save_refresh_token(refresh_token, refresh_token_binding(config)); !saved) return saved;
  auto written = save_desktop_auth_config(auth.config_path(), config);
  if (written) return written;
  const auto restored =
      *previous ? store.save_refresh_token((*previous)->token, (*previous)->comment) : store.delete_refresh_token();
  if (!restored) {
    return std::unexpected(fmt::format("{}; restore previous refresh token: {}", written.error(), restored.error()));
  }
  return written;
}

std::string refresh_token_binding(const std::optional<PersistedAuthConfig>& config) {
  if (!config) return std::string(kUnknownIssuerBinding);
  // The length first: no other pair of texts runs together into the same bytes.
  const std::string pair = fmt::format("{}:{}{}", config->issuer_url.size(), config->issuer_url, config->client_id);
  return "issuer-client-sha256:" + tls::sha256_hex(pair);
}

bool refresh_token_bound_elsewhere(const platform::StoredRefreshToken& stored, const PersistedAuthConfig& config) {
  return !stored.comment.empty() && stored.comment != refresh_token_binding(config);
}

void log_refresh_token_discarded(std::string_view reason, std::optional<std::string_view> error) {
  if (error) {
    TOLV_INFO(kLogTarget, "desktop refresh token discarded", {{"reason", reason}, {"error", *error}});
  } else {
    TOLV_INFO(kLogTarget, "desktop refresh token discarded", {{"reason", reason}});
  }
}

std::string device_id(std::uint64_t client_instance_id) { return fmt::format("{:016X}", client_instance_id); }

}  // namespace tolv::desktop_auth
