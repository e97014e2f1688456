#pragma once

// The control-plane API session: the current session (a cell read without a
// lock), whether the desktop app revoked it, the change and refresh-request
// watches, the refresh lock with the rejected token (rejected-token lock) and
// the validity the refresh must reach, and the desktop user the session
// belongs to (desktop-user lock). A change of desktop user reaches the
// traffic-session store's packet analysis; route analytics and session
// reports follow the desktop sign-in instead (set_desktop_user_id). The waits
// for a session are in api_session_waits.hpp.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "state/api_session/api_session.hpp"
#include "state/swap_cell.hpp"
#include "state/sync.hpp"
#include "state/clock_fwd.hpp"

namespace tolv::rt {
class Mutex;
}  // namespace tolv::rt

namespace tolv::state {

class TrafficSessionStore;

class ApiSessionStore {
 public:
  ApiSessionStore(std::shared_ptr<const StateClock> clock, TrafficSessionStore& sessions);
  ~ApiSessionStore();
  ApiSessionStore(const ApiSessionStore&) = delete;
  ApiSessionStore& operator=(const ApiSessionStore&) = delete;

  SwapCell<std::shared_ptr<const ApiSession>>& api_session() { return api_session_; }
  std::shared_ptr<const ApiSession> current_api_session() const { return *api_session_.load(); }

  void set_api_session(std::string base_url, std::string access_token, bool has_expiry, std::uint64_t expiry);
  void set_basic_api_session(std::string base_url, std::string credential);
  void set_local_api_session(std::string base_url, std::string token);
  // The desktop sign-in's store.
  void install_desktop_api_session(ApiSessionRef session);
  // Desktop sign-out: clears the session and ends every wait at once.
  void revoke_api_session();
  // The app withdrew its session: none until the next store, the desktop user cleared,
  // the change listeners woken. Unlike a sign-out, waits for a session go on.
  void clear_api_session();
  // Every store of a session clears the revoked flag, so it is set only while the cell
  // is empty: a session restored after a sign-out is used.
  bool api_session_revoked() const { return api_session_revoked_.load(std::memory_order_acquire); }

  // A listener registered now sees every later session store.
  WatchReceiver<std::uint64_t> subscribe_api_session_changes() const;

  // ---- session identity ---------------------------------------------------
  // Whose session this is: base URL, credential kind and user (the access
  // token's subject, or the Basic credential; a token without a subject
  // counts as its own user). A refreshed token of the same user keeps the
  // identity. None without a session.
  std::optional<std::uint64_t> current_session_identity() const;
  // Moves only when the identity does; 0 while there is no session. Every
  // session store, clear and revoke publishes under the route-state mutex,
  // so a step holding that mutex sees one identity throughout.
  WatchReceiver<std::uint64_t> session_identity_watch() const;
  // A new first-mile generation: session listeners (route requests waiting for
  // first-mile figures) wake; nothing moves while nobody listens.
  void signal_first_mile_change();

  // ---- refresh requests -----------------------------------------------------
  // What the last refresh request asked for.
  std::optional<std::string> rejected_api_token() const;
  std::uint64_t required_token_expiry() const {
    return api_session_refresh_min_valid_until_.load(std::memory_order_acquire);
  }
  CounterWatch& api_session_refresh_requests();
  // Asks the session's owner for a session valid until `min_valid_until`
  // (Unix seconds) whose token is not `rejected_token`; the waits call it
  // holding the refresh lock.
  void request_api_session_refresh(std::optional<std::string> rejected_token, std::uint64_t min_valid_until);
  // Held by a wait from its first look at the session to its refresh request.
  rt::Mutex& api_session_refresh_lock();
  const std::shared_ptr<const StateClock>& clock() const { return clock_; }

  // ---- desktop user -----------------------------------------------------------
  // Follows the desktop user of a new session; answers whether it changed.
  bool set_desktop_user(const ApiSessionRef& session);
  std::optional<DesktopUserIdentity> desktop_user() const;

 private:
  struct Channels;

  void signal_session_change();
  void publish_session_identity(const ApiSessionRef& session);
  void store_api_session(ApiSessionRef session, bool revoked);

  std::shared_ptr<const StateClock> clock_;
  TrafficSessionStore& sessions_;
  SwapCell<std::shared_ptr<const ApiSession>> api_session_{std::shared_ptr<const ApiSession>()};
  std::unique_ptr<Channels> channels_;
  PoisonRwLock<std::optional<std::string>> api_session_rejected_token_;
  mutable PoisonMutex<std::optional<DesktopUserIdentity>> desktop_user_;
  std::atomic<std::uint64_t> api_session_refresh_min_valid_until_{0};
  std::atomic<bool> api_session_revoked_{false};
};

}  // namespace tolv::state
