/*
 * Tests how idle flows are found and how their destinations' forwarding decisions are cleared. The
 * fixture gives four destinations a decision, then sets flow timestamps relative to a manual clock
 * advanced by an hour. `clear_idle_forwarding_decision` is then checked for which decisions and
 * flow entries survive and how many clear messages are logged. The table-driven
 * `partition_idle_flows` tests cover the edge cases by themselves: never-moved flows, future
 * times, an exact-threshold age, and hosts keyed without port, scope or flow information.
 */
#include "runtime/decisions/idle_decisions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "logging/capture.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "state/route_lookups.hpp"

namespace tolv::runtime {
namespace {

using namespace std::chrono_literals;

// The idle limit for the fixture tests: a flow whose later timestamp is 30,000 ms old or more
// counts as idle.
constexpr std::uint64_t kIdleMs = 30'000;
// kServer and kServerOtherPort are one host that differs only by port; the other three constants
// are separate hosts.
const auto kServer = util::SocketAddress::v4(0x0A000001u, 27015);
const auto kServerOtherPort = util::SocketAddress::v4(0x0A000001u, 27016);
const auto kQuiet = util::SocketAddress::v4(0x0A000002u, 27015);
const auto kReturnsOnly = util::SocketAddress::v4(0x0A000003u, 27015);
const auto kNeverMoved = util::SocketAddress::v4(0x0A000004u, 27015);

class IdleDecisions : public ::testing::Test {
 protected:
  // Every destination except kServerOtherPort gets decision 5, so each test starts with those four
  // decided.
  IdleDecisions() : state(state::new_client_core_state(1, clock)), ctx(new_runtime_context(clock)) {
    for (const auto& dest : {kServer, kQuiet, kReturnsOnly, kNeverMoved}) decide(dest, 5);
  }
  // Begins a decision and accepts an inline route to the destination itself, which is what
  // `decided` later finds through destination_decision_id.
  void decide(const util::SocketAddress& dest, std::uint64_t id) {
    state->routes().begin_forwarding_decision(dest, id, 0);
    state->routes().accept_forwarding_decision_entry(
        dest, id, state::InlineRoute{dest, nullptr, 0, 0, 0, state::ForwardingDecisionReason::None}, nullptr);
  }
  // A flow whose outbound and return last moved `out_ago` and `ret_ago` ago (none: never).
  void flow(const util::SocketAddress& dest, std::optional<std::chrono::milliseconds> out_ago,
            std::optional<std::chrono::milliseconds> ret_ago) {
    // operator[] creates the entry if needed; a direction passed as nullopt keeps its default,
    // meaning it never moved.
    FlowStats& f = ctx.flows[dest];
    const Instant now = clock->now();
    if (out_ago) f.last_outbound_at = now - *out_ago;
    if (ret_ago) f.last_return_at = now - *ret_ago;
    // The Unix stamps say nothing about ages: a wall clock stepped far back.
    f.last_outbound_at_ms = 1;
    f.last_return_at_ms = 1;
  }
  // True while the state still holds a decision id for the destination.
  bool decided(const util::SocketAddress& dest) const {
    return state::destination_decision_id(*state, dest).has_value();
  }

  // Declared before state and ctx, so it is built first; the constructor's initializers pass it to
  // both.
  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  std::shared_ptr<state::ClientCoreState> state;
  RuntimeContext ctx;
  // Collects log messages so a test can count them with find.
  logging::CaptureSink capture;
};

// kServer's own flow is idle at 31 s, but the active 27016 flow holds its host, so it keeps its
// decision and loses only its flow entry. kQuiet's later time is exactly 30 s old, which is idle.
// kReturnsOnly's return at 29,999 ms keeps it active.
TEST_F(IdleDecisions, QuietDestinationsLoseTheirDecisionActiveOnesKeepIt) {
  clock->advance(1h);
  flow(kServer, 31s, 31s);             // idle, but its other port is active
  flow(kServerOtherPort, 1s, 40s);     // active
  flow(kQuiet, 30s, 45s);              // idle: exactly the threshold
  flow(kReturnsOnly, 10min, 29'999ms); // returns keep it active
  flow(kNeverMoved, std::nullopt, std::nullopt);

  clear_idle_forwarding_decision(*state, ctx, clock->now(), kIdleMs);
  EXPECT_TRUE(decided(kServer));
  EXPECT_FALSE(decided(kQuiet));
  EXPECT_TRUE(decided(kReturnsOnly));
  EXPECT_FALSE(decided(kNeverMoved));
  EXPECT_FALSE(ctx.flows.contains(kServer));
  EXPECT_TRUE(ctx.flows.contains(kServerOtherPort));
  EXPECT_FALSE(ctx.flows.contains(kQuiet));
  const auto cleared = capture.find("idle forwarding decision cleared");
  // One message for each cleared decision: kQuiet and kNeverMoved.
  ASSERT_EQ(cleared.size(), 2u);
}

TEST_F(IdleDecisions, AHostKeepsItsDecisionWhileAnyFlowToItIsActiveAndMappedV6IsAnotherHost) {
  const auto host = util::parse_socket_address("203.0.113.7:27015").value();
  const auto v4 = util::parse_socket_address("192.0.2.1:27015").value();
  decide(host, 6);
  decide(v4, 7);
  clock->advance(1h);
  flow(host, 40s, 40s);
  flow(util::parse_socket_address("203.0.113.7:27016").value(), 1s, std::nullopt);
  flow(v4, 40s, std::nullopt);
  flow(util::parse_socket_address("[::ffff:192.0.2.1]:27015").value(), 1s, 1s);

  clear_idle_forwarding_decision(*state, ctx, clock->now(), kIdleMs);
  EXPECT_TRUE(decided(host));
  EXPECT_FALSE(decided(v4)) << "an active flow to ::ffff:192.0.2.1 does not hold 192.0.2.1";
  EXPECT_EQ(ctx.flows.size(), 2u);
}

// Parses address text for the cases; every text used here is expected to parse.
util::SocketAddress at(std::string_view text) { return util::parse_socket_address(text).value(); }

// Sorted so the expected lists do not depend on the table's iteration order.
std::vector<std::string> texts(std::vector<util::SocketAddress> addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.to_string());
  std::ranges::sort(out);
  return out;
}

// Each case fills a fresh table, partitions it at now_ms with idle_ms, and checks the idle list
// and host probes. Example "age exactly 30,000": the later of 970,000 and 960,000 is 970,000, and
// 1,000,000 − 970,000 = 30,000 is not below the limit, so the flow is idle.
TEST(PartitionIdleFlows, IdleFlowsAndActiveHosts) {
  using std::nullopt;
  // Times in ms on the monotonic clock; none: that direction never moved.
  struct Flow {
    util::SocketAddress dest;
    std::optional<std::int64_t> outbound_ms;
    std::optional<std::int64_t> return_ms;
  };
  struct Case {
    const char* name;
    std::int64_t now_ms;
    std::uint64_t idle_ms;
    std::vector<Flow> flows;
    std::vector<std::string> idle;
    std::vector<std::string> active_hosts;  // one flow of each host in the set, probed with other ports
    // Hosts that must not report active, also probed with ports no flow uses.
    std::vector<std::string> quiet_hosts;
  };
  const auto a = at("198.51.100.1:27015");
  const auto b = at("198.51.100.2:27015");
  const std::vector<Case> cases = {
      {"empty table", 1'000'000, 30'000, {}, {}, {}, {"198.51.100.1:1"}},
      {"limit 0: every flow idle, future ones too",
       1'000'000, 0, {{a, 1'000'000, 1'000'000}, {b, 2'000'000, nullopt}},
       {"198.51.100.1:27015", "198.51.100.2:27015"}, {}, {"198.51.100.1:1", "198.51.100.2:1"}},
      {"never moved is idle", 1'000'000, 30'000, {{a, nullopt, nullopt}}, {"198.51.100.1:27015"}, {},
       {"198.51.100.1:1"}},
      {"never moved is idle even before the limit has passed since the clock's start",
       10, 30'000, {{a, nullopt, nullopt}}, {"198.51.100.1:27015"}, {}, {}},
      {"a time after now is age 0", 1'000'000, 30'000, {{a, 1'500'000, nullopt}}, {}, {"198.51.100.1:9"}, {}},
      {"age 25,000 of the later time is active", 1'000'000, 30'000, {{a, 960'000, 975'000}}, {}, {"198.51.100.1:9"},
       {}},
      {"age exactly 30,000 is idle", 1'000'000, 30'000, {{a, 970'000, 960'000}}, {"198.51.100.1:27015"}, {},
       {"198.51.100.1:9"}},
      {"one port idle, another active",
       1'000'000, 30'000, {{at("203.0.113.7:27015"), 900'000, 900'000}, {at("203.0.113.7:27016"), 999'000, nullopt}},
       {"203.0.113.7:27015"}, {"203.0.113.7:1"}, {}},
      {"two active ports are one host",
       1'000'000, 30'000, {{a, 999'000, nullopt}, {at("198.51.100.1:27016"), nullopt, 999'000}}, {},
       {"198.51.100.1:1"}, {"198.51.100.2:27015"}},
      {"IPv4 and its IPv4-mapped form are different hosts",
       1'000'000, 30'000, {{at("192.0.2.1:27015"), 999'000, nullopt}, {at("[::ffff:192.0.2.1]:27015"), 1, 1}},
       {"[::ffff:192.0.2.1]:27015"}, {"192.0.2.1:27015"}, {"[::ffff:192.0.2.1]:27015"}},
      {"the mapped form active leaves the IPv4 host quiet",
       1'000'000, 30'000, {{at("192.0.2.1:27015"), 1, nullopt}, {at("[::ffff:192.0.2.1]:27015"), 999'000, 1}},
       {"192.0.2.1:27015"}, {"[::ffff:192.0.2.1]:1"}, {"192.0.2.1:27015"}},
      {"an IPv6 host is its address bytes alone",
       1'000'000, 30'000,
       {{util::SocketAddress::v6(at("[2001:db8::1]:0").v6_octets(), 27015, 7, 3), 999'000, nullopt},
        {at("[2001:db8::2%4]:27015"), nullopt, 1}},
       {"[2001:db8::2%4]:27015"}, {"[2001:db8::1%9]:1"}, {"[2001:db8::2%4]:27015"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table per case, so no flow carries over between cases.
    SocketAddressMap<FlowStats> table(0, state::SeededSocketAddressHash{7});
    // Instants are offsets from the default Instant, so the ms values in the cases are exact clock
    // positions.
    auto instant = [](std::int64_t ms) { return Instant{} + std::chrono::milliseconds(ms); };
    for (const Flow& f : c.flows) {
      FlowStats& stats = table[f.dest];
      if (f.outbound_ms) stats.last_outbound_at = instant(*f.outbound_ms);
      if (f.return_ms) stats.last_return_at = instant(*f.return_ms);
    }
    // Host probes below use ports and scopes that differ from the flows', so they check that only
    // the address identifies a host.
    const IdleFlowPartition split = partition_idle_flows(table, instant(c.now_ms), c.idle_ms);
    EXPECT_EQ(texts(split.idle), c.idle);
    for (const auto& text : c.active_hosts) EXPECT_TRUE(split.host_active(at(text))) << text;
    for (const auto& text : c.quiet_hosts) EXPECT_FALSE(split.host_active(at(text))) << text;
    // Equal sizes show the set holds one entry per host: "two active ports are one host" expects
    // exactly one.
    EXPECT_EQ(split.active_hosts.size(), c.active_hosts.size());
  }
}

TEST(PartitionIdleFlows, TheIdleListKeepsTheFlowsFlowInformationAndScope) {
  SocketAddressMap<FlowStats> table(0, state::SeededSocketAddressHash{7});
  const auto scoped = util::SocketAddress::v6(at("[fe80::1]:0").v6_octets(), 27015, 0x12345, 4);
  // operator[] inserts default stats, so the flow never moved and is idle even at the default
  // Instant.
  table[scoped];
  const IdleFlowPartition split = partition_idle_flows(table, Instant{}, 30'000);
  ASSERT_EQ(split.idle.size(), 1u);
  // The idle entry equals the full scoped address, so flow information and scope survive even
  // though the host key ignores them.
  EXPECT_EQ(split.idle[0], scoped);
  EXPECT_TRUE(split.active_hosts.empty());
}

}  // namespace
}  // namespace tolv::runtime
