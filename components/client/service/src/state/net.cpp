#include "state/net.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>

#include <cstring>

namespace tolv::state {

std::string ipv4_to_string(Ipv4Bits addr) {
  return fmt::format("{}.{}.{}.{}", addr >> 24, (addr >> 16) & 0xff, (addr >> 8) & 0xff, addr & 0xff);
}

std::string SocketAddr::to_string() const {
  if (!v6_) return fmt::format("{}:{}", ipv4_to_string(v4_), port_);
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, v6_bytes_.data(), buf, sizeof buf);
  if (scope_id_ != 0) return fmt::format("[{}%{}]:{}", buf, scope_id_, port_);
  return fmt::format("[{}]:{}", buf, port_);
}

namespace {

// Decimal digits without sign, at most `max`; a leading zero only alone when
// `lone_zero_only`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max, bool lone_zero_only) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  if (lone_zero_only && text.size() > 1 && text[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

std::optional<Ipv4Bits> parse_ipv4(std::string_view text) {
  Ipv4Bits bits = 0;
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos || dot > 3) return std::nullopt;
    auto octet = parse_decimal(text.substr(0, dot), 255, true);
    if (!octet) return std::nullopt;
    bits = (bits << 8) | static_cast<Ipv4Bits>(*octet);
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return bits;
}

}  // namespace

std::optional<Ipv4Bits> parse_ipv4_addr(std::string_view text) { return parse_ipv4(text); }

std::expected<SocketAddr, std::string_view> parse_socket_addr(std::string_view text) {
  const std::unexpected<std::string_view> invalid(kSocketAddrSyntaxError);
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid;
  auto port = parse_decimal(text.substr(colon + 1), 65535, false);
  if (!port) return invalid;
  std::string_view host = text.substr(0, colon);
  if (host.empty()) return invalid;
  if (host.front() != '[') {
    auto v4 = parse_ipv4(host);
    if (!v4) return invalid;
    return SocketAddr::v4(*v4, static_cast<std::uint16_t>(*port));
  }
  if (host.size() < 3 || host.back() != ']') return invalid;
  host = host.substr(1, host.size() - 2);
  std::uint32_t scope = 0;
  if (const std::size_t percent = host.find('%'); percent != std::string_view::npos) {
    auto s = parse_decimal(host.substr(percent + 1), 0xFFFFFFFFull, false);
    if (!s) return invalid;
    scope = static_cast<std::uint32_t>(*s);
    host = host.substr(0, percent);
  }
  if (host.empty() || host.size() >= INET6_ADDRSTRLEN) return invalid;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, host.data(), host.size());
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET6, buf, bytes.data()) != 1) return invalid;
  return SocketAddr::v6(bytes, static_cast<std::uint16_t>(*port), 0, scope);
}

std::size_t SeededSocketAddrHash::operator()(const SocketAddr& addr) const noexcept {
  auto step = [](std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 31);
  };
  std::uint64_t h = step(seed, addr.is_v6() ? 6 : 4);
  if (auto v4 = addr.ipv4()) {
    h = step(h, *v4);
  } else {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
    std::memcpy(&hi, addr.ipv6_bytes().data(), 8);
    std::memcpy(&lo, addr.ipv6_bytes().data() + 8, 8);
    h = step(step(h, hi), lo);
    h = step(h, (std::uint64_t{addr.flowinfo()} << 32) | addr.scope_id());
  }
  return static_cast<std::size_t>(step(h, addr.port()));
}

}  // namespace tolv::state
