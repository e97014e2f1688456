/*
 * Tests the return road of the overlay socket. Each datagram goes first to
 * handle_route_dispatch_nack, which takes refusals and probe replies; what it declines must
 * classify as a data frame and then goes to handle_egress_return, which yields a ReturnPacket,
 * ReturnDrop or ReturnFatal. The fixture installs one overlay route for two game addresses but
 * gives only one of them a reply address, so every drop reason can be reached from the same state.
 * Further tests cover refusal throttling, the guard that ends the run on repeated unstamped frames
 * from the egress, overlay peer membership, and the rate limiting of warnings and receive-error
 * lines.
 */
#include "runtime/roads/return_road.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "state/client_core_state.hpp"
#include "transport/overlay_data.hpp"

namespace tolv::runtime {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Each address has its own role. kEgress and kEntry are the route's egress and its only ingress
// entry, and kStranger is in no route or peer set. kGame has both a route and a reply address,
// kUnrouted has no route, and kUnknownFlow has a route but no reply address. kLocal is the reply
// address mapped to kGame.
const auto kEgress = util::SocketAddress::v4(0x0A000001u, 5000);
const auto kEntry = util::SocketAddress::v4(0x0A000002u, 5001);
const auto kStranger = util::SocketAddress::v4(0x0A000009u, 5009);
const auto kGame = util::SocketAddress::v4(0xC0A80001u, 27015);
const auto kUnrouted = util::SocketAddress::v4(0xC0A80002u, 27015);
const auto kUnknownFlow = util::SocketAddress::v4(0xC0A80003u, 27015);
const auto kLocal = util::SocketAddress::v4(0x7F000001u, 40000);

// Counts every probe reply and always claims it, so a test can see whether a datagram reached the
// probe path.
class CountingProbes : public transport::OverlayProbeReplyHandler {
 public:
  bool handle_overlay_probe_reply(std::span<const std::uint8_t>, const util::SocketAddress&) override {
    ++replies;
    return true;
  }
  int replies = 0;
};

// Fills `length` bytes with 0xAA and puts b0 and b1 in the first two bytes. Only from 32 bytes on
// does it write a header: the sequence big-endian at 14..17, the route id big-endian at 18..25,
// the game server's IPv4 octets at 26..29 and its port big-endian at 30..31. For route 7, bytes
// 18..24 are 0 and byte 25 is 7. A 31-byte frame therefore carries no route and no address.
Bytes frame(std::uint8_t b0, std::uint8_t b1, std::size_t length, std::uint64_t route_id = 7,
            util::SocketAddress game = kGame, std::uint32_t sequence = 1) {
  Bytes d(length, 0xAA);
  if (length > 0) d[0] = b0;
  if (length > 1) d[1] = b1;
  if (length >= 32) {
    for (int i = 0; i < 4; ++i) d[14 + i] = static_cast<std::uint8_t>(sequence >> (8 * (3 - i)));
    for (int i = 0; i < 8; ++i) d[18 + i] = static_cast<std::uint8_t>(route_id >> (8 * (7 - i)));
    const auto ip = game.v4_octets();
    std::copy(ip.begin(), ip.end(), d.begin() + 26);
    d[30] = static_cast<std::uint8_t>(game.port() >> 8);
    d[31] = static_cast<std::uint8_t>(game.port());
  }
  return d;
}

class ReturnRoadTest : public ::testing::Test {
 protected:
  // kGame and kUnknownFlow get the same route under decision 9. Each one must first report no
  // decision in progress and then have its entry accepted. Only kGame gets a reply address, which
  // is what separates the missing-route drop from the unknown-flow drop. The route lists kEntry as
  // the ingress of route 7, with route byte 1 and a dedup value of 40; a delivered packet reports
  // that value as hold_ms.
  ReturnRoadTest() : state(state::new_client_core_state(1)), ctx(new_runtime_context(state->shared_clock())) {
    auto route = std::make_shared<state::OverlayRouteRecord>();
    route->destination = kGame;
    route->egress_addr = kEgress;
    route->ingress_routes = {{7, "", "", "", kEntry, "", 1, {}, {}}};
    route->route_byte = 1;
    route->return_dedup_value = 40;
    for (const auto& dest : {kGame, kUnknownFlow}) {
      EXPECT_FALSE(state->routes().begin_forwarding_decision(dest, 9, 0));
      EXPECT_TRUE(state->routes().accept_forwarding_decision_entry(dest, 9, state::SharedRoute{route}, nullptr));
    }
    ctx.reply_addresses.insert_or_assign(kGame, kLocal);
  }

  std::shared_ptr<state::ClientCoreState> state;
  RuntimeContext ctx;
  CountingProbes probes;
  transport::ProbeReplyScheduler replies{16};
  RefusalThrottle throttle = new_refusal_throttle();
  UnstampedReturnGuard guard;
  Instant t0 = Instant{} + 1000s;
};

TEST_F(ReturnRoadTest, DatagramsFromOutsideGetTheirOutcome) {
  enum Outcome { NotTaken, Taken, Drop, Packet };
  struct Case {
    std::string name;
    Bytes datagram;
    util::SocketAddress source;
    Outcome outcome;
    std::string log;  // "" for none
  };
  const std::vector<Case> cases = {
      {"empty", {}, kEgress, NotTaken, ""},
      {"31 bytes of type 1 is no frame", frame(0, 1, 31), kEgress, NotTaken, ""},
      {"probe reply of 2 bytes", frame(0, 7, 2), kStranger, Taken, ""},
      {"probe reply of 3000 bytes", frame(0, 7, 3000), kStranger, Taken, ""},
      {"refusal naming no route", frame(0, 8, 32, 0), kEntry, Taken, "route dispatch nack sentinel"},
      {"refusal of route 7", frame(0, 8, 40, 7), kEgress, Taken, "route dispatch nack observed"},
      {"a stranger's refusal is taken unlogged", frame(0, 8, 40, 8), kStranger, Taken, ""},
      {"a stranger's sentinel is taken unlogged", frame(0, 8, 32, 0), kStranger, Taken, ""},
      {"31-byte refusal is not one", frame(0, 8, 31, 7), kStranger, NotTaken, ""},
      {"refusal with copy byte 1 is not one", frame(1, 8, 32, 7), kStranger, NotTaken, ""},
      {"frame from an unknown source", frame(0, 1, 40), kStranger, Drop, "overlay packet unknown source"},
      {"frame for a server without overlay route", frame(0, 1, 40, 7, kUnrouted), kEntry, Drop,
       "return packet missing overlay route"},
      {"frame for a flow without reply address", frame(0, 1, 40, 7, kUnknownFlow), kEgress, Drop,
       "return packet unknown local flow"},
      {"unstamped frame once", frame(0, 1, 40, 7, util::SocketAddress::v4(0u, 27015)), kEgress, Drop,
       "return packet from Egress with unstamped header dropped"},
      {"frame from an entry node", frame(1, 1, 2080), kEntry, Packet, ""},
  };
  // Every datagram tries the refusal path first. For Drop and Packet cases that path must decline,
  // and the datagram must classify as a data frame before handle_egress_return sees it. The
  // throttle and the guard are shared across all cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::CaptureSink capture(logging::Level::kDebug);
    auto& counters = state->packet_path().packet_counters();
    const bool taken = handle_route_dispatch_nack(c.datagram, c.source, counters, throttle, probes, replies, *state, t0);
    if (c.outcome == Taken || c.outcome == NotTaken) {
      EXPECT_EQ(taken, c.outcome == Taken);
    } else {
      ASSERT_FALSE(taken);
      ASSERT_EQ(transport::classify_overlay_datagram(c.datagram), transport::OverlayDatagramKind::DataFrame);
      auto got = handle_egress_return(c.datagram, c.source, t0, *state, ctx, guard);
      if (c.outcome == Drop) {
        EXPECT_TRUE(std::holds_alternative<ReturnDrop>(got));
      } else {
        ASSERT_TRUE(std::holds_alternative<ReturnPacket>(got));
        const auto& p = std::get<ReturnPacket>(got);
        EXPECT_EQ(p.local_game, kLocal);
        EXPECT_EQ(p.game_server, kGame);
        EXPECT_EQ(p.payload.size(), 2048u);
        EXPECT_EQ(p.copy_index, 1);
        EXPECT_TRUE(p.ordered);
        EXPECT_EQ(p.hold_ms, 40u);
      }
    }
    // A case without an expected line must leave the debug-level capture empty; any other case
    // must produce its named line exactly once.
    if (c.log.empty()) {
      EXPECT_TRUE(capture.events().empty()) << capture.events()[0].message;
    } else {
      EXPECT_EQ(capture.find(c.log).size(), 1u);
    }
  }
}

TEST_F(ReturnRoadTest, RefusalsAreThrottledPerRouteForASecondAndOverAllRoutes) {
  logging::CaptureSink capture(logging::Level::kDebug);
  auto& counters = state->packet_path().packet_counters();
  auto refuse = [&](std::uint64_t route, Instant at) {
    return handle_route_dispatch_nack(frame(0, 8, 32, route), kEgress, counters, throttle, probes, replies, *state, at);
  };
  auto throttled_debug_lines = [&] { return capture.find("route dispatch nack throttled").size(); };
  // Route 5 at t0 is logged with burst 1. At +500 ms it falls within its own second and writes the
  // per-route throttled line. Route 6 at +600 ms and route 5 at +1200 ms are held only by the
  // interval over all routes, so they write nothing. Route 7 at exactly kRefusalLogInterval is
  // logged again with burst 3. All five are counted, and three of them are throttled.
  EXPECT_TRUE(refuse(5, t0));
  EXPECT_TRUE(refuse(5, t0 + 500ms));   // within the second of route 5
  EXPECT_TRUE(refuse(6, t0 + 600ms));   // another route, within the interval over all routes
  EXPECT_TRUE(refuse(5, t0 + 1200ms));  // route 5's second is over; the interval is not
  EXPECT_TRUE(refuse(7, t0 + kRefusalLogInterval));
  EXPECT_EQ(counters.get(state::PacketCounter::RouteDispatchRefusals), 5u);
  EXPECT_EQ(counters.get(state::PacketCounter::RouteDispatchRefusalsThrottled), 3u);
  EXPECT_EQ(throttled_debug_lines(), 1u) << "only the per-route throttle writes its line";
  const auto observed = capture.find("route dispatch nack observed");
  ASSERT_EQ(observed.size(), 2u);
  EXPECT_EQ(observed[0].field("route_id"), "5");
  EXPECT_EQ(observed[0].field("burst"), "1");
  EXPECT_EQ(observed[1].field("route_id"), "7");
  EXPECT_EQ(observed[1].field("src"), kEgress.to_string());
  EXPECT_EQ(observed[1].field("burst"), "3");
  // 256 more routes push route 5 out: within its second it is no longer throttled per route.
  const Instant later = t0 + 2 * kRefusalLogInterval;
  refuse(5, later);
  // These are 256 distinct routes, 100 through 355, refused at later+100 ms. Afterwards route 5 at
  // +200 ms writes no per-route throttled line, as if it were new. The refusal at +300 ms writes
  // that line again.
  for (std::uint64_t r = 100; r < 356; ++r) refuse(r, later + 100ms);
  capture.clear();
  refuse(5, later + 200ms);
  EXPECT_EQ(throttled_debug_lines(), 0u);
  refuse(5, later + 300ms);
  EXPECT_EQ(throttled_debug_lines(), 1u);
}

TEST_F(ReturnRoadTest, UnstampedFramesEndTheRunOnlyWhenTheEgressKeepsSendingThem) {
  // The drop line is seen even though capture starts at error level, and the fatal line is written
  // whatever the limiter says.
  logging::CaptureSink capture(logging::Level::kError);
  // The header carries kGame's address with port 0, which is the unstamped form used here.
  const auto unstamped = frame(0, 1, 40, 7, util::SocketAddress::v4(kGame.v4_bits().value(), 0));
  // From an entry node that is not the egress: dropped however many.
  for (int i = 0; i < 150; ++i) {
    EXPECT_TRUE(std::holds_alternative<ReturnDrop>(handle_egress_return(unstamped, kEntry, t0, *state, ctx, guard)));
  }
  // From the egress: 99 dropped; a valid frame in between starts the count anew.
  for (int i = 0; i < 99; ++i) handle_egress_return(unstamped, kEgress, t0, *state, ctx, guard);
  EXPECT_TRUE(std::holds_alternative<ReturnPacket>(handle_egress_return(frame(0, 1, 40), kEgress, t0, *state, ctx, guard)));
  for (int i = 0; i < 99; ++i) {
    EXPECT_TRUE(std::holds_alternative<ReturnDrop>(handle_egress_return(unstamped, kEgress, t0, *state, ctx, guard)));
  }
  // Spread over more than 10 s they never add up to 100.
  EXPECT_TRUE(std::holds_alternative<ReturnDrop>(handle_egress_return(unstamped, kEgress, t0 + 11s, *state, ctx, guard)));
  // Counting from t0+11 s, the frame at 11 s, these 98 and the next frame make 100 within the
  // window. That hundredth frame yields ReturnFatal naming the egress.
  for (int i = 0; i < 98; ++i) handle_egress_return(unstamped, kEgress, t0 + 12s, *state, ctx, guard);
  auto last = handle_egress_return(unstamped, kEgress, t0 + 12s, *state, ctx, guard);
  ASSERT_TRUE(std::holds_alternative<ReturnFatal>(last));
  EXPECT_EQ(std::get<ReturnFatal>(last).source, kEgress);
  // One limited line per 30 s for the drops, the fatal line whatever the limiter.
  const auto dropped = capture.find("return packet from Egress with unstamped header dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].field("burst"), "1");
  EXPECT_EQ(capture.find("FATAL: return packet from Egress with unstamped header — Egress proto mismatch. Client "
                         "cannot attribute returns to a game flow without risking cross-destination dedup "
                         "contamination. Aborting runtime.")
                .size(),
            1u);
}

// The source check believes registered peers and entry nodes of Valve relay
// answers besides the nodes of installed routes; a bundle's egress node alone
// is not enough.
TEST_F(ReturnRoadTest, PeersAreRegisteredAddressesEntryNodesAndRouteNodes) {
  const auto peer = util::SocketAddress::v4(0x0A000011u, 6000);
  const auto relay_entry = util::SocketAddress::v4(0x0A000012u, 6001);
  const auto relay_egress = util::SocketAddress::v4(0x0A000013u, 6002);
  state->packet_path().add_overlay_peers(std::vector{peer});
  // The relay node map is replaced by a modified copy: one node is seen as an entry, and the other
  // only as an egress.
  state->probing().valve_sdr_relay_nodes().update([&](const state::NodeMap& current) {
    state::NodeMap next = current;
    next[relay_entry].seen_as_entry = true;
    next[relay_egress].seen_as_egress = true;
    return next;
  });
  const auto& routes = state->packet_path().destination_routes();
  struct Case {
    util::SocketAddress source;
    bool peer;
  };
  // Peers are matched by the full socket address, so the registered peer's IP with port 6003 is
  // not a peer.
  for (const auto& c : {Case{peer, true}, Case{relay_entry, true}, Case{relay_egress, false}, Case{kEgress, true},
                        Case{kEntry, true}, Case{kStranger, false}, Case{util::SocketAddress::v4(0x0A000011u, 6003), false}}) {
    EXPECT_EQ(is_overlay_peer(*state, routes, c.source), c.peer) << c.source.to_string();
  }
  // A registered peer's refusal counts; adding a known peer again changes nothing.
  const auto before = state->packet_path().overlay_peers().load();
  state->packet_path().add_overlay_peers(std::vector{peer});
  EXPECT_TRUE(state->packet_path().overlay_peers().load() == before);
  auto& counters = state->packet_path().packet_counters();
  EXPECT_TRUE(handle_route_dispatch_nack(frame(0, 8, 32, 5), peer, counters, throttle, probes, replies, *state, t0));
  // The stranger's refusal is still taken but not counted, so the refusal counter stays at 1.
  EXPECT_TRUE(handle_route_dispatch_nack(frame(0, 8, 32, 5), kStranger, counters, throttle, probes, replies, *state, t0));
  EXPECT_EQ(counters.get(state::PacketCounter::RouteDispatchRefusals), 1u);
}

// Anyone can send to the overlay socket: each warning of the return road is
// one line per 30 s that says how many datagrams it stands for.
TEST_F(ReturnRoadTest, FloodsLogOneLinePerIntervalWithTheirBurst) {
  struct Case {
    std::string message;
    Bytes datagram;
    util::SocketAddress source;
    std::string field;
  };
  const std::vector<Case> cases = {
      {"overlay packet unknown source", frame(0, 1, 40), kStranger, "src"},
      {"return packet missing overlay route", frame(0, 1, 40, 7, kUnrouted), kEntry, "game_addr"},
      {"return packet unknown local flow", frame(0, 1, 40, 7, kUnknownFlow), kEgress, "game_addr"},
      {"return packet from Egress with unstamped header dropped",
       frame(0, 1, 40, 7, util::SocketAddress::v4(kGame.v4_bits().value(), 0)), kEntry, "src"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    logging::CaptureSink capture(logging::Level::kDebug);
    // A fresh guard for each case keeps the unstamped count from carrying over. Its source is
    // kEntry, so it never turns fatal.
    UnstampedReturnGuard fresh;
    // The 100 datagrams, 10 ms apart, fit in one interval. The first is logged with burst 1 and
    // the other 99 are held. The datagram at +30 s is logged with burst 100, the 99 held plus
    // itself. The unstamped line also carries a running total of 101.
    for (int i = 0; i < 100; ++i) handle_egress_return(c.datagram, c.source, t0 + i * 10ms, *state, ctx, fresh);
    handle_egress_return(c.datagram, c.source, t0 + 30s, *state, ctx, fresh);
    const auto lines = capture.find(c.message);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].field("burst"), "1");
    EXPECT_EQ(lines[1].field("burst"), "100");
    EXPECT_TRUE(lines[1].field(c.field).has_value());
    if (c.message.find("unstamped") != std::string::npos) {
      EXPECT_EQ(lines[1].field("total"), "101");
    }
  }
}

TEST_F(ReturnRoadTest, ReceiveErrorsAreClassifiedCountedAndLimited) {
  logging::CaptureSink capture(logging::Level::kDebug);
  ReceiveErrorCounters counters;
  struct Case {
    int err;
    ReceiveErrorClass cls;
  };
  // Three calls of each errno, 1 s apart; EBADF is the only class that is not absorbed.
  const std::vector<Case> cases = {{ECONNREFUSED, ReceiveErrorClass::PortUnreachable},
                                   {ENETRESET, ReceiveErrorClass::NetworkReset},
                                   {EMSGSIZE, ReceiveErrorClass::MessageTooLarge},
                                   {EINTR, ReceiveErrorClass::Interrupted},
                                   {EBADF, ReceiveErrorClass::Fatal}};
  for (const auto& c : cases) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(classify_overlay_receive_error({c.err, std::system_category()}, counters, t0 + i * 1s), c.cls);
    }
  }
  EXPECT_EQ(counters.classes[0].total, 3u);
  EXPECT_EQ(counters.classes[2].total, 3u);
  auto logs = capture.find("overlay udp receive error");
  ASSERT_EQ(logs.size(), 4u);  // one per absorbed class, none for the fatal one
  EXPECT_EQ(logs[2].field("error_class"), "message_too_large");
  // Classes log at different levels: message-too-large at warn, interrupted at debug.
  EXPECT_EQ(logs[2].level, logging::Level::kWarn);
  EXPECT_EQ(logs[3].level, logging::Level::kDebug);
  // The next line of a class tells how many it stands for.
  classify_overlay_receive_error({EMSGSIZE, std::system_category()}, counters, t0 + 10s);
  auto next = capture.find("overlay udp receive error");
  EXPECT_EQ(next.back().field("burst"), "3");
  EXPECT_EQ(next.back().field("total"), "4");
}

TEST_F(ReturnRoadTest, AReceiveErrorBurstIsOneLineThenOneLineForTheRest) {
  logging::CaptureSink capture(logging::Level::kDebug);
  ReceiveErrorCounters counters;
  // Drives the per-class log state directly; the slot is indexed by the enum value of the class.
  auto& log = counters.classes[static_cast<std::size_t>(ReceiveErrorClass::PortUnreachable)];
  // 100 calls within one second give one line with burst 1 and total 1, and the rest are held. At
  // +10 s one more line appears with burst 100 (the 99 held plus itself) and total 101. It carries
  // the raw OS error code that was passed in.
  for (int i = 0; i < 100; ++i) {
    log_overlay_receive_error(log, "refused", "port_unreachable", 10054, t0 + i * 10ms);
  }
  log_overlay_receive_error(log, "refused", "port_unreachable", 10054, t0 + 10s);
  const auto lines = capture.find("overlay udp receive error");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].field("burst"), "1");
  EXPECT_EQ(lines[0].field("total"), "1");
  EXPECT_EQ(lines[1].field("burst"), "100");
  EXPECT_EQ(lines[1].field("total"), "101");
  EXPECT_EQ(lines[1].field("raw_os_error"), "10054");
}

}  // namespace
}  // namespace tolv::runtime
