#pragma once
// The bridge's long-running task: the WebSocket server for the platform's web page, the
// observation uploader and the user-change forwarder, run side by side until shutdown.
//
//   auto record = std::make_shared<pendra_bridge::MatchRecord>();
//   auto task = pendra_bridge::spawn_pendra_bridge(ex, state, auth, record, token.clone(), config.local);

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "desktop_auth/desktop_auth.hpp"
#include "pendra_bridge/bridge_state.hpp"
#include "rt/spawn.hpp"

namespace tolv::tls {
class HttpClient;
}

namespace tolv::pendra_bridge {

struct PendraBridgeInputs {
  std::shared_ptr<state::ClientCoreState> state;
  std::shared_ptr<const BridgeSignIn> sign_in;
  rt::WatchReceiver<desktop_auth::DesktopIdentity> auth_status;
  std::shared_ptr<MatchRecord> match_record;
  rt::CancellationToken shutdown;
  // "127.0.0.1:28341", or with --local "0.0.0.0:28341".
  std::string address;
  PendraDomains domains;
  std::shared_ptr<const rt::Clock> clock;        // null: the system clocks
  std::shared_ptr<const tls::HttpClient> http;  // null: the uploader's own
};

// The listen address for the `local` flag.
[[nodiscard]] std::string pendra_bridge_address(bool local);

// Runs until shutdown and until the server, the uploader and the forwarder have returned.
boost::asio::awaitable<void> run_pendra_bridge(PendraBridgeInputs inputs);

// Starts the bridge as the task "pendra bridge" (the caller runs on `ex`'s run-time).
[[nodiscard]] rt::JoinHandle<void> spawn_pendra_bridge(const boost::asio::any_io_executor& ex,
                                                       std::shared_ptr<state::ClientCoreState> state,
                                                       std::shared_ptr<desktop_auth::DesktopAuth> auth,
                                                       std::shared_ptr<MatchRecord> match_record,
                                                       rt::CancellationToken shutdown, bool local);

}  // namespace tolv::pendra_bridge
