#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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
  static constexpr SocketAddr v6(const std::array<std::uint8_t, 16>& addr, std::uint16_t port,
                                 std::uint32_t flowinfo, std::uint32_t scope_id) {
    SocketAddr s = v6(addr, port);
    s.flowinfo_ = flowinfo;
    s.scope_id_ = scope_id;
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
  // IPv6 only; 0 for IPv4.
  constexpr std::uint32_t flowinfo() const { return flowinfo_; }
  constexpr std::uint32_t scope_id() const { return scope_id_; }

  // "a.b.c.d:port" or "[v6]:port" ("[v6%scope]:port" with a scope id).
  std::string to_string() const;

  friend constexpr bool operator==(const SocketAddr&, const SocketAddr&) = default;

 private:
  bool v6_ = false;
  Ipv4Bits v4_ = 0;
  std::array<std::uint8_t, 16> v6_bytes_{};
  std::uint16_t port_ = 0;
  std::uint32_t flowinfo_ = 0;
  std::uint32_t scope_id_ = 0;
};

// Dotted decimal without leading zeros ("10.1.2.3").
std::optional<Ipv4Bits> parse_ipv4_addr(std::string_view text);

// "a.b.c.d:port", "[v6]:port" or "[v6%scope]:port" (numeric scope); no host
// names, nothing resolved, the port required. Anything else is refused with
// kSocketAddrSyntaxError.
inline constexpr std::string_view kSocketAddrSyntaxError = "invalid socket address syntax";
std::expected<SocketAddr, std::string_view> parse_socket_addr(std::string_view text);

// Hash of socket addresses (every member, IPv6 flow info and scope id too)
// with a per-map random seed.
struct SeededSocketAddrHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const SocketAddr& addr) const noexcept;
};

}  // namespace tolv::state
