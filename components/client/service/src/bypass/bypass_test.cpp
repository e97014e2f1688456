/*
 * Tests the bypass trie through its two free functions: prefixes go in through parse_bypass_cidr
 * and are probed with bypass_contains, and prefix_count shows when a repeated prefix was counted
 * once. A local wrapper gives each parse a fresh limiter, so every malformed entry is logged. A
 * log capture checks the level, target and fields of each warning. The cases fix which spellings
 * of a prefix length are accepted, the exact error text for each rejected input, and that a bad
 * entry leaves the entries before and after it in effect.
 */
#include "bypass/bypass.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/capture.hpp"

namespace tolv::bypass {
namespace {

// Spreads the four octets into the network-order array that bypass_contains expects, first octet
// first.
bool contains(const BypassTrie& trie, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return bypass_contains(trie, {a, b, c, d});
}

// Each call with a limiter of its own: every malformed entry is logged.
void parse_bypass_cidr(BypassTrie& trie, std::string_view cidr) {
  // A fresh limiter on every call means none of the warnings in these tests is held back, so each
  // malformed case sees exactly one event with burst 1.
  auto log = malformed_cidr_log();
  // The time passed is the clock's epoch; the tests only rely on the first event through a fresh
  // limiter being logged.
  bypass::parse_bypass_cidr(trie, cidr, log, std::chrono::steady_clock::time_point{});
}

TEST(BypassTrie, EmptyTrieMatchesNothing) {
  BypassTrie trie;
  EXPECT_EQ(trie.prefix_count(), 0u);
  EXPECT_FALSE(contains(trie, 0, 0, 0, 0));
  EXPECT_FALSE(contains(trie, 255, 255, 255, 255));
}

// A zero-length prefix constrains no bit, so the lowest and highest addresses both match, and it
// still counts as one prefix.
TEST(BypassTrie, DefaultRouteBypassesEverything) {
  BypassTrie trie;
  parse_bypass_cidr(trie, "0.0.0.0/0");
  EXPECT_EQ(trie.prefix_count(), 1u);
  EXPECT_TRUE(contains(trie, 0, 0, 0, 0));
  EXPECT_TRUE(contains(trie, 203, 0, 113, 7));
  EXPECT_TRUE(contains(trie, 255, 255, 255, 255));
}

// A /32 constrains all 32 bits: the neighbours one below and one above miss, and 75 differs from
// 203 only in the top bit (203 = 75 + 128), which shows the match starts at the most significant
// bit.
TEST(BypassTrie, HostPrefixMatchesOnlyThatAddress) {
  BypassTrie trie;
  parse_bypass_cidr(trie, "203.0.113.7/32");
  EXPECT_TRUE(contains(trie, 203, 0, 113, 7));
  EXPECT_FALSE(contains(trie, 203, 0, 113, 6));
  EXPECT_FALSE(contains(trie, 203, 0, 113, 8));
  EXPECT_FALSE(contains(trie, 75, 0, 113, 7));  // differs in the first bit only
}

TEST(BypassTrie, NestedPrefixesCountOnceEach) {
  BypassTrie trie;
  parse_bypass_cidr(trie, "10.0.0.0/8");
  parse_bypass_cidr(trie, "10.1.0.0/16");
  EXPECT_EQ(trie.prefix_count(), 2u);
  EXPECT_TRUE(contains(trie, 10, 1, 2, 3));
  EXPECT_TRUE(contains(trie, 10, 200, 0, 1));
  EXPECT_FALSE(contains(trie, 11, 0, 0, 1));
  parse_bypass_cidr(trie, "10.0.0.0/8");
  parse_bypass_cidr(trie, "10.1.2.3/8");  // host bits ignored: the same prefix
  EXPECT_EQ(trie.prefix_count(), 2u);
}

TEST(BypassTrie, AcceptedVariants) {
  struct Case {
    std::string cidr;
    std::array<std::uint8_t, 4> inside;
    std::array<std::uint8_t, 4> outside;
  };
  for (const Case& c : std::vector<Case>{{"10.0.0.1/+8", {10, 9, 9, 9}, {11, 0, 0, 0}},
                                         {"10.0.0.0/8/extra", {10, 0, 0, 1}, {9, 0, 0, 1}},
                                         {"192.168.0.0/000017", {192, 168, 127, 1}, {192, 168, 128, 1}}}) {
    logging::CaptureSink capture;
    BypassTrie trie;
    parse_bypass_cidr(trie, c.cidr);
    EXPECT_EQ(trie.prefix_count(), 1u) << c.cidr;
    EXPECT_TRUE(bypass_contains(trie, c.inside)) << c.cidr;
    EXPECT_FALSE(bypass_contains(trie, c.outside)) << c.cidr;
    EXPECT_FALSE(capture.contains("bypass cidr malformed")) << c.cidr;
  }
}

// Each rejected text must leave the trie empty and log one WARN whose cidr field is the input as
// given and whose error field is the exact text listed.
TEST(BypassTrie, MalformedEntriesAreLoggedAndSkipped) {
  struct Case {
    std::string cidr;
    std::string error;
  };
  // Every fault in the address part yields this same error text: leading zeros in an octet,
  // spaces, signs, out-of-range octets or a wrong octet count.
  const std::string bad_ip = "invalid IP: invalid IPv4 address syntax";
  const std::vector<Case> cases = {
      {"203.0.113.7", "missing prefix length"},
      {"10.0.0.1/33", "prefix > 32"},
      {"10.0.0.1/", "invalid prefix: cannot parse integer from empty string"},
      {"10.0.0.1/x", "invalid prefix: invalid digit found in string"},
      {"10.0.0.1/+", "invalid prefix: invalid digit found in string"},
      {"10.0.0.1/-8", "invalid prefix: invalid digit found in string"},
      {"10.0.0.1/ 8", "invalid prefix: invalid digit found in string"},
      {"10.0.0.1/4294967296", "invalid prefix: number too large to fit in target type"},
      {"010.0.0.0/8", bad_ip},
      {"10.0.0/8", bad_ip},
      {"10.0.0.256/8", bad_ip},
      {" 10.0.0.0/8", bad_ip},
      {"10.0.0.0.0/8", bad_ip},
      {"1.2.3.4 /8", bad_ip},
      {"+1.2.3.4/8", bad_ip},
      {"0001.2.3.4/8", bad_ip},
      {"/8", bad_ip},
  };
  for (const Case& c : cases) {
    logging::CaptureSink capture;
    BypassTrie trie;
    parse_bypass_cidr(trie, c.cidr);
    EXPECT_EQ(trie.prefix_count(), 0u) << c.cidr;
    EXPECT_FALSE(contains(trie, 10, 0, 0, 1)) << c.cidr;
    auto events = capture.find("bypass cidr malformed");
    ASSERT_EQ(events.size(), 1u) << c.cidr;
    EXPECT_EQ(events[0].level, logging::Level::kWarn);
    EXPECT_EQ(events[0].target, "tolv_service::bypass");
    EXPECT_EQ(events[0].field("cidr"), c.cidr);
    EXPECT_EQ(events[0].field("error"), c.error) << c.cidr;
    // The burst is 1 because each case gets a fresh limiter that has held nothing back.
    EXPECT_EQ(events[0].field("burst"), "1") << c.cidr;
  }
}

TEST(BypassTrie, MalformedEntryLeavesTheOthersInEffect) {
  logging::CaptureSink capture;
  BypassTrie trie;
  for (const char* cidr : {"10.0.0.0/8", "bogus", "172.16.0.0/12"}) parse_bypass_cidr(trie, cidr);
  EXPECT_EQ(trie.prefix_count(), 2u);
  EXPECT_TRUE(contains(trie, 172, 31, 255, 255));
  EXPECT_FALSE(contains(trie, 172, 32, 0, 0));
  EXPECT_TRUE(contains(trie, 10, 0, 0, 1));
}

}  // namespace
}  // namespace tolv::bypass
