#pragma once
// For the data-plane test and benchmark: a plain UDP socket on 127.0.0.1
// playing a game client, a game server or an overlay node, and the loop's
// neighbours that those runs do not exercise.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <span>
#include <string>

#include "interceptor/interceptor.hpp"
#include "runtime/data_plane/data_plane.hpp"
#include "state/client_core_state.hpp"
#include "platform/udp_socket.hpp"
#include "transport/chaos_emulation.hpp"

namespace tolv::runtime::test {

class LoopbackPeer {
 public:
  LoopbackPeer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage any;
    // Port 0 lets the kernel pick a free port, which address() reads back.
    const auto len = platform::to_sockaddr(util::SocketAddress::v4(0x7F000001u, 0), any);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&any), len);
  }
  ~LoopbackPeer() { ::close(fd_); }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  util::SocketAddress address() const {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len);
    // getsockname reports the address and port chosen at bind.
    return *platform::from_sockaddr(s, len);
  }
  bool send(const util::SocketAddress& to, std::span<const std::uint8_t> data) const {
    std::size_t sent = 0;
    // send_udp signals failure with a true result, so success is its false value; the sent byte
    // count is discarded.
    return !platform::send_udp(fd_, data, to, sent);
  }
  // The next datagram's length; 0 when none came within the fault-net wait.
  std::size_t receive(std::span<std::uint8_t> buf, util::SocketAddress* from = nullptr) const {
    pollfd p{fd_, POLLIN, 0};
    // A timeout or a poll error both read as 0, the same as an empty receive.
    if (::poll(&p, 1, 10000) != 1) return 0;
    platform::UdpReceived got;
    // A failed receive also yields 0, so callers cannot tell it from a timeout.
    if (platform::receive_udp(fd_, buf, got)) return 0;
    if (from != nullptr) *from = got.source;
    return got.length;
  }

 private:
  int fd_;
};

class NoCaptureHooks : public interceptor::CaptureHooks {
 public:
  void mark_capture_stopping() override {}
  // An empty optional reports no driver error, so proxy runs are never stopped by this check.
  std::optional<interceptor::IoError> netfilter_driver_unavailable(state::PacketRelayMode) override { return {}; }
  void update_target_process_capture(state::TargetProcessCapture, const interceptor::IoError&) override {}
  void close_traffic_sessions_on_capture_off() override {}
};

class NoProbeReplies : public transport::OverlayProbeReplyHandler {
 public:
  // Claims every probe reply as handled, unlike a handler that returns false and lets the packet
  // go on.
  bool handle_overlay_probe_reply(std::span<const std::uint8_t>, const util::SocketAddress&) override { return true; }
};

// What a proxy-mode run on loopback is made of; all it points to outlives the run.
struct LoopbackRun {
  std::shared_ptr<state::ClientCoreState> state;
  rt::CancellationToken token;
  util::SocketAddress proxy;
  util::SocketAddress server;
  // Like the other raw pointers here, this is non-owning; the caller keeps the object alive for
  // the whole run.
  interceptor::Interceptor* interceptor = nullptr;
  RuntimeContext* context = nullptr;
  overlay_socket::SharedOverlaySocket overlay;
  DataPlaneServices* services = nullptr;
  std::uint64_t* capture_changes = nullptr;
  NoCaptureHooks* hooks = nullptr;
  NoProbeReplies* probes = nullptr;
};

inline DataPlaneInputs loopback_inputs(const LoopbackRun& run) {
  // The three watches are taken at construction: the target capture, the forwarding-policy
  // generation and the wire-statistics switch.
  DataPlaneInputs in(run.state->capture().subscribe_target_capture(),
                     run.state->routes().subscribe_forwarding_policy_generation(),
                     run.state->control().subscribe_gns_wire_stats_feature());
  in.state = run.state;
  in.token = run.token;
  // Proxy mode: the interceptor listens on run.proxy and forwards to run.server.
  in.settings.interceptor.relay_mode = state::PacketRelayMode::Proxy;
  in.settings.interceptor.listen_addr = run.proxy;
  in.settings.interceptor.dest_addr = run.server;
  in.interceptor = run.interceptor;
  in.context = run.context;
  in.overlay_socket = run.overlay;
  in.probes = run.probes;
  in.capture_hooks = run.hooks;
  in.services = run.services;
  in.capture_changes = run.capture_changes;
  return in;
}

}  // namespace tolv::runtime::test
