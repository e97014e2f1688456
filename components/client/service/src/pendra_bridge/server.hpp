#pragma once
// The bridge's HTTP/1.1 server: the listener, one task per connection, and the bind
// retried every 5 seconds until shutdown.
//
//   auto listener = co_await bind_bridge_listener("127.0.0.1:0");
//   co_await serve_bridge_listener(std::move(*listener), router, token);  // until cancelled

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "pendra_bridge/bridge_state.hpp"
#include "rt/cancellation.hpp"

namespace tolv::pendra_bridge {

inline constexpr std::string_view kLoopbackBridgeAddress = "127.0.0.1:28341";
inline constexpr std::string_view kAllInterfacesBridgeAddress = "0.0.0.0:28341";
inline constexpr std::chrono::seconds kBindRetry{5};
// Connections accepted but not yet admitted; beyond them a new one is closed at once.
inline constexpr std::size_t kMaxUnadmittedConnections = 32;

// The one route, GET "/pendra-match", with the state its handler needs.
struct PendraRouter {
  std::shared_ptr<const PendraBridgeState> state;
};

class BridgeListener {
 public:
  struct Impl;
  explicit BridgeListener(std::unique_ptr<Impl> impl);
  BridgeListener(BridgeListener&&) noexcept;
  BridgeListener& operator=(BridgeListener&&) noexcept;
  ~BridgeListener();

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// "<address>:<port>" of a literal IP address, needing no name service; every address it
// resolves to is tried in turn. Errors: the last attempt's, or "could not resolve to
// any address".
[[nodiscard]] boost::asio::awaitable<std::expected<BridgeListener, std::string>> bind_bridge_listener(
    std::string address);

// Accepts until `shutdown`; then stops accepting, lets answers being written finish, and
// returns. A connection not admitted within the handshake time is closed, and at most 32
// wait for admission. Out of descriptors or memory, accepting pauses (100 ms, doubling
// up to 1 s; WARN "pendra bridge accepting paused" once per episode) and the listener
// stays; the failure of one connection is skipped; any other accept failure ends serving
// with its text.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> serve_bridge_listener(
    BridgeListener listener, PendraRouter router, rt::CancellationToken shutdown);

// Binds (racing `shutdown`), serves, and binds again 5 s after a failure, until shutdown.
// Only the first failed bind is logged.
boost::asio::awaitable<void> serve_pendra_bridge(std::string address, PendraRouter router,
                                                 rt::CancellationToken shutdown,
                                                 std::shared_ptr<const rt::Clock> clock = nullptr);

}  // namespace tolv::pendra_bridge
