/*
 * Tests the row classifier on hand-built rows, the lookup walk over a fake lookup, the session
 * entry for every target description form, and the label table. FakeLookup turns a target's port
 * into the interface index and serves rows from a map filled by each test. It counts best-route
 * queries, so a test can check how many addresses were actually looked up.
 */
#include "transport/access_network.hpp"

#include <map>

#include <gtest/gtest.h>

namespace tolv::transport {
namespace {

using platform::InterfaceRow;

// Targets by port: the port picks the interface index; index 0 fails.
class FakeLookup final : public platform::InterfaceLookup {
 public:
  // Returns the port as the interface index and fails for port 0. Every call is counted, failures
  // included.
  std::expected<std::uint32_t, platform::PlatformError> best_interface(const util::SocketAddress& target) override {
    ++queries;
    if (target.port() == 0) return std::unexpected(platform::PlatformError{"GetBestInterfaceEx", {}});
    return target.port();
  }
  // Fails for any index absent from `rows`, such as 9 in the tests.
  std::expected<InterfaceRow, platform::PlatformError> interface_row(std::uint32_t index) override {
    const auto it = rows.find(index);
    if (it == rows.end()) return std::unexpected(platform::PlatformError{"GetIfEntry2", {}});
    return it->second;
  }
  std::map<std::uint32_t, InterfaceRow> rows;
  // Counts best_interface calls only; row lookups are not counted.
  int queries = 0;
};

// Same IPv4 address every time; only the port, read as the interface index, differs.
util::SocketAddress via(std::uint16_t interface_index) { return util::SocketAddress::v4({198, 51, 100, 1}, interface_index); }

TEST(AccessNetwork, ClassifierOverFakeRows) {
  struct Case {
    const char* name;
    InterfaceRow row;
    bool mixed;
    AccessNetworkType expected;
  };
  // Each row is given as type, tunnel type, physical medium, hardware flag and connector flag. The
  // case names bear this order out: "virtual switch port" lacks only the connector flag, and "no
  // hardware flag" lacks only the hardware flag.
  const Case cases[] = {
      {"wifi adapter", {71, 0, 0, true, true}, false, AccessNetworkType::Wifi},
      {"wifi by medium", {6, 0, 9, true, true}, false, AccessNetworkType::Wifi},
      {"wifi by wireless LAN medium", {1, 0, 1, false, false}, false, AccessNetworkType::Wifi},
      {"wired with both flags", {6, 0, 14, true, true}, false, AccessNetworkType::Ethernet},
      {"virtual switch port", {6, 0, 14, true, false}, false, AccessNetworkType::Other},
      {"no hardware flag", {6, 0, 14, false, true}, false, AccessNetworkType::Other},
      {"gigabit type alone", {117, 0, 0, true, true}, false, AccessNetworkType::Ethernet},
      {"VPN over 802.3", {6, 2, 14, true, true}, false, AccessNetworkType::VpnTunnel},
      {"ppp", {23, 0, 0, false, false}, false, AccessNetworkType::VpnTunnel},
      {"multilink ppp", {108, 0, 0, false, false}, false, AccessNetworkType::VpnTunnel},
      {"tunnel type 131", {131, 0, 0, false, false}, false, AccessNetworkType::VpnTunnel},
      {"wwan", {243, 0, 0, true, true}, false, AccessNetworkType::Cellular},
      {"wwan2", {244, 0, 0, true, true}, false, AccessNetworkType::Cellular},
      {"wireless WAN medium", {6, 0, 8, true, true}, false, AccessNetworkType::Cellular},
      {"loopback", {24, 0, 0, false, false}, false, AccessNetworkType::Other},
      {"mixed wins over everything", {71, 1, 9, true, true}, true, AccessNetworkType::Mixed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_interface_row(c.row, c.mixed), c.expected);
  }
}

TEST(AccessNetwork, LookupsOverTargets) {
  FakeLookup lookup;
  // Index 1 holds a Wi-Fi row and index 2 an Ethernet row; ports pick between them through via().
  lookup.rows = {{1, {71, 0, 9, true, true}}, {2, {6, 0, 14, true, true}}, {3, {131, 1, 0, false, false}}};
  const std::vector<util::SocketAddress> none;
  EXPECT_EQ(classify_access_network(none, lookup), AccessNetworkType::Unknown);
  EXPECT_EQ(classify_access_network(std::vector{via(1)}, lookup), AccessNetworkType::Wifi);
  // The same index twice is not mixed.
  EXPECT_EQ(classify_access_network(std::vector{via(2), via(2)}, lookup), AccessNetworkType::Ethernet);
  // Index 2 comes first, so its row is read, but the differing index 1 makes the result Mixed.
  EXPECT_EQ(classify_access_network(std::vector{via(2), via(1)}, lookup), AccessNetworkType::Mixed);
  EXPECT_EQ(classify_access_network(std::vector{via(0)}, lookup), AccessNetworkType::Unknown) << "best route fails";
  EXPECT_EQ(classify_access_network(std::vector{via(9)}, lookup), AccessNetworkType::Unknown) << "row fails";
  // The first target resolves fully; only the later one fails at the best-route step.
  EXPECT_EQ(classify_access_network(std::vector{via(1), via(0)}, lookup), AccessNetworkType::Unknown)
      << "a later failure spoils the whole call";
  // Here the later target's best route succeeds, but its row lookup for index 9 fails.
  EXPECT_EQ(classify_access_network(std::vector{via(1), via(9)}, lookup), AccessNetworkType::Unknown);
}

TEST(AccessNetwork, SessionTargetDescriptions) {
  FakeLookup lookup;
  lookup.rows = {{1, {71, 0, 9, true, true}}, {2, {6, 0, 14, true, true}}};
  EXPECT_EQ(classify_session_access_network(NoTarget{}, lookup), std::nullopt);
  EXPECT_EQ(classify_session_access_network(std::vector<std::string>{}, lookup), std::nullopt);
  // Zero queries proves that both none results returned before any lookup.
  EXPECT_EQ(lookup.queries, 0) << "nothing classified";
  EXPECT_EQ(classify_session_access_network(UnsupportedTargets{}, lookup), AccessNetworkType::Unknown);
  // Port 2 picks index 2, the Ethernet row.
  EXPECT_EQ(classify_session_access_network(std::string("198.51.100.1:2"), lookup), AccessNetworkType::Ethernet);
  EXPECT_EQ(classify_session_access_network(std::string("not an address"), lookup), AccessNetworkType::Unknown);
  EXPECT_EQ(classify_session_access_network(std::vector<std::string>{"198.51.100.1:1", "oops"}, lookup),
            AccessNetworkType::Unknown);
  // Reset so that the next count covers only the deduplicated call.
  lookup.queries = 0;
  // The IPv6 text also has port 1, so it resolves to index 1 as well: not mixed, hence Wifi. Two
  // distinct addresses remain after deduplication, so two queries are made.
  EXPECT_EQ(classify_session_access_network(
                std::vector<std::string>{"198.51.100.1:1", "198.51.100.1:1", "[2001:db8::1]:1"}, lookup),
            AccessNetworkType::Wifi);
  EXPECT_EQ(lookup.queries, 2) << "the duplicate counts once";
}

TEST(AccessNetwork, Labels) {
  const std::pair<std::uint32_t, std::string_view> labels[] = {
      {1, "wifi"}, {2, "ethernet"}, {3, "vpn_tunnel"}, {4, "cellular"}, {5, "mixed"},
      {6, "other"}, {7, "unknown"}, {0, "unknown"}, {42, "unknown"}};
  for (const auto& [value, label] : labels) EXPECT_EQ(access_network_label(value), label) << value;
}

}  // namespace
}  // namespace tolv::transport
