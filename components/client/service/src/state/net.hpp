#pragma once

#include <cstddef>
#include <cstdint>

#include "util/socket_address.hpp"

namespace tolv::state {

// An IPv4 address as its 32 bits, most significant = first octet (the form of
// util::SocketAddress::v4_bits()); the key of the per-destination maps.
using Ipv4Bits = std::uint32_t;

constexpr Ipv4Bits ipv4_bits(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (Ipv4Bits{a} << 24) | (Ipv4Bits{b} << 16) | (Ipv4Bits{c} << 8) | Ipv4Bits{d};
}

// Hash of socket addresses (every member, IPv6 flow info and scope id too)
// with a per-map random seed.
struct SeededSocketAddressHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const util::SocketAddress& addr) const noexcept;
};

}  // namespace tolv::state
