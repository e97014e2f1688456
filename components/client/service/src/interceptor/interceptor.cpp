/*
 * Runs the data-plane operations on whichever back-end the Interceptor variant holds (no-op,
 * proxy, packet filter or mock), and applies capture on/off changes. open_interceptor first calls
 * apply_capture_step, which drops, keeps, re-enables or opens a back-end. Only when that step
 * succeeds does it update the control state and move the lifecycle. receive_next_packet,
 * interceptor_inject, interceptor_direct_send and the capture helpers each switch on kind(). A
 * no-op back-end never yields a packet and never injects.
 */
#include "interceptor/interceptor.hpp"

#include <array>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "interceptor/asio_support.hpp"
#include "interceptor/log_target.hpp"
#include "logging/log.hpp"
#include "overlay_socket/overlay_socket.hpp"
#include "state/client_core_state.hpp"

namespace tolv::interceptor {

namespace asio = boost::asio;

namespace {

// Target for the open/apply log lines; the proxy "listening" lines use kProxyTarget instead.
constexpr std::string_view kRuntimeTarget = "tolv_service::runtime";

// A direct send through a packet-filter back-end fails with this when handler() is null, which the
// tests show happens once capture was disabled on it.
IoError not_attached() { return IoError(IoErrorKind::NotConnected, "nf session not attached"); }

// Opens, keeps, replaces or drops the back-end for the capture value. On failure the
// interceptor is left as it was.
asio::awaitable<std::expected<void, IoError>> apply_capture_step(const InterceptorSettings& settings,
                                                                 Interceptor& interceptor, CaptureHooks& hooks,
                                                                 bool capture_enabled) {
  // Disabling: the driver is switched off first, and a failure returns before the reset, so the
  // back-end stays in place. Assigning a default Interceptor destroys the old back-end; for a
  // proxy this closes its socket and frees the port.
  if (!capture_enabled) {
    if (auto* nf = interceptor.netfilter()) {
      if (auto off = nf->set_enabled(false); !off) co_return std::unexpected(std::move(off.error()));
    }
    interceptor = Interceptor();
    co_return std::expected<void, IoError>{};
  }

  // Enabling with a back-end already in place: proxy and mock are kept as they are, even if the
  // settings changed. A packet filter whose capture is still on is re-enabled in place, so the
  // same object and the same single driver rule remain. A packet filter with capture off, like a
  // no-op, falls through and a new back-end is opened.
  switch (interceptor.kind()) {
    case Interceptor::Kind::Proxy:
    case Interceptor::Kind::Mock:
      co_return std::expected<void, IoError>{};
    case Interceptor::Kind::NetFilter:
      if (interceptor.netfilter()->capture_enabled()) co_return interceptor.netfilter()->set_enabled(true);
      break;
    case Interceptor::Kind::Noop:
      break;
  }

  // The relay mode decides what opens, not the back-end in place.
  if (settings.relay_mode == state::PacketRelayMode::Nf) {
    // The hook's error is returned unchanged, so its kind (e.g. DriverNotInstalled) reaches
    // update_target_process_capture.
    if (auto unavailable = hooks.netfilter_driver_unavailable(settings.relay_mode)) {
      co_return std::unexpected(std::move(*unavailable));
    }
    TOLV_INFO(kRuntimeTarget, "nf interceptor opening", {{"target_exe", settings.target_exe}});
    auto nf = new_netfilter_interceptor(settings.target_exe, true);
    if (!nf) co_return std::unexpected(std::move(nf.error()));
    // The old back-end is replaced only after the new one opened, so a failed open leaves it in
    // place.
    interceptor = Interceptor(std::move(*nf));
    co_return std::expected<void, IoError>{};
  }

  // Any relay mode other than Nf opens a proxy.
  const std::string listen = settings.listen_addr.to_string();
  const std::string dest = settings.dest_addr.to_string();
  TOLV_INFO(kRuntimeTarget, "proxy interceptor opening", {{"listen_addr", listen}, {"dest_addr", dest}});
  const std::array<util::SocketAddress, 1> addresses{settings.listen_addr};
  // Only one address is tried; an empty list would fail with InvalidInput.
  auto socket = bind_udp_socket(co_await asio::this_coro::executor, addresses);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  // Room for a burst while the packet thread is busy elsewhere; the system
  // default holds only a few hundred datagrams. A refusal keeps the default.
  boost::system::error_code sized;
  // The error_code overload keeps a refused size from throwing; `sized` is not checked.
  socket->set_option(asio::socket_base::receive_buffer_size(overlay_socket::kOverlaySocketBufferBytes), sized);
  // A non-loopback listen address only produces a warning; the socket is still used.
  if (!settings.listen_addr.is_loopback_including_v4_mapped()) {
    TOLV_WARN(kProxyTarget, "proxy interceptor listening on non-loopback address; only loopback senders are relayed",
              {{"listen_addr", listen}});
  }
  TOLV_INFO(kProxyTarget, "proxy interceptor listening", {{"listen_addr", listen}, {"proxy_dest", dest}});
  // A freshly built proxy has no tracked sender yet.
  interceptor = Interceptor(ProxyInterceptor(std::move(*socket), settings.dest_addr));
  co_return std::expected<void, IoError>{};
}

}  // namespace

asio::awaitable<std::expected<CapturedPacket, IoError>> receive_next_packet(Interceptor& interceptor) {
  switch (interceptor.kind()) {
    case Interceptor::Kind::NetFilter: {
      auto packet = co_await interceptor.netfilter()->packet_receiver().async_recv();
      // An empty result from the channel means it has no senders left, reported as BrokenPipe.
      if (!packet) co_return std::unexpected(IoError(IoErrorKind::BrokenPipe, "NetFilter packet channel closed"));
      co_return std::move(*packet);
    }
    case Interceptor::Kind::Proxy:
      co_return co_await interceptor.proxy()->receive();
    case Interceptor::Kind::Mock:
      co_return co_await interceptor.mock()->receive();
    case Interceptor::Kind::Noop:
      break;
  }
  // Pending until cancelled.
  asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
  auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::unexpected(detail::io_error(ec));
}

asio::awaitable<std::expected<bool, IoError>> interceptor_inject(Interceptor& interceptor,
                                                                 const util::SocketAddress& game_server,
                                                                 const util::SocketAddress& local_game,
                                                                 std::span<const std::uint8_t> payload) {
  switch (interceptor.kind()) {
    case Interceptor::Kind::NetFilter: {
      // Only the packet-filter path uses game_server; proxy and mock get only local_game and the
      // payload.
      auto injected = interceptor.netfilter()->nf_inject(payload, game_server, local_game);
      if (!injected) co_return std::unexpected(std::move(injected.error()));
      co_return true;
    }
    case Interceptor::Kind::Proxy:
      co_return co_await interceptor.proxy()->inject(local_game, payload);
    case Interceptor::Kind::Mock:
      co_return co_await interceptor.mock()->inject(local_game, payload);
    case Interceptor::Kind::Noop:
      break;
  }
  // No-op: nothing is sent, reported as success with false.
  co_return false;
}

asio::awaitable<std::expected<void, IoError>> interceptor_direct_send(Interceptor& interceptor,
                                                                      asio::ip::udp::socket& socket,
                                                                      const CapturedPacket& packet) {
  // A packet-filter back-end sends through the driver and ignores `socket`. Every other kind,
  // no-op included, sends from the caller's socket to packet.remote().
  if (auto* nf = interceptor.netfilter()) {
    if (!nf->handler()) co_return std::unexpected(not_attached());
    co_return nf->nf_direct_send(packet);
  }
  co_return co_await detail::send_datagram(socket, packet.data(), packet.remote());
}

std::expected<void, IoError> set_capture_enabled(Interceptor& interceptor, bool enabled) {
  // Only the packet filter really toggles. No-op refuses enabling but accepts disabling, and proxy
  // and mock accept both without doing anything.
  switch (interceptor.kind()) {
    case Interceptor::Kind::NetFilter:
      return interceptor.netfilter()->set_enabled(enabled);
    case Interceptor::Kind::Noop:
      if (enabled) return std::unexpected(IoError(IoErrorKind::NotConnected, "noop interceptor cannot enable capture"));
      return {};
    case Interceptor::Kind::Proxy:
    case Interceptor::Kind::Mock:
      return {};
  }
  return {};
}

std::expected<void, IoError> disable_capture(Interceptor& interceptor) {
  // Unlike set_capture_enabled(false), this never fails for a no-op back-end.
  if (auto* nf = interceptor.netfilter()) return nf->set_enabled(false);
  return {};
}

std::expected<void, IoError> refresh_peer_metadata(Interceptor& interceptor, const CapturedPacket& packet) {
  // Proxy, mock and no-op carry no driver metadata, so they succeed without work.
  if (auto* nf = interceptor.netfilter()) return nf->refresh_udp_peer(packet);
  return {};
}

asio::awaitable<std::expected<void, state::ClientCoreError>> open_interceptor(state::ClientCoreState& state,
                                                                               const InterceptorSettings& settings,
                                                                               Interceptor& interceptor,
                                                                               CaptureHooks& hooks,
                                                                               state::TargetProcessCapture capture) {
  const bool capture_enabled = capture == state::TargetProcessCapture::Enabled;
  // Called before the back-end is touched, and also when closing then fails.
  if (!capture_enabled) hooks.mark_capture_stopping();

  auto step = co_await apply_capture_step(settings, interceptor, hooks, capture_enabled);
  // A failed step is recorded through the hook and still returns success. The control state and
  // lifecycle are left untouched, so the caller sees an error only from a refused transition
  // below.
  if (!step) {
    hooks.update_target_process_capture(capture, step.error());
    co_return std::expected<void, state::ClientCoreError>{};
  }

  // Only a successful step clears the old error message and records the applied value.
  state.control().clear_error_message();
  state.control().set_target_capture_applied(capture_enabled);
  if (!capture_enabled) {
    // Sessions are closed after the back-end is gone. The lifecycle moves only Intercepting→Ready
    // here and Ready→Intercepting below; any other lifecycle, such as Preparing, is kept.
    hooks.close_traffic_sessions_on_capture_off();
    if (state.control().lifecycle() == state::ClientLifecycle::Intercepting) {
      if (auto ready = state.control().set_ready(); !ready) co_return std::unexpected(ready.error());
    }
  } else if (state.control().lifecycle() == state::ClientLifecycle::Ready) {
    if (auto intercepting = state.control().set_intercepting(); !intercepting)
      co_return std::unexpected(intercepting.error());
  }
  // Logged on every successful apply, repeats of the same value included.
  TOLV_INFO(kRuntimeTarget, "target process capture update applied",
            {{"target_process_capture", state::target_process_capture_name(capture)}});
  co_return std::expected<void, state::ClientCoreError>{};
}

}  // namespace tolv::interceptor
