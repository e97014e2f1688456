#pragma once
// What may go to the public geolocation services and what is taken from them: only a
// public address is looked up, an answer counts only for the address asked about with
// plausible coordinates, and network operator names are cleaned of AS numbers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolv::ui_data {

// An IPv4 or IPv6 address without port or scope.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

  // Dotted decimal, or the RFC 5952 form without brackets.
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct IpAddressHash {
  std::size_t operator()(const IpAddress& address) const noexcept;
};

// A found location as a service reported it.
struct GeoLookupResult {
  std::string ip{};
  std::string city{};
  std::string region{};
  std::string country{};
  std::string isp{};  // may be empty
  double latitude = 0.0;
  double longitude = 0.0;

  friend bool operator==(const GeoLookupResult&, const GeoLookupResult&) = default;
};

// A checked destination location; `ip` is the asked address in its standard form.
struct DestinationGeo {
  std::string ip{};
  std::string city{};
  std::string region{};
  std::string country{};
  double latitude = 0.0;
  double longitude = 0.0;

  friend bool operator==(const DestinationGeo&, const DestinationGeo&) = default;
};

// "a.b.c.d:port" or "[v6]:port" naming a globally reachable unicast address; the port
// is dropped. The special-purpose blocks that are not globally reachable are refused,
// and an IPv4-mapped, IPv4-compatible, NAT64 or 6to4 address counts as its IPv4 address.
// No scope id ("%"), no blanks, no bare address.
[[nodiscard]] std::optional<IpAddress> parse_public_ip(std::string_view text);

// `answer` when it is about `requested` (same family and bytes) and its coordinates are
// finite and within +-90 / +-180; place names trimmed of Unicode white space.
[[nodiscard]] std::optional<DestinationGeo> verify_destination_geo(const IpAddress& requested,
                                                                   const GeoLookupResult& answer);

// Words joined by single spaces; "unknown" gives empty; a leading "AS<digits> " is cut.
[[nodiscard]] std::string normalize_network_name(std::string_view text);

}  // namespace tolv::ui_data
