#pragma once

// `DesktopAuth`: the service's one handle on the desktop user's sign-in,
// built once at start-up (`load_desktop_auth`) and shared by reference count.
// The OAuth configuration lives in "desktop-auth.json", the refresh token in
// the credential store and nowhere else; the session itself lives only in
// memory, in `AuthState` behind the `auth_state` read-write lock. Every change
// of the state is followed, under the same write lock, by
// `apply_desktop_session`, which publishes the identity on both watch
// channels, opens or closes the capture gate and installs the access token as
// the control-plane API session.
//
// Lock order: `session_lock`, then `refresh_lock`, then `auth_state`. The
// state lock is held only for short copies and replacements, never across a
// file, credential or network wait.
//
//   auto auth = desktop_auth::load_desktop_auth(state, app_id, capture_local_session);
//   DesktopIdentity who = co_await desktop_identity_snapshot(*auth);

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "desktop_auth/refresh_pacing.hpp"
#include "desktop_auth/tokens/oauth_config.hpp"
#include "desktop_messaging/deactivation/deactivation.hpp"
#include "platform/known_folders.hpp"
#include "rt/mutex.hpp"
#include "rt/rwlock.hpp"
#include "rt/watch.hpp"
#include "state/api_session/api_session.hpp"

namespace tolv::state {
class ClientCoreState;
}
namespace tolv::platform {
class RefreshTokenStore;
struct StoredRefreshToken;
}
namespace tolv::tls {
class HttpClient;
}

namespace tolv::desktop_auth {

inline constexpr std::string_view kLogTarget = "tolv_service::desktop_auth";
// A hung issuer must not hold `refresh_lock`, and with it every sign-in change, forever.
inline constexpr std::chrono::seconds kIssuerRequestTimeout{30};

// The installed session without its refresh token. `access_token` is a
// credential: never logged.
struct StoredSession {
  std::string access_token{};
  std::string user_id{};  // the token's subject
  std::string session_id{};
  std::uint64_t expires_at = 0;  // Unix seconds
  bool admin_enabled = false;
  bool developer_menu_enabled = false;

  friend bool operator==(const StoredSession&, const StoredSession&) = default;
};

struct AuthState {
  std::optional<PersistedAuthConfig> config{};
  std::optional<StoredSession> session{};
  // Meaningful only while `session` is present.
  std::optional<std::string> install_id{};
  // A refresh token is stored for the current sign-in.
  bool signed_in = false;
};

// What the rest of the service sees of the sign-in.
struct DesktopIdentity {
  std::string user_id{};
  std::string install_id{};
  bool signed_in = false;
  bool admin_enabled = false;
  bool developer_menu_enabled = false;

  friend bool operator==(const DesktopIdentity&, const DesktopIdentity&) = default;
};

// With a session: its user, install id (empty when none), signed in and its
// flags. Without: empty texts, `signed_in` as stored, flags false, so a stored
// refresh token before the first refresh reads signed in with no user.
[[nodiscard]] DesktopIdentity desktop_auth_status_view(const AuthState& state);

struct DesktopAuthParts {
  std::shared_ptr<state::ClientCoreState> state{};
  // Of "desktop-auth.json"; none without a data directory.
  std::optional<std::filesystem::path> config_path{};
  // Needed by every operation that changes the sign-in or refreshes it.
  std::shared_ptr<const platform::RefreshTokenStore> refresh_token_store{};
  std::shared_ptr<const tls::HttpClient> http_client{};
  // Start-up's local-mode session, restored whenever no desktop session is in force.
  state::ApiSessionRef local_api_session{};
  AuthState initial{};
  // The whole of each request to the issuer.
  std::chrono::milliseconds issuer_timeout = kIssuerRequestTimeout;
};

class DesktopAuth : public std::enable_shared_from_this<DesktopAuth> {
 public:
  // Both watch channels start with the identity of `parts.initial`.
  explicit DesktopAuth(DesktopAuthParts parts);
  DesktopAuth(const DesktopAuth&) = delete;
  DesktopAuth& operator=(const DesktopAuth&) = delete;

  class ReadAccess {
   public:
    [[nodiscard]] const AuthState& state() const { return *state_; }

   private:
    friend class DesktopAuth;
    ReadAccess(rt::RwLock::ReadGuard guard, const AuthState& state) : guard_(std::move(guard)), state_(&state) {}
    rt::RwLock::ReadGuard guard_;
    const AuthState* state_;
  };

  class WriteAccess {
   public:
    [[nodiscard]] AuthState& state() const { return *state_; }

   private:
    friend class DesktopAuth;
    WriteAccess(rt::RwLock::WriteGuard guard, AuthState& state) : guard_(std::move(guard)), state_(&state) {}
    rt::RwLock::WriteGuard guard_;
    AuthState* state_;
  };

  // The two sides of `auth_state`; the lock is held while the access lives.
  [[nodiscard]] boost::asio::awaitable<ReadAccess> read_auth_state() const;
  [[nodiscard]] boost::asio::awaitable<WriteAccess> write_auth_state();

  [[nodiscard]] const std::shared_ptr<state::ClientCoreState>& client_core_state() const { return parts_.state; }
  [[nodiscard]] state::ClientCoreState& core_state() const { return *parts_.state; }
  [[nodiscard]] const std::optional<std::filesystem::path>& config_path() const { return parts_.config_path; }
  [[nodiscard]] const platform::RefreshTokenStore& refresh_token_store() const { return *parts_.refresh_token_store; }
  [[nodiscard]] const tls::HttpClient& http_client() const { return *parts_.http_client; }
  [[nodiscard]] const state::ApiSessionRef& local_api_session() const { return parts_.local_api_session; }
  [[nodiscard]] std::chrono::milliseconds issuer_timeout() const { return parts_.issuer_timeout; }

  // Read by the local API's status stream, the tray and the feature flags.
  [[nodiscard]] const rt::WatchSender<DesktopIdentity>& status_watch() const { return status_watch_; }
  // Read by desktop messaging.
  [[nodiscard]] const rt::WatchSender<DesktopIdentity>& messaging_watch() const { return messaging_watch_; }
  // Desktop messaging's lock over its registration changes, the sign-out's removal included.
  [[nodiscard]] const std::shared_ptr<rt::Mutex>& operation_lock() const { return operation_lock_; }
  // Taken first by the local API's configure, install and clear and by the
  // background task's resynchronisation, so that they never overlap.
  [[nodiscard]] rt::Mutex& session_lock() const { return session_lock_; }
  // Taken second by those and by every token refresh.
  [[nodiscard]] rt::Mutex& refresh_lock() const { return refresh_lock_; }
  // When the issuer may be asked next; only under `refresh_lock`.
  [[nodiscard]] RefreshPacing& refresh_pacing() const { return refresh_pacing_; }
  // Grows by one at the start of every sign-out deactivation; desktop messaging
  // abandons work for the outgoing user when it moved.
  [[nodiscard]] std::atomic<std::uint64_t>& identity_generation() const { return identity_generation_; }

  // What desktop messaging handed over when it started.
  struct DeactivationTarget {
    std::optional<desktop_messaging::DeactivationStore> store;
    std::shared_ptr<desktop_messaging::MessagingDeactivation> messaging;
  };
  [[nodiscard]] DeactivationTarget deactivation_target() const;
  // False until desktop messaging started: the sign-out then deactivates nothing.
  [[nodiscard]] bool deactivation_enabled() const { return deactivation_enabled_.load(std::memory_order_acquire); }
  // Keeps the earlier store when `store` is none; enables deactivation in every case.
  void set_deactivation_target(std::optional<desktop_messaging::DeactivationStore> store,
                               std::shared_ptr<desktop_messaging::MessagingDeactivation> messaging);

 private:
  DesktopAuthParts parts_;
  rt::WatchSender<DesktopIdentity> status_watch_;
  rt::WatchSender<DesktopIdentity> messaging_watch_;
  std::shared_ptr<rt::Mutex> operation_lock_ = std::make_shared<rt::Mutex>();
  mutable rt::Mutex session_lock_;
  mutable rt::Mutex refresh_lock_;
  mutable RefreshPacing refresh_pacing_;
  mutable rt::RwLock auth_lock_;
  AuthState auth_state_;
  mutable std::atomic<std::uint64_t> identity_generation_{0};
  mutable std::mutex deactivation_mutex_;
  DeactivationTarget deactivation_target_;
  std::atomic<bool> deactivation_enabled_{false};
};

// Builds the handle at start-up; never fails (every failure is logged and
// leaves its piece absent). The data directory, the configuration file and
// the credential store follow `env`. Temporary files that writes cut short by
// a kill left beside the configuration file and the credential are removed; a
// configuration file that can't be read as one (a link, FIFO, folder or one
// past 1 MiB), does not decode (emptied, cut short, overwritten) or names URLs
// a new configuration could not have is kept aside as
// "desktop-auth.json.unreadable-<UTC time>". The stored refresh token signs the
// user in only beside the configuration it was issued under: one bound to
// another issuer or client, beside a file kept aside, or an earlier build's
// beside no file, is deleted (INFO "desktop refresh token discarded"); one
// bound to its issuer and client beside no file (another data folder's
// sign-in), and any beside a file that could not be read, is kept, signed
// out. `app_id`: the --notification-app-id option; blank or absent gives
// "lumisk.desktop". `capture_local_session`:
// start-up installed a local-mode session, which is kept. Closes the capture
// gate unless a refresh token is stored or a local-mode session exists.
[[nodiscard]] std::shared_ptr<DesktopAuth> load_desktop_auth(
    std::shared_ptr<state::ClientCoreState> state, std::optional<std::string_view> app_id, bool capture_local_session,
    const platform::EnvLookup& env = platform::process_environment());

// A receiver of the status channel that has seen its current value.
[[nodiscard]] rt::WatchReceiver<DesktopIdentity> subscribe_desktop_auth_status(const DesktopAuth& auth);

// The caller holds `auth_state` (written after a change, read when the
// unchanged state is applied again) and passes what it holds.
DesktopIdentity apply_desktop_session(DesktopAuth& auth, const AuthState& state);

// The identity of the stored state, read under the read lock, which is
// released before this returns. Never fails.
[[nodiscard]] boost::asio::awaitable<DesktopIdentity> desktop_identity_snapshot(const DesktopAuth& auth);

// A copy of the stored session when it expires strictly after `min_valid_until`.
[[nodiscard]] boost::asio::awaitable<std::optional<StoredSession>> current_access_token(const DesktopAuth& auth,
                                                                                        std::uint64_t min_valid_until);

// Replaces "desktop-auth.json" atomically; anything but a regular file in its
// place is kept aside first. Errors: "desktop auth config directory is
// unavailable", "desktop auth config path has no parent", "create desktop auth
// config dir: {}", "replace desktop auth config: {}", "write desktop auth
// config: {}", "commit desktop auth config: {}".
[[nodiscard]] std::expected<void, std::string> save_desktop_auth_config(
    const std::optional<std::filesystem::path>& config_path, const PersistedAuthConfig& config);

// Removes "desktop-auth.json"; a missing one is no failure, anything but a
// regular file is kept aside instead. Error: "delete desktop auth config: {}".
[[nodiscard]] std::expected<void, std::string> delete_desktop_auth_config(
    const std::optional<std::filesystem::path>& config_path);

// The stored refresh token, none when none is stored. What the store found in its
// place and kept aside (WARN "desktop refresh token load failed" with `error`,
// logged here) counts as none. Errors: the store's.
[[nodiscard]] std::expected<std::optional<platform::StoredRefreshToken>, std::string> load_stored_refresh_token(
    const platform::RefreshTokenStore& store);

// The new refresh token, bound to `config`, into the credential store, then the
// configuration into the file (damage in the credential's place is kept aside and
// the save goes on); when the file fails, the previous token is put
// back with its binding (or the new one deleted when there was none), and a
// failed roll-back is appended: "<file error>; restore previous refresh token:
// <store error>". A kill between the two writes leaves a token bound to another
// configuration than the file's, which the next start discards.
[[nodiscard]] std::expected<void, std::string> persist_installed_session(DesktopAuth& auth,
                                                                         const PersistedAuthConfig& config,
                                                                         std::string_view refresh_token);

// The comment a stored refresh token carries: the issuer and client it was issued
// for, as "issuer-client-sha256:" and the digest of the two (not secret; the token
// is never in it). Without a configuration, kUnknownIssuerBinding, which no
// configuration's binding equals.
[[nodiscard]] std::string refresh_token_binding(const std::optional<PersistedAuthConfig>& config);
inline constexpr std::string_view kUnknownIssuerBinding = "issuer-client-unknown";

// The stored token may not be sent under `config`: it is bound to another issuer
// or client. A token without a binding (an earlier build stored it) belongs to
// the configuration beside it, so the caller passes the configuration in force.
[[nodiscard]] bool refresh_token_bound_elsewhere(const platform::StoredRefreshToken& stored,
                                                 const PersistedAuthConfig& config);

// INFO "desktop refresh token discarded" with `reason`, and the deletion's `error` when it failed.
void log_refresh_token_discarded(std::string_view reason, std::optional<std::string_view> error = std::nullopt);
inline constexpr std::string_view kBoundToAnotherIssuer = "bound to another issuer or client";

// The client instance id as 16 upper-case hexadecimal digits.
[[nodiscard]] std::string device_id(std::uint64_t client_instance_id);

}  // namespace tolv::desktop_auth
