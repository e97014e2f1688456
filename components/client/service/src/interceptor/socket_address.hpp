#pragma once
// A UDP socket address, IPv4 or IPv6 (with flow information and scope id). Plain
// data: it owns no memory, so captured packets and table rows can hold it inline.

#include <array>
#include <cstdint>
#include <string>

namespace tolv::interceptor {

class SocketAddress {
 public:
  constexpr SocketAddress() = default;  // 0.0.0.0:0

  static constexpr SocketAddress v4(const std::array<std::uint8_t, 4>& addr, std::uint16_t port) {
    SocketAddress s;
    for (std::size_t i = 0; i < 4; ++i) s.bytes_[i] = addr[i];
    s.port_ = port;
    return s;
  }
  static constexpr SocketAddress v6(const std::array<std::uint8_t, 16>& addr, std::uint16_t port,
                                    std::uint32_t flow_info = 0, std::uint32_t scope_id = 0) {
    SocketAddress s;
    s.v6_ = true;
    s.bytes_ = addr;
    s.port_ = port;
    s.flow_info_ = flow_info;
    s.scope_id_ = scope_id;
    return s;
  }

  constexpr bool is_v4() const { return !v6_; }
  constexpr bool is_v6() const { return v6_; }
  // IPv4 address bytes (network order); zeros for IPv6.
  constexpr std::array<std::uint8_t, 4> v4_octets() const {
    if (v6_) return {};
    return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
  }
  // The four IPv4 bytes as one number, first octet in the top bits.
  constexpr std::uint32_t v4_bits() const {
    if (v6_) return 0;
    return (std::uint32_t{bytes_[0]} << 24) | (std::uint32_t{bytes_[1]} << 16) | (std::uint32_t{bytes_[2]} << 8) |
           std::uint32_t{bytes_[3]};
  }
  // IPv6 address bytes; zeros for IPv4.
  constexpr std::array<std::uint8_t, 16> v6_octets() const { return v6_ ? bytes_ : std::array<std::uint8_t, 16>{}; }
  constexpr std::uint16_t port() const { return port_; }
  constexpr std::uint32_t flow_info() const { return flow_info_; }
  constexpr std::uint32_t scope_id() const { return scope_id_; }

  // 127.0.0.0/8, ::1, or an IPv4-mapped loopback address.
  bool is_loopback() const;

  // "10.0.0.1:27015", "[::1]:80", "[fe80::1%2]:80".
  std::string to_string() const;

  // Same family and every part equal (IPv4: address and port).
  friend constexpr bool operator==(const SocketAddress&, const SocketAddress&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 in the first four, the rest zero
  std::uint32_t flow_info_ = 0;           // IPv6 only, host order
  std::uint32_t scope_id_ = 0;            // IPv6 only
  std::uint16_t port_ = 0;
  bool v6_ = false;
};

}  // namespace tolv::interceptor
