#pragma once
// The capture back-end of the data plane: the one object through which the
// data-plane task receives the game's outbound datagrams, sends a captured datagram
// straight to its server (direct send) and delivers a server's reply to the game
// (inject). Owned by the data-plane task; every operation runs on that task.
//
//   Interceptor ic;                                      // no-op
//   co_await open_interceptor(state, settings, ic, hooks, state::TargetProcessCapture::Enabled);
//   auto packet = co_await receive_next_packet(ic);
//   co_await interceptor_direct_send(ic, overlay_socket, *packet);

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "interceptor/captured_packet.hpp"
#include "interceptor/io_error.hpp"
#include "interceptor/mock.hpp"
#include "interceptor/netfilter.hpp"
#include "interceptor/noop.hpp"
#include "interceptor/proxy.hpp"
#include "state/capture/capture_state.hpp"
#include "state/control/lifecycle.hpp"
#include "util/socket_address.hpp"

namespace tolv::state {
class ClientCoreState;
}

namespace tolv::interceptor {

class Interceptor {
 public:
  enum class Kind : std::uint8_t { Noop, Proxy, NetFilter, Mock };

  Interceptor() = default;  // no-op
  explicit Interceptor(ProxyInterceptor proxy) : variant_(std::move(proxy)) {}
  explicit Interceptor(std::unique_ptr<NetFilterInterceptor> netfilter) : variant_(std::move(netfilter)) {}
  explicit Interceptor(MockInterceptor mock) : variant_(std::move(mock)) {}
  Interceptor(Interceptor&&) noexcept = default;
  Interceptor& operator=(Interceptor&&) noexcept = default;

  Kind kind() const { return static_cast<Kind>(variant_.index()); }
  ProxyInterceptor* proxy() { return std::get_if<ProxyInterceptor>(&variant_); }
  MockInterceptor* mock() { return std::get_if<MockInterceptor>(&variant_); }
  NetFilterInterceptor* netfilter() {
    auto* p = std::get_if<std::unique_ptr<NetFilterInterceptor>>(&variant_);
    return p != nullptr ? p->get() : nullptr;
  }

 private:
  // Alternative order = Kind.
  std::variant<NoopInterceptor, ProxyInterceptor, std::unique_ptr<NetFilterInterceptor>, MockInterceptor> variant_;
};

// The next captured datagram, or the receive error. Never completes for no-op
// (until cancelled); a packet-filter channel without senders is a broken pipe.
boost::asio::awaitable<std::expected<CapturedPacket, IoError>> receive_next_packet(Interceptor& interceptor);

// Delivers a game server's reply to the game. Success carries whether it was
// injected (no-op: false, nothing sent).
boost::asio::awaitable<std::expected<bool, IoError>> interceptor_inject(Interceptor& interceptor,
                                                                        const util::SocketAddress& game_server,
                                                                        const util::SocketAddress& local_game,
                                                                        std::span<const std::uint8_t> payload);

// Sends a captured datagram to its game server: through the driver for the
// packet-filter back-end, otherwise from the caller's socket.
boost::asio::awaitable<std::expected<void, IoError>> interceptor_direct_send(Interceptor& interceptor,
                                                                             boost::asio::ip::udp::socket& socket,
                                                                             const CapturedPacket& packet);

std::expected<void, IoError> set_capture_enabled(Interceptor& interceptor, bool enabled);
std::expected<void, IoError> disable_capture(Interceptor& interceptor);
// Re-stores the driver metadata of a forwarded packet-filter capture.
std::expected<void, IoError> refresh_peer_metadata(Interceptor& interceptor, const CapturedPacket& packet);

// What opening a back-end needs from the runtime settings.
struct InterceptorSettings {
  state::PacketRelayMode relay_mode = state::PacketRelayMode::Nf;
  util::SocketAddress listen_addr;  // proxy
  util::SocketAddress dest_addr;    // proxy
  std::string target_exe = "cs2.exe";
};

// Services of the runtime that applying a capture change calls. The runtime context
// (and, for mark_capture_stopping, the traffic-session registry) implements them.
class CaptureHooks {
 public:
  virtual ~CaptureHooks() = default;
  // Capture is about to be switched off.
  virtual void mark_capture_stopping() = 0;
  // Why the packet-filter driver cannot be used (not installed, not running, ...):
  // kind DriverNotInstalled when its service is missing, else Other, with the
  // reason as the text.
  virtual std::optional<IoError> netfilter_driver_unavailable(state::PacketRelayMode relay_mode) = 0;
  // Records that applying the capture value failed.
  virtual void update_target_process_capture(state::TargetProcessCapture capture, const IoError& error) = 0;
  // Capture is off: end the traffic sessions and clear the active route.
  virtual void close_traffic_sessions_on_capture_off() = 0;
};

// Applies the target-process capture value: opens, keeps, replaces or closes the
// back-end and moves the lifecycle between ready and intercepting. A failure to open
// or close is recorded through the hooks and leaves everything as it was; the only
// error returned is a refused lifecycle transition.
boost::asio::awaitable<std::expected<void, state::ClientCoreError>> open_interceptor(
    state::ClientCoreState& state, const InterceptorSettings& settings, Interceptor& interceptor, CaptureHooks& hooks,
    state::TargetProcessCapture capture);

}  // namespace tolv::interceptor
