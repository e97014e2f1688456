/*
 * Checks the address and answer filters against fixed tables of inputs and expected outcomes. The
 * first table covers parse_public_ip: addresses just inside and just outside the special blocks,
 * malformed socket text, and IPv4 addresses carried in IPv6 forms. The second gives
 * verify_destination_geo answers that differ from the request in address or coordinates, plus one
 * answer with padded place names. The third covers normalize_network_name's white-space joining,
 * its unknown case and its AS-prefix cutting.
 */
#include "ui_data/geo_checks.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tolv::ui_data {
namespace {

TEST(GeoChecks, ParsePublicIpLooksUpOnlyGloballyReachableUnicastAddresses) {
  struct Case {
    std::string_view text;
    // Holds the expected to_string text, or nullopt when the input must be refused.
    std::optional<std::string_view> address;
  };
  const Case cases[] = {
      // Public, including the edges of the blocks beside them.
      {"8.8.8.8:27015", "8.8.8.8"},
      {"1.0.0.0:1", "1.0.0.0"},
      {"100.63.255.255:1", "100.63.255.255"},
      {"100.128.0.0:1", "100.128.0.0"},
      {"172.32.0.1:1", "172.32.0.1"},
      {"192.0.1.1:1", "192.0.1.1"},
      {"192.0.0.9:1", "192.0.0.9"},
      {"198.17.255.255:1", "198.17.255.255"},
      {"198.20.0.0:1", "198.20.0.0"},
      {"223.255.255.255:1", "223.255.255.255"},
      {"[2606:4700::1111]:443", "2606:4700::1111"},
      {"[2606:4700:0:0:0:0:0:1111]:1", "2606:4700::1111"},
      {"[2A00:1450::1]:1", "2a00:1450::1"},
      {"[::ffff:8.8.8.8]:1", "::ffff:8.8.8.8"},
      {"[::8.8.8.8]:1", "::808:808"},
      {"[64:ff9b::808:808]:1", "64:ff9b::808:808"},
      {"[2002:808:808::1]:1", "2002:808:808::1"},
      {"[2001:3::1]:1", "2001:3::1"},
      {"[2001:4:112::1]:1", "2001:4:112::1"},
      {"[2001:200::1]:1", "2001:200::1"},
      {"[2001:db9::1]:1", "2001:db9::1"},
      {"[3fff:1000::1]:1", "3fff:1000::1"},
      // Not a socket address.
      {"8.8.8.8", std::nullopt},
      {" 8.8.8.8:1", std::nullopt},
      {"8.8.8.8:1 ", std::nullopt},
      {"8.8.8.8:65536", std::nullopt},
      {"[2606:4700::1111%2]:443", std::nullopt},
      {"[2606:4700::1111%0]:443", std::nullopt},
      {"example.com:80", std::nullopt},
      // IPv4 special-purpose blocks.
      {"0.0.0.0:1", std::nullopt},
      {"0.1.2.3:1", std::nullopt},
      {"10.0.0.1:1", std::nullopt},
      {"100.64.0.1:1", std::nullopt},
      {"100.127.255.255:1", std::nullopt},
      {"127.1.2.3:1", std::nullopt},
      {"169.254.1.1:1", std::nullopt},
      {"172.16.0.1:1", std::nullopt},
      {"172.31.255.255:1", std::nullopt},
      {"192.0.0.1:1", std::nullopt},
      {"192.0.2.1:1", std::nullopt},
      {"192.88.99.1:1", std::nullopt},
      {"192.168.1.10:27015", std::nullopt},
      {"198.18.0.1:1", std::nullopt},
      {"198.19.255.255:1", std::nullopt},
      {"198.51.100.1:1", std::nullopt},
      {"203.0.113.1:1", std::nullopt},
      {"224.0.0.1:1", std::nullopt},
      {"239.255.255.255:1", std::nullopt},
      {"240.0.0.1:1", std::nullopt},
      {"255.255.255.255:1", std::nullopt},
      // IPv6 special-purpose blocks and what lies outside global unicast.
      {"[::]:1", std::nullopt},
      {"[::1]:1", std::nullopt},
      {"[64:ff9b:1::808:808]:1", std::nullopt},
      {"[100::1]:1", std::nullopt},
      {"[2001::1]:1", std::nullopt},
      {"[2001:1::4]:1", std::nullopt},
      {"[2001:2::1]:1", std::nullopt},
      {"[2001:1ff::1]:1", std::nullopt},
      {"[2001:db8::1]:1", std::nullopt},
      {"[2001:DB8:0:0:0:0:0:1]:1", std::nullopt},
      {"[3fff::1]:1", std::nullopt},
      {"[3fff:fff::1]:1", std::nullopt},
      {"[5f00::1]:1", std::nullopt},
      {"[1fff:ffff::1]:1", std::nullopt},
      {"[4000::1]:1", std::nullopt},
      {"[fd00::1]:1", std::nullopt},
      {"[fe80::1]:27015", std::nullopt},
      {"[ff02::1]:1", std::nullopt},
      // An IPv4 address carried in IPv6 is judged as IPv4.
      {"[::ffff:192.168.1.1]:27015", std::nullopt},
      {"[::ffff:127.0.0.1]:1", std::nullopt},
      {"[::ffff:169.254.169.254]:1", std::nullopt},
      {"[::127.0.0.1]:1", std::nullopt},
      {"[::ffff:100.64.0.1]:1", std::nullopt},
      {"[64:ff9b::7f00:1]:1", std::nullopt},
      {"[64:ff9b::a00:1]:1", std::nullopt},
      {"[2002:c0a8:101::1]:1", std::nullopt},
      {"[2002:a9fe:a9fe::1]:1", std::nullopt},
      {"[2002:e000:1::1]:1", std::nullopt},
  };
  // A refused case only checks that nothing came back. An accepted one must also print its
  // canonical form, so the uppercase 2A00:1450::1 must come out lowercase.
  for (const Case& c : cases) {
    const auto parsed = parse_public_ip(c.text);
    if (!c.address) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    // ASSERT stops the test before an empty result would be dereferenced.
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->to_string(), *c.address) << c.text;
  }
}

TEST(GeoChecks, VerifyDestinationGeoTakesOnlyAnswersAboutTheAddressWithPlausibleCoordinates) {
  const IpAddress v4 = *parse_public_ip("8.8.8.8:1");
  const IpAddress v6 = *parse_public_ip("[2606:4700::1111]:1");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    IpAddress requested;
    std::string ip;
    double latitude;
    double longitude;
    bool accepted;
  };
  const Case cases[] = {
      {v4, "8.8.8.8", 90.0, -180.0, true},
      {v4, "8.8.8.8", -90.0, 180.0, true},
      {v6, "2606:4700:0:0:0:0:0:1111", 1, 1, true},
      {v6, "2606:4700::1111", 1, 1, true},
      {v6, "2606:4700::1112", 1, 1, false},
      {v4, "8.8.4.4", 1, 1, false},
      {v4, " 8.8.8.8", 1, 1, false},
      {v4, "8.8.8.8:53", 1, 1, false},
      {v4, "::ffff:8.8.8.8", 1, 1, false},
      {v4, "", 1, 1, false},
      {v4, "8.8.8.8", 91, 1, false},
      {v4, "8.8.8.8", 90.0001, 1, false},
      {v4, "8.8.8.8", 1, 180.0001, false},
      {v4, "8.8.8.8", nan, 1, false},
      {v4, "8.8.8.8", 1, nan, false},
      {v4, "8.8.8.8", inf, 1, false},
      {v4, "8.8.8.8", 1, -inf, false},
  };
  for (const Case& c : cases) {
    // Only ip and the coordinates are set; the place names stay empty and are not checked here.
    const GeoLookupResult answer{.ip = c.ip, .latitude = c.latitude, .longitude = c.longitude};
    EXPECT_EQ(verify_destination_geo(c.requested, answer).has_value(), c.accepted)
        << c.ip << " " << c.latitude << " " << c.longitude;
  }

  // The padding includes a no-break space, an ideographic space, a tab and a newline, all trimmed
  // as Unicode white space. isp is dropped because DestinationGeo has no such field.
  const GeoLookupResult answer{.ip = "2606:4700:0:0:0:0:0:1111",
                               .city = "\u00a0 Frankfurt\t",
                               .region = "\u3000Hesse\n",
                               .country = " Germany ",
                               .isp = "ignored",
                               .latitude = 50.1,
                               .longitude = 8.6};
  // The expected ip is the requested address in compressed form, not the answer's uncompressed
  // text.
  EXPECT_EQ(verify_destination_geo(v6, answer), (DestinationGeo{.ip = "2606:4700::1111",
                                                                 .city = "Frankfurt",
                                                                 .region = "Hesse",
                                                                 .country = "Germany",
                                                                 .latitude = 50.1,
                                                                 .longitude = 8.6}));
}

TEST(GeoChecks, NormalizeNetworkName) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Runs of white space collapse before the AS check, so "AS15169   Example LLC" and the
  // no-break-space case lose their prefix. "AS15169" alone has no space after the digits, and
  // "AS15169-Example" has a hyphen there, so both are kept. The "AS" match is case-sensitive, so
  // "as15169 Example" stays. "ASN 123" has no digit right after "AS". "unknown isp" is 11 bytes,
  // so it is not treated as unknown.
  const Case cases[] = {
      {"  Example   Net ", "Example Net"},
      {"Example\u00a0\u2003Net", "Example Net"},
      {" Unknown ", ""},
      {"UNKNOWN", ""},
      {"unknown isp", "unknown isp"},
      {"AS15169 Example LLC", "Example LLC"},
      {"AS15169   Example LLC", "Example LLC"},
      {"AS64500\u00a0Example Net", "Example Net"},
      {"AS15169", "AS15169"},
      {"AS15169-Example", "AS15169-Example"},
      {"as15169 Example", "as15169 Example"},
      {"ASN 123", "ASN 123"},
      {"AS", "AS"},
      {"", ""},
      {" \t ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_network_name(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tolv::ui_data
