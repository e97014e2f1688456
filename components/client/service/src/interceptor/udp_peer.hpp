#pragma once
// Rows of the packet-filter interceptor's tables: the driver metadata needed to
// re-send or inject on the game's socket, keyed by (game server, game client).

#include <array>
#include <cstdint>

#include "util/socket_address.hpp"

namespace tolv::interceptor {

inline constexpr std::size_t kUdpOptionsCapacity = 256;     // header (8) + 248 option bytes
inline constexpr std::size_t kUdpOptionsHeaderSize = 8;
inline constexpr std::size_t kRawSocketAddressSize = 28;

struct UdpPeerMetadata {
  std::uint64_t endpoint_id = 0;
  // 0 when the driver passed no options, else the header's 8 bytes plus optionsLength.
  std::uint32_t options_len = 0;
  std::array<std::uint8_t, kUdpOptionsCapacity> options{};      // zero after options_len
  std::array<std::uint8_t, kRawSocketAddressSize> remote_addr{};  // as the driver passed it

  friend bool operator==(const UdpPeerMetadata&, const UdpPeerMetadata&) = default;
};

struct UdpPeerKey {
  util::SocketAddress original_remote_addr;  // the game server, as the game addressed it
  util::SocketAddress original_local_addr;   // the game client's socket

  friend bool operator==(const UdpPeerKey&, const UdpPeerKey&) = default;
};

// Home-slot hashes of the two tables.
struct EndpointIdHash {
  constexpr std::uint64_t operator()(std::uint64_t endpoint_id) const { return endpoint_id * 2654435761ull; }
};

struct UdpPeerKeyHash {
  // IPv4: the address as a big-endian number XOR (port << 16); IPv6: 0.
  static constexpr std::uint32_t address_hash(const util::SocketAddress& a) {
    const auto bits = a.v4_bits();
    return bits ? *bits ^ (std::uint32_t{a.port()} << 16) : 0;
  }
  constexpr std::uint64_t operator()(const UdpPeerKey& key) const {
    return std::uint64_t{address_hash(key.original_remote_addr)} ^
           (std::uint64_t{address_hash(key.original_local_addr)} << 17);
  }
};

}  // namespace tolv::interceptor
