/*
 * Tests the socket-address parser, its text form and the value type. Table tests check that each
 * accepted input gives the expected address and canonical text, and that this text parses back to
 * the same address. They also check that each refused input fails with the one error message, and
 * that the bare-address parsers and the two loopback rules keep their limits. The v6 helper builds
 * IPv6 bytes from a list of 16-bit groups.
 */
#include "util/socket_address.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolv::util {
namespace {

using Octets6 = std::array<std::uint8_t, 16>;

// Each group goes in high byte first, the layout v6_octets uses, so {0x2001, 0xdb8} gives bytes 20
// 01 0d b8. Groups not listed stay zero.
Octets6 v6(std::initializer_list<std::uint16_t> groups) {
  Octets6 out{};
  std::size_t i = 0;
  for (std::uint16_t g : groups) {
    out[i++] = static_cast<std::uint8_t>(g >> 8);
    out[i++] = static_cast<std::uint8_t>(g & 0xFF);
  }
  return out;
}

// ---- parse and text form -------------------------------------------------------------

TEST(ParseSocketAddress, ReadsBothFamiliesAndWritesTheCanonicalText) {
  struct Case {
    std::string input;
    SocketAddress address;
    std::string text;  // the one text form
  };
  // The inputs cover the limits of each field, leading zeros where they are allowed, and
  // upper-case hex. They include "::" at the start, middle and end, dotted tails in mapped,
  // compatible and full forms, and scope ids up to 2^32 - 1.
  const std::vector<Case> cases = {
      {"10.0.0.1:27015", SocketAddress::v4({10, 0, 0, 1}, 27015), "10.0.0.1:27015"},
      {"255.255.255.255:65535", SocketAddress::v4({255, 255, 255, 255}, 65535), "255.255.255.255:65535"},
      {"0.0.0.0:50051", SocketAddress::v4({0, 0, 0, 0}, 50051), "0.0.0.0:50051"},
      {"127.0.0.1:0", SocketAddress::v4({127, 0, 0, 1}, 0), "127.0.0.1:0"},
      // The port (and the scope id) may have leading zeros, however many.
      {"127.0.0.1:065535", SocketAddress::v4({127, 0, 0, 1}, 65535), "127.0.0.1:65535"},
      {"1.2.3.4:00000000000080", SocketAddress::v4({1, 2, 3, 4}, 80), "1.2.3.4:80"},
      {"[::1]:50051", SocketAddress::v6(v6({0, 0, 0, 0, 0, 0, 0, 1}), 50051), "[::1]:50051"},
      {"[0:0:0:0:0:0:0:1]:7", SocketAddress::v6(v6({0, 0, 0, 0, 0, 0, 0, 1}), 7), "[::1]:7"},
      {"[::]:0", SocketAddress::v6({}, 0), "[::]:0"},
      {"[2001:db8::1]:443", SocketAddress::v6(v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), 443), "[2001:db8::1]:443"},
      {"[2001:DB8:0:0:1:0:0:1]:80", SocketAddress::v6(v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), 80),
       "[2001:db8::1:0:0:1]:80"},
      {"[0001:2:3:4:5:6:7:8]:1", SocketAddress::v6(v6({1, 2, 3, 4, 5, 6, 7, 8}), 1), "[1:2:3:4:5:6:7:8]:1"},
      {"[1:2:3:4:5:6:7::]:1", SocketAddress::v6(v6({1, 2, 3, 4, 5, 6, 7, 0}), 1), "[1:2:3:4:5:6:7:0]:1"},
      {"[::2:3:4:5:6:7:8]:1", SocketAddress::v6(v6({0, 2, 3, 4, 5, 6, 7, 8}), 1), "[0:2:3:4:5:6:7:8]:1"},
      // "::" takes the longest run of zero groups, the first on a tie, never a lone one.
      {"[1:0:0:2:0:0:3:4]:1", SocketAddress::v6(v6({1, 0, 0, 2, 0, 0, 3, 4}), 1), "[1::2:0:0:3:4]:1"},
      {"[1:0:2:0:0:0:3:4]:1", SocketAddress::v6(v6({1, 0, 2, 0, 0, 0, 3, 4}), 1), "[1:0:2::3:4]:1"},
      {"[1:2:3:4:5:6:0:8]:1", SocketAddress::v6(v6({1, 2, 3, 4, 5, 6, 0, 8}), 1), "[1:2:3:4:5:6:0:8]:1"},
      // Dotted tails: kept only for the IPv4-mapped form (RFC 5952), so an
      // IPv4-compatible address is written in hex.
      {"[::ffff:127.0.0.1]:80", SocketAddress::v6(v6({0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}), 80),
       "[::ffff:127.0.0.1]:80"},
      {"[::ffff:7f00:1]:80", SocketAddress::v6(v6({0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}), 80), "[::ffff:127.0.0.1]:80"},
      {"[::1.2.3.4]:80", SocketAddress::v6(v6({0, 0, 0, 0, 0, 0, 0x102, 0x304}), 80), "[::102:304]:80"},
      {"[1:2:3:4:5:6:1.2.3.4]:1", SocketAddress::v6(v6({1, 2, 3, 4, 5, 6, 0x102, 0x304}), 1),
       "[1:2:3:4:5:6:102:304]:1"},
      {"[::1:2.3.4.5]:1", SocketAddress::v6(v6({0, 0, 0, 0, 0, 1, 0x203, 0x405}), 1), "[::1:203:405]:1"},
      {"[fe80::1%7]:1", SocketAddress::v6(v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 1, 0, 7), "[fe80::1%7]:1"},
      {"[fe80::1%3]:80", SocketAddress::v6(v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 80, 0, 3), "[fe80::1%3]:80"},
      {"[fe80::1%0]:80", SocketAddress::v6(v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 80), "[fe80::1]:80"},
      {"[fe80::1%004294967295]:80", SocketAddress::v6(v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 80, 0, 4294967295u),
       "[fe80::1%4294967295]:80"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_socket_address(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input;
    EXPECT_EQ(*parsed, c.address) << c.input;
    EXPECT_EQ(parsed->to_string(), c.text) << c.input;
    // The canonical text must also parse back, which keeps to_string and parse_socket_address
    // inverse for every case.
    EXPECT_EQ(parse_socket_address(c.text), c.address) << "the text form parses back: " << c.text;
  }
}

TEST(ParseSocketAddress, RefusesEverythingElseWithOneError) {
  // Each group of inputs breaks one rule: missing or extra pieces, leading zeros in octets, values
  // past a field's limit, or text around the address. Others have unbalanced brackets, too many or
  // too few groups, two "::", a dotted tail where two groups no longer fit, or a named or negative
  // scope.
  for (const char* bad : {
           "", "abc", "localhost:80", "localhost:50051", "a.b.c.d:1",
           // IPv4 part
           "10.0.0.1", "127.0.0.1", "10.0.0:1", "10.0.0.1.2:1", "10.0.0.01:1", "127.0.0.01:1", "256.0.0.1:1",
           "1.2.3.1000:1", "1..2.3:1",
           // port
           "10.0.0.1:", "10.0.0.1:65536", "127.0.0.1:+1", "10.0.0.1:-1", "10.0.0.1:1x", "[::1]:65536",
           // surrounding text: nothing is trimmed
           " 10.0.0.1:1", "10.0.0.1:1 ", "[::1]:1\n",
           // brackets
           "[::1]", "::1:80", "::1:50051", "[::1]:", "[::1]80", "[]:1", "[10.0.0.1]:1", "[::1:1", "::1]:1",
           // IPv6 groups
           "[zz::1]:1", "[12345::]:1", "[1:2:3:4:5:6:7:8:9]:1", "[1:2:3:4:5:6:7]:1", "[1:2:3:4:5:6:7::8]:1",
           "[1::2::3]:1", "[1:::2]:1", "[:1::2]:1", "[1::2:]:1", "[1.2.3.4::]:1", "[::1.2.3]:1", "[::1.2.3.4.5]:1",
           "[::01.2.3.4]:1", "[1:2:3:4:5:6:7:1.2.3.4]:1",
           // scope id
           "[::1%x]:1", "[::1%]:1", "[::1%-1]:1", "[::1%4294967296]:1", "[::1%eth0]:1", "1.2.3.4%1:1",
       }) {
    const auto parsed = parse_socket_address(bad);
    // The streamed message, and the dereference in it, is built only when the expectation fails,
    // that is, only when a value came back.
    EXPECT_FALSE(parsed.has_value()) << '"' << bad << "\" gave " << parsed->to_string();
    if (!parsed) {
      EXPECT_EQ(parsed.error(), "invalid socket address syntax") << bad;
    }
  }
}

TEST(SocketAddressText, LeavesOutFlowInfo) {
  // Flow info 9 is dropped from the text while scope id 2 is kept.
  EXPECT_EQ(SocketAddress::v6(v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 80, 9, 2).to_string(), "[fe80::1%2]:80");
}

TEST(ParseIpv4Bits, BareDottedDecimalOnly) {
  EXPECT_EQ(parse_ipv4_bits("10.1.2.3"), 0x0A010203u);
  EXPECT_EQ(parse_ipv4_bits("0.0.0.0"), 0u);
  EXPECT_EQ(parse_ipv4_bits("255.255.255.255"), 0xFFFFFFFFu);
  // A missing part, a leading zero, a value over 255, a port, surrounding space, a fifth part and
  // IPv6 text all fail.
  for (const char* bad : {"", "10.1.2", "10.1.2.03", "256.0.0.0", "10.1.2.3:1", " 10.1.2.3", "10.1.2.3.4", "::1"}) {
    EXPECT_FALSE(parse_ipv4_bits(bad)) << bad;
  }
}

TEST(ParseIpv6Octets, BareTextFormOnly) {
  const struct {
    const char* text;
    Octets6 octets;
  } good[] = {
      {"::", v6({0, 0, 0, 0, 0, 0, 0, 0})},
      {"::1", v6({0, 0, 0, 0, 0, 0, 0, 1})},
      {"fe80::", v6({0xfe80, 0, 0, 0, 0, 0, 0, 0})},
      {"2001:DB8::a:1", v6({0x2001, 0xdb8, 0, 0, 0, 0, 0xa, 1})},
      {"1:2:3:4:5:6:7:8", v6({1, 2, 3, 4, 5, 6, 7, 8})},
      {"::ffff:10.1.2.3", v6({0, 0, 0, 0, 0, 0xffff, 0x0a01, 0x0203})},
      {"1:2:3:4:5:6:1.2.3.4", v6({1, 2, 3, 4, 5, 6, 0x0102, 0x0304})},
  };
  for (const auto& c : good) EXPECT_EQ(parse_ipv6_octets(c.text), c.octets) << c.text;
  // Brackets, a zone, a stray colon at either end, a short or zero-led dotted tail, bare IPv4 and
  // a non-hex letter all fail.
  for (const char* bad : {"", ":", ":::", "1::2::3", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "12345::", "fe80::1%2",
                          "[::1]", "::1:", ":1::", "::1.2.3", "::01.2.3.4", "10.1.2.3", "g::"}) {
    EXPECT_FALSE(parse_ipv6_octets(bad)) << bad;
  }
}

// ---- the value -------------------------------------------------------------------------

TEST(SocketAddress, TwoLoopbackRules) {
  struct Case {
    SocketAddress address;
    bool excluding_v4_mapped;
    bool including_v4_mapped;
  };
  const std::vector<Case> cases = {
      {SocketAddress::v4({127, 0, 0, 1}, 50051), true, true},
      {SocketAddress::v4({127, 3, 2, 1}, 1), true, true},
      {SocketAddress::v4({127, 255, 255, 255}, 1), true, true},
      {SocketAddress::v4({10, 0, 0, 1}, 27015), false, false},
      {SocketAddress::v4({0, 0, 0, 0}, 1), false, false},
      {SocketAddress::v4({128, 0, 0, 1}, 1), false, false},
      {SocketAddress::v6(v6({0, 0, 0, 0, 0, 0, 0, 1}), 80), true, true},
      {SocketAddress::v6(v6({0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}), 9), false, true},
      {SocketAddress::v6(v6({0, 0, 0, 0, 0, 0xffff, 0x7f09, 0x0909}), 9), false, true},
      {SocketAddress::v6(v6({0, 0, 0, 0, 0, 0xffff, 0x0a00, 1}), 9), false, false},
      {SocketAddress::v6(v6({0, 0, 0, 0, 0, 0, 0x7f00, 1}), 9), false, false},  // IPv4-compatible
      {SocketAddress::v6(v6({0, 0, 0, 0, 0, 0, 0, 2}), 9), false, false},
      {SocketAddress::v6(v6({1, 0, 0, 0, 0, 0, 0, 1}), 9), false, false},
      {SocketAddress::v6(v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 80, 0, 2), false, false},
      {SocketAddress::v6({}, 0), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.address.is_loopback_excluding_v4_mapped(), c.excluding_v4_mapped) << c.address.to_string();
    EXPECT_EQ(c.address.is_loopback_including_v4_mapped(), c.including_v4_mapped) << c.address.to_string();
  }
}

TEST(SocketAddress, PartsAndEquality) {
  const SocketAddress a = SocketAddress::v4({192, 0, 2, 1}, 27015);
  EXPECT_TRUE(a.is_v4());
  EXPECT_EQ(a.v4_bits(), 0xC0000201u);
  EXPECT_EQ(a.v4_octets(), (std::array<std::uint8_t, 4>{192, 0, 2, 1}));
  EXPECT_EQ(a.v6_octets(), Octets6{});
  EXPECT_EQ(a, SocketAddress::v4(0xC0000201u, 27015));
  EXPECT_EQ(SocketAddress{}, SocketAddress::v4({0, 0, 0, 0}, 0));

  const Octets6 bytes = v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 5});
  const SocketAddress b = SocketAddress::v6(bytes, 443, 7, 3);
  EXPECT_TRUE(b.is_v6());
  EXPECT_FALSE(b.v4_bits());
  EXPECT_EQ(b.v4_octets(), (std::array<std::uint8_t, 4>{}));
  EXPECT_EQ(b.v6_octets(), bytes);
  EXPECT_EQ(b.port(), 443);
  EXPECT_EQ(b.flow_info(), 7u);
  EXPECT_EQ(b.scope_id(), 3u);

  // Equality compares every field, including flow info, scope id and port.
  EXPECT_NE(b, SocketAddress::v6(bytes, 443, 8, 3)) << "flow info is part of the address";
  EXPECT_NE(b, SocketAddress::v6(bytes, 443, 7, 4)) << "the scope id is part of the address";
  EXPECT_NE(b, SocketAddress::v6(bytes, 444, 7, 3));
  EXPECT_NE(SocketAddress::v4({0, 0, 0, 0}, 0), SocketAddress::v6({}, 0)) << "families differ";
  EXPECT_NE(SocketAddress::v4({127, 0, 0, 1}, 1), SocketAddress::v6(v6({0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}), 1));
}

}  // namespace
}  // namespace tolv::util
