#pragma once
// What every request of the bridge's router and every admitted connection share, and
// what the bridge asks of the desktop sign-in.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "desktop_auth/token_refresh.hpp"
#include "pendra_bridge/match_record.hpp"
#include "rt/cancellation.hpp"
#include "rt/clock.hpp"
#include "rt/mpsc.hpp"
#include "rt/semaphore.hpp"

namespace tolv::desktop_auth {
class DesktopAuth;
}
namespace tolv::state {
class ClientCoreState;
}

namespace tolv::pendra_bridge {

inline constexpr std::string_view kLogTarget = "tolv_service::pendra_bridge";
inline constexpr std::size_t kObservationCapacity = 64;
inline constexpr std::size_t kConnectionPermits = 8;

// How long a peer may take, and keep quiet, before the bridge closes its connection.
struct BridgeTimeouts {
  // From the accept until the WebSocket is admitted and switched.
  std::chrono::milliseconds handshake{10'000};
  // An admitted peer that sends nothing, pongs included, for this long is closed; it is
  // pinged halfway through.
  std::chrono::milliseconds silence{60'000};
};

// The desktop sign-in as the bridge uses it; tests play it.
class BridgeSignIn {
 public:
  virtual ~BridgeSignIn() = default;
  // The installed session's user id, none without a session; read under the sign-in's
  // read lock, which is released before this returns.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::string>> session_user_id() const = 0;
  // A session is installed or the signed-in flag kept beside it is set.
  [[nodiscard]] virtual boost::asio::awaitable<bool> signed_in() const = 0;
  // A token without minimum validity; `rejected` names one a server has just refused.
  [[nodiscard]] virtual boost::asio::awaitable<desktop_auth::AccessTokenOutcome> fresh_access_token(
      std::optional<std::string> rejected, bool force_refresh) const = 0;
};

[[nodiscard]] std::shared_ptr<const BridgeSignIn> desktop_sign_in(std::shared_ptr<desktop_auth::DesktopAuth> auth);

// The platform's web domain and its staging domain, the only origins admitted.
struct PendraDomains {
  std::string web;
  std::string staging;
};

struct PendraBridgeState {
  std::shared_ptr<state::ClientCoreState> state;
  std::shared_ptr<const BridgeSignIn> sign_in;
  std::shared_ptr<MatchRecord> match_record;
  std::shared_ptr<PendingUserSlot> pending_user;
  rt::mpsc::Sender<PendraObservation> observations;
  rt::Semaphore connections{kConnectionPermits};
  rt::CancellationToken shutdown;
  std::shared_ptr<const rt::Clock> clock;  // both clocks of the connection loop
  PendraDomains domains;
  BridgeTimeouts timeouts;
};

}  // namespace tolv::pendra_bridge
