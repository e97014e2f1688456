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

bool is_public(const IpAddress& a) {
  const auto& b = a.bytes;
  if (!a.v6) {
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;
    if (b[0] == 127 || b[0] == 10) return false;
    if (b[0] == 172 && (b[1] & 0xF0) == 16) return false;
    if (b[0] == 192 && b[1] == 168) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    if (b[0] >= 224 && b[0] <= 239) return false;
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
    return true;
  }
  bool zero_head = true;
  for (std::size_t i = 0; i < 15; ++i) zero_head = zero_head && b[i] == 0;
  if (zero_head && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  if (b[0] == 0xFF) return false;                             // ff00::/8
  if ((b[0] & 0xFE) == 0xFC) return false;                    // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;    // fe80::/10
  return true;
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
  if (!is_public(address)) return std::nullopt;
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
