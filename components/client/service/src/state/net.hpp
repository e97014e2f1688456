#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tolv::state {

// An IPv4 address as its 32 bits, most significant = first octet.
using Ipv4Bits = std::uint32_t;

constexpr Ipv4Bits ipv4_bits(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (Ipv4Bits{a} << 24) | (Ipv4Bits{b} << 16) | (Ipv4Bits{c} << 8) | Ipv4Bits{d};
}

// Dotted decimal text ("10.1.2.3").
std::string ipv4_to_string(Ipv4Bits addr);

// A UDP socket address, IPv4 or IPv6. Kept free of socket headers so that the
// state headers stay light.
class SocketAddr {
 public:
  constexpr SocketAddr() = default;

  static constexpr SocketAddr v4(Ipv4Bits addr, std::uint16_t port) {
    SocketAddr s;
    s.v6_ = false;
    s.v4_ = addr;
    s.port_ = port;
    return s;
  }
  static constexpr SocketAddr v6(const std::array<std::uint8_t, 16>& addr, std::uint16_t port) {
    SocketAddr s;
    s.v6_ = true;
    s.v6_bytes_ = addr;
    s.port_ = port;
    return s;
  }

  constexpr bool is_v4() const { return !v6_; }
  constexpr bool is_v6() const { return v6_; }
  constexpr std::optional<Ipv4Bits> ipv4() const {
    if (v6_) return std::nullopt;
    return v4_;
  }
  constexpr const std::array<std::uint8_t, 16>& ipv6_bytes() const { return v6_bytes_; }
  constexpr std::uint16_t port() const { return port_; }

  // "a.b.c.d:port" or "[v6]:port".
  std::string to_string() const;

  friend constexpr bool operator==(const SocketAddr&, const SocketAddr&) = default;

 private:
  bool v6_ = false;
  Ipv4Bits v4_ = 0;
  std::array<std::uint8_t, 16> v6_bytes_{};
  std::uint16_t port_ = 0;
};

}  // namespace tolv::state
