// What the data plane and its configuration take from outside, one hostile input
// after another: each kind of line is written once, then at most once per
// interval, carrying in `burst` the number of inputs it stands for.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "bypass/bypass.hpp"
#include "interceptor/proxy.hpp"
#include "logging/capture.hpp"
#include "runtime/roads/return_road.hpp"
#include "state/client_core_state.hpp"

namespace tolv::runtime {
namespace {

using namespace std::chrono_literals;

// Registered as an overlay peer by the fixture, so refusals from this address are handled rather
// than ignored.
const auto kPeer = util::SocketAddress::v4(0x0A000011u, 6000);
const auto kGameClient = util::SocketAddress::v4(0x7F000001u, 40000);

class NoProbes : public transport::OverlayProbeReplyHandler {
 public:
  bool handle_overlay_probe_reply(std::span<const std::uint8_t>, const util::SocketAddress&) override { return false; }
};

// Builds a 32-byte datagram of zeros with byte 1 set to 8 and the route id written big-endian into
// bytes 18 to 25; route id 1 puts 0x01 in byte 25 only.
std::vector<std::uint8_t> refusal(std::uint64_t route_id) {
  std::vector<std::uint8_t> d(32, 0);
  d[1] = 8;
  for (int i = 0; i < 8; ++i) d[18 + i] = static_cast<std::uint8_t>(route_id >> (8 * (7 - i)));
  return d;
}

class LogFloods : public ::testing::Test {
 protected:
  // Makes kPeer a known overlay peer before any test sends from it.
  LogFloods() { state->packet_path().add_overlay_peers(std::vector{kPeer}); }

  std::shared_ptr<state::ClientCoreState> state = state::new_client_core_state(1);
  NoProbes probes;
  transport::ProbeReplyScheduler replies{16};
  RefusalThrottle refusals = new_refusal_throttle();
  boost::asio::io_context io;
  // The socket is constructed but never opened; the test only drives take_datagram, which needs no
  // socket I/O.
  interceptor::ProxyInterceptor proxy{boost::asio::ip::udp::socket(io), util::SocketAddress::v4(0x7F000001u, 27015)};
  bypass::BypassTrie trie;
  measurement::EventRateLimiter malformed = bypass::malformed_cidr_log();
  // Base time for the floods; each flood begins one hour later than the one before.
  Instant t0 = Instant{} + 1000s;
};

TEST_F(LogFloods, EachKindIsOneLinePerIntervalWithItsBurst) {
  struct Flood {
    std::string message;
    std::string target;
    logging::Level level;
    std::chrono::seconds interval;
    // Hostile input number i at `at`; where the sender can vary a value (route
    // id, source port, list entry), each input carries another.
    std::function<void(std::uint64_t i, Instant at)> send;
    std::string field;        // names input 0 in the first line
    std::string first_value;
  };
  // One byte over the proxy's captured-payload limit, so every take_datagram is rejected; the
  // expected first value "2049" implies a limit of 2048.
  const std::vector<std::uint8_t> oversize(interceptor::kMaxCapturedPayload + 1, 0xEE);
  const std::vector<std::uint8_t> small(8, 0x11);
  const std::vector<Flood> floods = {
      {"route dispatch nack observed", "tolv_service::runtime", logging::Level::kWarn, kRefusalLogInterval,
       [&](std::uint64_t i, Instant at) {
         auto& counters = state->packet_path().packet_counters();
         // Route id i + 1, so each input names another route and input 0 logs route_id 1.
         EXPECT_TRUE(handle_route_dispatch_nack(refusal(i + 1), kPeer, counters, refusals, probes, replies, *state, at));
       },
       "route_id", "1"},
      {"proxy payload too large", "tolv_service::interceptor::proxy", logging::Level::kWarn,
       interceptor::kProxyLogInterval, [&](std::uint64_t, Instant at) {
         EXPECT_FALSE(proxy.take_datagram(oversize, kGameClient, at).has_value());
       },
       "len", "2049"},
      {"proxy sender tracked", "tolv_service::interceptor::proxy", logging::Level::kInfo,
       interceptor::kProxyLogInterval,
       [&](std::uint64_t i, Instant at) {
         const auto source = util::SocketAddress::v4(0x7F000001u, static_cast<std::uint16_t>(1024 + i));
         ASSERT_TRUE(proxy.take_datagram(small, source, at).has_value());
         EXPECT_EQ(proxy.tracked_sender(), source) << "replies follow the sender, logged or not";
       },
       "src", "127.0.0.1:1024"},
      {"bypass cidr malformed", "tolv_service::bypass", logging::Level::kWarn, bypass::kMalformedCidrLogInterval,
       [&](std::uint64_t i, Instant at) { bypass::parse_bypass_cidr(trie, "bad-" + std::to_string(i), malformed, at); },
       "cidr", "bad-0"},
  };
  constexpr std::uint64_t kInputs = 5000;
  Instant start = t0;
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.message);
    // Far from the previous flood: the proxy's two floods share one proxy.
    start += 1h;
    logging::CaptureSink capture(logging::Level::kDebug);
    // Spreads the inputs evenly inside one interval; with a 10 s interval, for example, 5000
    // inputs are 2 ms apart, so all but the first fall in the held-back window.
    const auto step = std::chrono::duration_cast<std::chrono::nanoseconds>(flood.interval) / kInputs;
    for (std::uint64_t i = 0; i < kInputs; ++i) flood.send(i, start + step * i);
    // This extra input lands exactly one interval after the first, ending the window: it writes
    // the second line with burst 5000, the 4999 held back plus itself.
    flood.send(kInputs, start + flood.interval);

    const auto lines = capture.find(flood.message);
    EXPECT_EQ(lines.size(), 2u);
    // Skipping the field checks avoids indexing past a short result while later floods are still
    // checked.
    if (lines.size() != 2) continue;  // the next flood still gets its check
    EXPECT_EQ(lines[0].level, flood.level);
    EXPECT_EQ(lines[0].target, flood.target);
    EXPECT_EQ(lines[0].field(flood.field), flood.first_value);
    EXPECT_EQ(lines[0].field("burst"), "1");
    EXPECT_EQ(lines[1].field("burst"), std::to_string(kInputs)) << "the line and the inputs held back before it";
  }
  // Input 0 and the final input are logged and inputs 1 to 4999 are held back, so the throttled
  // counter reads 4999 even though every route id differs.
  EXPECT_EQ(state->packet_path().packet_counters().get(state::PacketCounter::RouteDispatchRefusalsThrottled),
            kInputs - 1)
      << "a refusal held back over all route ids counts as throttled";
}

}  // namespace
}  // namespace tolv::runtime
