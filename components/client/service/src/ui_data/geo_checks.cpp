#include "ui_data/geo_checks.hpp"

#include <cmath>
#include <functional>

#include "util/ascii.hpp"
#include "util/socket_address.hpp"
#include "util/text_trim.hpp"
#include "util/utf8.hpp"

namespace tolv::ui_data {
namespace {

IpAddress from_socket_address(const util::SocketAddress& socket) {
  IpAddress address;
  address.v6 = socket.is_v6();
  if (address.v6) {
    address.bytes = socket.v6_octets();
  } else {
    const auto octets = socket.v4_octets();
    for (std::size_t i = 0; i < octets.size(); ++i) address.bytes[i] = octets[i];
  }
  return address;
}

// Blocks of the IANA special-purpose address registries, first match wins: a block
// that is not globally reachable is refused, the reachable blocks inside it are listed
// before it.
struct V4Block {
  std::uint32_t base;
  int length;
  bool global;
};

constexpr std::uint32_t v4_bits(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | std::uint32_t{d};
}

constexpr V4Block kV4Blocks[] = {
    {v4_bits(0, 0, 0, 0), 8, false},        // this network
    {v4_bits(10, 0, 0, 0), 8, false},       // private
    {v4_bits(100, 64, 0, 0), 10, false},    // shared (carrier-grade NAT)
    {v4_bits(127, 0, 0, 0), 8, false},      // loopback
    {v4_bits(169, 254, 0, 0), 16, false},   // link-local
    {v4_bits(172, 16, 0, 0), 12, false},    // private
    {v4_bits(192, 0, 0, 9), 32, true},      // PCP anycast
    {v4_bits(192, 0, 0, 10), 32, true},     // TURN anycast
    {v4_bits(192, 0, 0, 0), 24, false},     // protocol assignments
    {v4_bits(192, 0, 2, 0), 24, false},     // documentation
    {v4_bits(192, 88, 99, 0), 24, false},   // 6to4 relay anycast
    {v4_bits(192, 168, 0, 0), 16, false},   // private
    {v4_bits(198, 18, 0, 0), 15, false},    // benchmarking
    {v4_bits(198, 51, 100, 0), 24, false},  // documentation
    {v4_bits(203, 0, 113, 0), 24, false},   // documentation
    {v4_bits(224, 0, 0, 0), 4, false},      // multicast
    {v4_bits(240, 0, 0, 0), 4, false},      // reserved, broadcast
};

bool is_global_v4(std::uint32_t bits) {
  for (const V4Block& block : kV4Blocks) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - block.length);
    if ((bits & mask) == block.base) return block.global;
  }
  return true;
}

// How an IPv6 block is judged; an IPv4 address inside one is judged as IPv4.
enum class V6Rule { kRefused, kGlobal, kV4InLast32, kV4AfterFirst16 };

struct V6Block {
  std::array<std::uint16_t, 8> groups;
  int length;
  V6Rule rule;
};

constexpr V6Block kV6Blocks[] = {
    {{0, 0, 0, 0, 0, 0xffff}, 96, V6Rule::kV4InLast32},         // IPv4-mapped
    {{}, 96, V6Rule::kV4InLast32},                              // IPv4-compatible; :: and ::1 are 0/8
    {{0x64, 0xff9b}, 96, V6Rule::kV4InLast32},                  // NAT64
    {{0x2002}, 16, V6Rule::kV4AfterFirst16},                    // 6to4
    {{0x2001, 1, 0, 0, 0, 0, 0, 1}, 128, V6Rule::kGlobal},      // PCP anycast
    {{0x2001, 1, 0, 0, 0, 0, 0, 2}, 128, V6Rule::kGlobal},      // TURN anycast
    {{0x2001, 1, 0, 0, 0, 0, 0, 3}, 128, V6Rule::kGlobal},      // DNS-SD SRP anycast
    {{0x2001, 3}, 32, V6Rule::kGlobal},                         // AMT
    {{0x2001, 4, 0x112}, 48, V6Rule::kGlobal},                  // AS112
    {{0x2001, 0x20}, 28, V6Rule::kGlobal},                      // ORCHIDv2
    {{0x2001, 0x30}, 28, V6Rule::kGlobal},                      // drone remote ID
    {{0x2001}, 23, V6Rule::kRefused},                           // protocol assignments, Teredo
    {{0x2001, 0xdb8}, 32, V6Rule::kRefused},                    // documentation
    {{0x3fff}, 20, V6Rule::kRefused},                           // documentation
    {{0x2000}, 3, V6Rule::kGlobal},                             // global unicast
    // Everything else: unique local, link-local, multicast, discard-only, local-use NAT64,
    // segment routing and what is not allocated.
};

bool in_block(const std::array<std::uint8_t, 16>& bytes, const V6Block& block) {
  for (int bit = 0; bit < block.length; ++bit) {
    const int group_bit = 15 - bit % 16;
    const int byte_bit = 7 - bit % 8;
    if (((block.groups[bit / 16] >> group_bit) & 1) != ((bytes[bit / 8] >> byte_bit) & 1)) return false;
  }
  return true;
}

std::uint32_t v4_at(const std::array<std::uint8_t, 16>& bytes, std::size_t at) {
  return v4_bits(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
}

// Only a globally reachable unicast address may leave the machine; an IPv4 address
// carried in an IPv6 one could name a host on the user's own network.
bool is_global_unicast(const IpAddress& a) {
  if (!a.v6) return is_global_v4(v4_at(a.bytes, 0));
  for (const V6Block& block : kV6Blocks) {
    if (!in_block(a.bytes, block)) continue;
    switch (block.rule) {
      case V6Rule::kRefused: return false;
      case V6Rule::kGlobal: return true;
      case V6Rule::kV4InLast32: return is_global_v4(v4_at(a.bytes, 12));
      case V6Rule::kV4AfterFirst16: return is_global_v4(v4_at(a.bytes, 2));
    }
  }
  return false;
}

// A plain address in standard text form: no port, brackets, scope or blanks.
std::optional<IpAddress> parse_plain_ip(std::string_view text) {
  if (text.empty() || text.find_first_of("[]%/ \t\r\n") != std::string_view::npos) return std::nullopt;
  const bool v6 = text.find(':') != std::string_view::npos;
  const std::string socket_text = v6 ? "[" + std::string(text) + "]:0" : std::string(text) + ":0";
  const auto socket = util::parse_socket_address(socket_text);
  if (!socket) return std::nullopt;
  return from_socket_address(*socket);
}

}  // namespace

std::string IpAddress::to_string() const {
  if (!v6) {
    const std::string with_port = util::SocketAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]}, 0).to_string();
    return with_port.substr(0, with_port.size() - 2);  // ":0"
  }
  const std::string bracketed = util::SocketAddress::v6(bytes, 0).to_string();  // "[...]:0"
  return bracketed.substr(1, bracketed.size() - 4);
}

std::size_t IpAddressHash::operator()(const IpAddress& address) const noexcept {
  std::size_t h = address.v6 ? 0x9E3779B97F4A7C15ULL : 0;
  for (const std::uint8_t byte : address.bytes) h = (h ^ byte) * 0x100000001B3ULL;
  return h;
}

std::optional<IpAddress> parse_public_ip(std::string_view text) {
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  const auto socket = util::parse_socket_address(text);
  if (!socket) return std::nullopt;
  IpAddress address = from_socket_address(*socket);
  if (!is_global_unicast(address)) return std::nullopt;
  return address;
}

std::optional<DestinationGeo> verify_destination_geo(const IpAddress& requested, const GeoLookupResult& answer) {
  const auto reported = parse_plain_ip(answer.ip);
  if (!reported || *reported != requested) return std::nullopt;
  // Written so that a NaN fails every comparison.
  if (!std::isfinite(answer.latitude) || !std::isfinite(answer.longitude)) return std::nullopt;
  if (!(std::fabs(answer.latitude) <= 90.0) || !(std::fabs(answer.longitude) <= 180.0)) return std::nullopt;
  return DestinationGeo{
      .ip = requested.to_string(),
      .city = std::string(util::trim_white_space(answer.city)),
      .region = std::string(util::trim_white_space(answer.region)),
      .country = std::string(util::trim_white_space(answer.country)),
      .latitude = answer.latitude,
      .longitude = answer.longitude,
  };
}

std::string normalize_network_name(std::string_view text) {
  std::string joined;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const util::Utf8Sequence s = util::decode_utf8_at(text, i);
    const std::size_t length = s.length == 0 ? 1 : s.length;
    if (s.length != 0 && util::is_white_space(s.code_point)) {
      in_word = false;
    } else {
      if (!in_word && !joined.empty()) joined += ' ';
      joined.append(text.substr(i, length));
      in_word = true;
    }
    i += length;
  }
  if (joined.size() == 7 && util::equals_ascii_ignore_case(joined, "unknown")) return {};
  if (joined.size() >= 3 && joined.starts_with("AS")) {
    std::size_t end = 2;
    while (end < joined.size() && joined[end] >= '0' && joined[end] <= '9') ++end;
    // After joining, the only white space left is the single space between words.
    if (end > 2 && end < joined.size() && joined[end] == ' ') return joined.substr(end + 1);
  }
  return joined;
}

}  // namespace tolv::ui_data
