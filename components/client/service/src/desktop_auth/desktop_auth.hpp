#pragma once

// `DesktopAuth`: the service's one handle on the desktop user's sign-in. The
// session itself lives only in memory, in `AuthState` behind the `auth_state`
// read-write lock; every reader takes the read side and lets go before it
// waits on anything else.
//
//   auto auth = std::make_shared<desktop_auth::DesktopAuth>(state);
//   DesktopIdentity who = co_await desktop_identity_snapshot(*auth);
//   {
//     auto w = co_await auth->write_auth_state();
//     w.state().session = StoredSession{...};
//   }

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rt/rwlock.hpp"

namespace tolv::state {
class ClientCoreState;
}

namespace tolv::desktop_auth {

// The installed session without its refresh token. `access_token` is a
// credential: never logged.
struct StoredSession {
  std::string access_token;
  std::string user_id;  // the token's subject
  std::string session_id;
  std::uint64_t expires_at = 0;  // Unix seconds
  bool admin_enabled = false;
  bool developer_menu_enabled = false;
};

struct AuthState {
  std::optional<StoredSession> session;
  // Meaningful only while `session` is present.
  std::optional<std::string> install_id;
  // A refresh token is stored for the current sign-in.
  bool signed_in = false;
};

// What the rest of the service sees of the sign-in.
struct DesktopIdentity {
  std::string user_id;
  std::string install_id;
  bool signed_in = false;
  bool admin_enabled = false;
  bool developer_menu_enabled = false;

  friend bool operator==(const DesktopIdentity&, const DesktopIdentity&) = default;
};

// With a session: its user, install id (empty when none), signed in and its
// flags. Without: empty texts, `signed_in` as stored, flags false, so a stored
// refresh token before the first refresh reads signed in with no user.
[[nodiscard]] DesktopIdentity desktop_auth_status_view(const AuthState& state);

class DesktopAuth {
 public:
  // The state starts signed out; the sign-in operations install sessions.
  explicit DesktopAuth(std::shared_ptr<state::ClientCoreState> state, AuthState initial = {});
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

  [[nodiscard]] const std::shared_ptr<state::ClientCoreState>& client_core_state() const { return state_; }

 private:
  std::shared_ptr<state::ClientCoreState> state_;
  mutable rt::RwLock auth_lock_;
  AuthState auth_state_;
};

// The identity of the stored state, read under the read lock, which is released
// before this returns. Never fails.
[[nodiscard]] boost::asio::awaitable<DesktopIdentity> desktop_identity_snapshot(const DesktopAuth& auth);

}  // namespace tolv::desktop_auth
