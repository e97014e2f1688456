/*
 * Builds a CapturedPacket by copying the payload into its fixed inline array, together with both
 * addresses, the optional metadata and the capture time. A payload that is too long yields none.
 */
#include "interceptor/captured_packet.hpp"

#include <algorithm>

namespace tolv::interceptor {

std::optional<CapturedPacket> CapturedPacket::build(std::span<const std::uint8_t> payload,
                                                    const util::SocketAddress& local,
                                                    const util::SocketAddress& remote,
                                                    const std::optional<UdpPeerMetadata>& meta,
                                                    Clock::time_point captured_at) {
  // 2048 bytes are accepted and 2049 are refused. This is why SocketBackEnd's held_bytes_ holds
  // kMaxCapturedPayload + 1 bytes, so an oversized datagram can still be seen as oversized.
  if (payload.size() > kMaxCapturedPayload) return std::nullopt;
  std::optional<CapturedPacket> packet(std::in_place);
  // The packet is value-initialised in place, so the bytes past the payload stay zero, as
  // payload() promises.
  std::copy(payload.begin(), payload.end(), packet->payload_.begin());
  packet->local_ = local;
  packet->remote_ = remote;
  packet->meta_ = meta;
  packet->len_ = payload.size();
  packet->captured_at_ = captured_at;
  return packet;
}

}  // namespace tolv::interceptor
