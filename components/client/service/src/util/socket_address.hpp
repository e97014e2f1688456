#pragma once
// An IPv4 or IPv6 socket address (IPv6 with flow information and scope id), its one
// text form and its one parser. Plain data: trivially copyable, owns no memory and
// pulls in no socket headers, so packets, table rows and map keys hold it inline.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tolv::util {

class SocketAddress {
 public:
  constexpr SocketAddress() = default;  // 0.0.0.0:0

  // `bits`: the first octet in the top bits (see v4_bits()).
  static constexpr SocketAddress v4(std::uint32_t bits, std::uint16_t port) {
    SocketAddress s;
    s.v4_ = bits;
    s.port_ = port;
    return s;
  }
  static constexpr SocketAddress v4(const std::array<std::uint8_t, 4>& octets, std::uint16_t port) {
    return v4((std::uint32_t{octets[0]} << 24) | (std::uint32_t{octets[1]} << 16) |
                  (std::uint32_t{octets[2]} << 8) | std::uint32_t{octets[3]},
              port);
  }
  static constexpr SocketAddress v6(const std::array<std::uint8_t, 16>& octets, std::uint16_t port,
                                    std::uint32_t flow_info = 0, std::uint32_t scope_id = 0) {
    SocketAddress s;
    s.v6_ = true;
    s.v6_bytes_ = octets;
    s.port_ = port;
    s.flow_info_ = flow_info;
    s.scope_id_ = scope_id;
    return s;
  }

  constexpr bool is_v4() const { return !v6_; }
  constexpr bool is_v6() const { return v6_; }
  // IPv4 only: the four bytes as one number, first octet in the top bits.
  constexpr std::optional<std::uint32_t> v4_bits() const {
    if (v6_) return std::nullopt;
    return v4_;
  }
  // IPv4 address bytes (network order); zeros for IPv6.
  constexpr std::array<std::uint8_t, 4> v4_octets() const {
    return {static_cast<std::uint8_t>(v4_ >> 24), static_cast<std::uint8_t>(v4_ >> 16),
            static_cast<std::uint8_t>(v4_ >> 8), static_cast<std::uint8_t>(v4_)};
  }
  // IPv6 address bytes; zeros for IPv4.
  constexpr const std::array<std::uint8_t, 16>& v6_octets() const { return v6_bytes_; }
  constexpr std::uint16_t port() const { return port_; }
  // IPv6 only (host order); 0 for IPv4.
  constexpr std::uint32_t flow_info() const { return flow_info_; }
  constexpr std::uint32_t scope_id() const { return scope_id_; }

  // Two loopback rules, because callers differ: the control endpoint refuses an
  // IPv4-mapped address while the local proxy accepts a loopback sender in any form.
  // 127.0.0.0/8 or exactly ::1; ::ffff:127.x.y.z does not count.
  constexpr bool is_loopback_excluding_v4_mapped() const {
    if (!v6_) return v4_ >> 24 == 127;
    for (std::size_t i = 0; i < 15; ++i) {
      if (v6_bytes_[i] != 0) return false;
    }
    return v6_bytes_[15] == 1;
  }
  // 127.0.0.0/8, ::1, or ::ffff:127.x.y.z.
  constexpr bool is_loopback_including_v4_mapped() const {
    if (is_loopback_excluding_v4_mapped()) return true;
    if (!v6_) return false;
    for (std::size_t i = 0; i < 10; ++i) {
      if (v6_bytes_[i] != 0) return false;
    }
    return v6_bytes_[10] == 0xFF && v6_bytes_[11] == 0xFF && v6_bytes_[12] == 127;
  }

  // "a.b.c.d:port"; "[" RFC 5952 text "]:port" for IPv6, with "%scope" inside the
  // brackets when the scope id is not 0. The flow information is not written.
  // parse_socket_address() of the text gives the address back (flow info aside).
  std::string to_string() const;

  // Same family and every part equal (flow info and scope id too).
  friend constexpr bool operator==(const SocketAddress&, const SocketAddress&) = default;

 private:
  // IPv4 is kept as one number: the packet path reads it as a map key, and a word
  // written byte by byte and then read whole stalls store forwarding.
  std::array<std::uint8_t, 16> v6_bytes_{};  // zeros for IPv4
  std::uint32_t v4_ = 0;                      // 0 for IPv6
  std::uint32_t flow_info_ = 0;
  std::uint32_t scope_id_ = 0;
  std::uint16_t port_ = 0;
  bool v6_ = false;
};

// Route maps and packet rows copy it by value on the packet path.
static_assert(std::is_trivially_copyable_v<SocketAddress>);

inline constexpr std::string_view kSocketAddressSyntaxError = "invalid socket address syntax";

// "a.b.c.d:port" or "[v6]:port" / "[v6%scope]:port" (numeric scope id); no host
// names, nothing resolved, the port required. IPv4 octets have no leading zeros;
// the port and the scope id may. Anything else fails with kSocketAddressSyntaxError.
[[nodiscard]] std::expected<SocketAddress, std::string_view> parse_socket_address(std::string_view text);

// A bare IPv4 address in dotted decimal without leading zeros ("10.1.2.3"), as
// SocketAddress::v4_bits() gives it.
[[nodiscard]] std::optional<std::uint32_t> parse_ipv4_bits(std::string_view text);

// A bare IPv6 address in its text form ("::" compression and a dotted IPv4 tail
// allowed), without brackets, zone or port, as SocketAddress::v6_octets() gives it.
[[nodiscard]] std::optional<std::array<std::uint8_t, 16>> parse_ipv6_octets(std::string_view text);

}  // namespace tolv::util
