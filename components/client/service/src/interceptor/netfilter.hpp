#pragma once
// The packet-filter interceptor: the capture back-end that takes the target game's
// outbound UDP datagrams from the filter driver (nf_ffi), hands them to the data
// plane over a bounded channel, hands every other datagram the rule delivers back to
// the driver unchanged, and later re-sends captured datagrams (direct send) or
// delivers replies to the game's socket (inject).
//
// Threads: the handler's udp_* operations run on the driver's one callback thread;
// refresh_udp_peer, nf_inject and direct sends run on data-plane threads at the same
// time; set_enabled and destruction need the interceptor to themselves. The callback
// path never throws, never allocates (unless a sampled log line is written) and
// never waits: a full packet channel drops the datagram and counts it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "interceptor/captured_packet.hpp"
#include "interceptor/io_error.hpp"
#include "interceptor/slot_table.hpp"
#include "interceptor/udp_peer.hpp"
#include "nf_ffi/nf_ffi.hpp"
#include "rt/mpsc.hpp"
#include "rt/poison_lock.hpp"
#include "util/error_chain.hpp"
#include "util/socket_address.hpp"

namespace tolv::interceptor {

inline constexpr std::size_t kPacketChannelCapacity = 2048;
inline constexpr std::size_t kEndpointTableCapacity = 8192;
inline constexpr std::size_t kUdpPeerTableCapacity = 16384;
// Option bytes that fit after the header in UdpPeerMetadata::options.
inline constexpr std::int32_t kMaxUdpOptionBytes = static_cast<std::int32_t>(kUdpOptionsCapacity - kUdpOptionsHeaderSize);

using EndpointTable = SlotTable<std::uint64_t, util::SocketAddress, EndpointIdHash>;
using UdpPeerTable = SlotTable<UdpPeerKey, UdpPeerMetadata, UdpPeerKeyHash>;
using PacketSender = rt::mpsc::Sender<CapturedPacket>;
using PacketReceiver = rt::mpsc::Receiver<CapturedPacket>;

// Target name: the last path component of the target executable, leading asterisks
// removed ("*C:\Games\cs2.exe" -> "cs2.exe").
std::string netfilter_target_name(std::string_view target_exe);

// The shared state behind the driver session: what the callbacks see.
class NetFilterHandler final : public nf_ffi::NfEventHandler {
 public:
  NetFilterHandler(std::string target_name, PacketSender sender);

  void udp_created(std::uint64_t endpoint_id, const nf_ffi::api::UdpConnInfo& info) override {
    handle_udp_created(endpoint_id, info);
  }
  void udp_closed(std::uint64_t endpoint_id, const nf_ffi::api::UdpConnInfo&) override {
    handle_udp_closed(endpoint_id);
  }
  void udp_send(const nf_ffi::DatagramEvent& event) override { handle_udp_send(event); }

  void handle_udp_created(std::uint64_t endpoint_id, const nf_ffi::api::UdpConnInfo& info) noexcept;
  void handle_udp_closed(std::uint64_t endpoint_id) noexcept;
  // The capture decision for one outbound datagram.
  void handle_udp_send(const nf_ffi::DatagramEvent& event) noexcept;

  // The endpoint's local IPv4 address when it belongs to the target: its image
  // name's last path component equals the target name (ASCII case ignored) and the
  // endpoint is IPv4.
  std::optional<util::SocketAddress> match_target_endpoint(std::u16string_view image_path,
                                                     const nf_ffi::api::UdpConnInfo& info) const;

  // Stores or refreshes a UDP peer row; true for a new row.
  std::expected<bool, IoError> track_udp_peer(const UdpPeerKey& key, const UdpPeerMetadata& meta);
  // The endpoint table's row (a poisoned table counts as a miss).
  std::optional<util::SocketAddress> endpoint_local(std::uint64_t endpoint_id);
  // A copy of the UDP peer row.
  std::expected<std::optional<UdpPeerMetadata>, IoError> udp_peer(const UdpPeerKey& key);

  const std::string& target_name() const { return target_name_; }

 private:
  void remember_endpoint(std::uint64_t endpoint_id, const util::SocketAddress& local) noexcept;
  void pass_on(const nf_ffi::DatagramEvent& event) noexcept;
  void count_ignored_endpoint() noexcept;

  struct IgnoredWindow {
    std::uint64_t count = 0;
    std::chrono::steady_clock::time_point start;
  };

  std::string target_name_;
  std::u16string target_name_units_;
  PacketSender sender_;
  rt::PoisonLock<EndpointTable> endpoints_;
  rt::PoisonLock<UdpPeerTable> udp_peers_;
  rt::PoisonLock<IgnoredWindow> ignored_;

  std::atomic<std::uint64_t> outbound_{0};
  std::atomic<std::uint64_t> passed_on_{0};
  std::atomic<std::uint64_t> options_missed_{0};
  std::atomic<std::uint64_t> captured_{0};
  std::atomic<std::uint64_t> channel_full_{0};
  std::atomic<std::uint64_t> oversized_{0};
  std::atomic<std::uint64_t> endpoint_table_full_{0};
  std::atomic<std::uint64_t> udp_peer_table_full_{0};
};

class NetFilterInterceptor {
 public:
  // Disables capture (rules deleted, pending packets replayed) and ends the session.
  ~NetFilterInterceptor();
  NetFilterInterceptor(const NetFilterInterceptor&) = delete;
  NetFilterInterceptor& operator=(const NetFilterInterceptor&) = delete;

  const std::string& target_exe() const { return target_exe_; }
  // "*" + target executable, unless it already starts with "*".
  const std::string& process_mask() const { return process_mask_; }
  bool capture_enabled() const { return capture_enabled_; }
  bool session_attached() const { return session_attached_; }

  // Switches capture on (session attached, stale rules deleted, the rule installed at
  // the head) or off (rules deleted, pending packets sent on, session released).
  // Switching off never fails.
  std::expected<void, IoError> set_enabled(bool enabled);

  // Where captured packets arrive.
  PacketReceiver& packet_receiver() { return receiver_; }

  // Re-stores the packet's UDP peer row while its endpoint is still open.
  std::expected<void, IoError> refresh_udp_peer(const CapturedPacket& packet);
  // Delivers a reply to the game's socket as if `game_server` sent it.
  std::expected<void, IoError> nf_inject(std::span<const std::uint8_t> payload, const util::SocketAddress& game_server,
                                         const util::SocketAddress& game_client);
  // Sends a captured datagram on to its destination; refused without a session.
  std::expected<void, IoError> direct_send(const CapturedPacket& packet);
  std::expected<void, IoError> nf_direct_send(const CapturedPacket& packet);

  // The registered handler, when a session is attached.
  const std::shared_ptr<NetFilterHandler>& handler() const { return handler_; }

 private:
  friend std::expected<std::unique_ptr<NetFilterInterceptor>, IoError> new_netfilter_interceptor(
      std::string_view target_exe, bool capture_enabled);

  NetFilterInterceptor(std::string target_exe, std::string process_mask,
                       std::pair<PacketSender, PacketReceiver> channel);
  void detach();

  std::string target_exe_;
  std::string process_mask_;
  PacketSender sender_;
  PacketReceiver receiver_;
  std::shared_ptr<NetFilterHandler> handler_;
  bool session_attached_ = false;
  bool capture_enabled_ = false;
};

// WARN "nf shutdown during drop failed"; never throws.
void log_drop_failure(std::string_view error, std::string_view target_exe) noexcept;

// The release step when the last holder drops an interceptor: capture off when
// it is on. It runs in a destructor, so nothing leaves it: a failure, returned
// or thrown, is logged and let go. `Capture` is the interceptor or a stand-in
// with the same three members.
template <class Capture>
void drop_netfilter_capture(Capture& capture) noexcept {
  try {
    if (!capture.capture_enabled()) return;
    auto disabled = capture.set_enabled(false);
    if (!disabled) log_drop_failure(util::error_chain_message(disabled.error()), capture.target_exe());
  } catch (const std::exception& e) {
    log_drop_failure(e.what(), capture.target_exe());
  } catch (...) {
    log_drop_failure("unknown exception", capture.target_exe());
  }
}
void drop_netfilter_interceptor(NetFilterInterceptor& interceptor) noexcept;

// Builds the interceptor (empty target: invalid input) and, when asked, enables
// capture; an enable failure is the result.
std::expected<std::unique_ptr<NetFilterInterceptor>, IoError> new_netfilter_interceptor(std::string_view target_exe,
                                                                                        bool capture_enabled);

}  // namespace tolv::interceptor
