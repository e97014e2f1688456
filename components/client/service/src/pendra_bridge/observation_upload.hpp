#pragma once
// Observations to the control plane: the uploader posts each observation of the channel,
// one at a time, retrying with back-off until it is accepted, refused or expired; the
// forwarder, on every change of the desktop user, forgets the match record and hands the
// platform user seen in the last five minutes to the uploader for the new user.

#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "desktop_auth/desktop_auth.hpp"
#include "pendra_bridge/bridge_state.hpp"
#include "rt/watch.hpp"

namespace tolv::tls {
class HttpClient;
}

namespace tolv::pendra_bridge {

inline constexpr std::string_view kObservationPath = "/v1/me/pendra-observations";
inline constexpr std::chrono::seconds kObservationRequestTimeout{5};
inline constexpr std::chrono::seconds kFirstRetryDelay{1};
inline constexpr std::chrono::seconds kMaxRetryDelay{30};

// Until shutdown or until the channel is closed and drained. `http` and `clock` are for
// tests; null: a client of its own with the 5 s limit, and the system clocks.
boost::asio::awaitable<void> post_pendra_observation(std::shared_ptr<const BridgeSignIn> sign_in,
                                                     rt::mpsc::Receiver<PendraObservation> observations,
                                                     rt::CancellationToken shutdown,
                                                     std::shared_ptr<const tls::HttpClient> http = nullptr,
                                                     std::shared_ptr<const rt::Clock> clock = nullptr);

// Until shutdown, the end of the status watch or the closing of the channel.
boost::asio::awaitable<void> run_observation_forwarder(rt::WatchReceiver<desktop_auth::DesktopIdentity> status,
                                                       std::shared_ptr<MatchRecord> match_record,
                                                       std::shared_ptr<PendingUserSlot> pending_user,
                                                       rt::mpsc::Sender<PendraObservation> observations,
                                                       rt::CancellationToken shutdown,
                                                       std::shared_ptr<const rt::Clock> clock = nullptr);

}  // namespace tolv::pendra_bridge
