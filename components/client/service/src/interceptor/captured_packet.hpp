#pragma once
// One captured game datagram as an interceptor hands it to the data plane. Owns no
// heap memory: payload, addresses and driver metadata are inline, so building one
// and moving it through the packet channel allocates nothing.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "interceptor/udp_peer.hpp"
#include "util/socket_address.hpp"

namespace tolv::interceptor {

inline constexpr std::size_t kMaxCapturedPayload = 2048;

class CapturedPacket {
 public:
  using Clock = std::chrono::steady_clock;

  CapturedPacket() = default;

  // None when the payload is longer than 2048 bytes.
  static std::optional<CapturedPacket> build(std::span<const std::uint8_t> payload, const util::SocketAddress& local,
                                             const util::SocketAddress& remote,
                                             const std::optional<UdpPeerMetadata>& meta, Clock::time_point captured_at);

  // payload[0..len]
  std::span<const std::uint8_t> data() const { return {payload_.data(), len_}; }
  // The whole buffer, zero after len.
  const std::array<std::uint8_t, kMaxCapturedPayload>& payload() const { return payload_; }
  std::size_t len() const { return len_; }
  const util::SocketAddress& local() const { return local_; }    // the game client (source)
  const util::SocketAddress& remote() const { return remote_; }  // the game server (destination)
  // Present for packet-filter captures only.
  const std::optional<UdpPeerMetadata>& meta() const { return meta_; }
  Clock::time_point captured_at() const { return captured_at_; }

 private:
  std::array<std::uint8_t, kMaxCapturedPayload> payload_{};
  util::SocketAddress local_;
  util::SocketAddress remote_;
  std::optional<UdpPeerMetadata> meta_;
  std::size_t len_ = 0;  // <= kMaxCapturedPayload
  Clock::time_point captured_at_{};
};

}  // namespace tolv::interceptor
