/*
 * Tests rule lookup for both directions and the chaos path for probe replies. The ProbeReplies
 * fixture builds core state on a manual clock, so times are fixed. Its set_rule replaces the whole
 * chaos state with one rule whose epoch is the current clock time. Scripted random sources fix
 * every draw, a recording handler shows what was handed on, and the scheduler's length and pop_due
 * show what was held back.
 */
#include "transport/chaos_emulation.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "networking/overlay-protocol/scripted_random.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"

namespace tolv::transport {
namespace {

using overlay_protocol::ChaosLossIndependent;
using overlay_protocol::test::ScriptedRandom;
using overlay_protocol::test::unit_draw;
using std::chrono::milliseconds;

const util::SocketAddress kNode = util::SocketAddress::v4({192, 0, 2, 10}, 4000);
const std::array<std::uint8_t, 16> kV6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// All other rule fields keep their defaults: no latency, no jitter and the default inbound loss.
state::ChaosPathRule rule(std::uint64_t route_id, std::optional<util::SocketAddress> address) {
  state::ChaosPathRule r;
  r.route_id = route_id;
  r.address = address;
  return r;
}

TEST(ChaosRules, OutboundByRouteInboundByWholeSourceAddress) {
  state::ChaosState snapshot;
  // Three rules share route id 7. The addressless one comes first to show that outbound lookup
  // ignores addresses.
  snapshot.path_rules = {
      rule(7, std::nullopt),                                    // outbound only
      rule(7, kNode),
      rule(8, util::SocketAddress::v6(kV6, 4000, 5, 2)),
      rule(7, util::SocketAddress::v4({192, 0, 2, 10}, 4001)),
  };
  EXPECT_EQ(find_chaos_rule_outbound(snapshot, 7), &snapshot.path_rules[0]) << "the first rule, address or not";
  EXPECT_EQ(find_chaos_rule_outbound(snapshot, 9), nullptr);

  struct Case {
    const char* name;
    std::uint64_t route_id;
    util::SocketAddress source;
    const state::ChaosPathRule* expected;
  };
  // Inbound matching compares the whole address. The IPv6 cases that change only flow info or only
  // scope id miss. The IPv4-mapped case misses kNode's rule because the families differ.
  const Case cases[] = {
      {"address and port", 7, kNode, &snapshot.path_rules[1]},
      {"other port", 7, util::SocketAddress::v4({192, 0, 2, 10}, 4001), &snapshot.path_rules[3]},
      {"no rule for the port", 7, util::SocketAddress::v4({192, 0, 2, 10}, 4002), nullptr},
      {"other route", 8, kNode, nullptr},
      {"IPv6 exact", 8, util::SocketAddress::v6(kV6, 4000, 5, 2), &snapshot.path_rules[2]},
      {"IPv6 other flow info", 8, util::SocketAddress::v6(kV6, 4000, 6, 2), nullptr},
      {"IPv6 other scope id", 8, util::SocketAddress::v6(kV6, 4000, 5, 3), nullptr},
      {"IPv4-mapped is another family", 7, util::SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 10}, 4000), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_chaos_rule_inbound(snapshot, c.route_id, c.source), c.expected);
  }
}

// Records the length and source of each reply handed on. `answer` lets a test make the handler
// refuse, to see its result come back.
class RecordingHandler final : public OverlayProbeReplyHandler {
 public:
  bool handle_overlay_probe_reply(std::span<const std::uint8_t> datagram, const util::SocketAddress& source) override {
    lengths.push_back(datagram.size());
    sources.push_back(source);
    return answer;
  }
  std::vector<std::size_t> lengths;
  std::vector<util::SocketAddress> sources;
  bool answer = true;
};

// Fills with 0xAB, writes the two type bytes and as much of the big-endian route id at offset 26
// as the length allows. With route 5 and a length of at least 34, bytes 26 to 32 are 0 and byte 33
// is 5. A length of 2 holds only the type.
std::vector<std::uint8_t> probe_reply(std::size_t length, std::uint64_t route_id) {
  std::vector<std::uint8_t> bytes(length, 0xAB);
  if (length >= 1) bytes[0] = 0x00;
  if (length >= 2) bytes[1] = 0x07;
  for (std::size_t i = 0; i < 8 && 26 + i < length; ++i) bytes[26 + i] = static_cast<std::uint8_t>(route_id >> (56 - 8 * i));
  return bytes;
}

class ProbeReplies : public ::testing::Test {
 protected:
  void set_rule(state::ChaosPathRule r) {
    state::ChaosState snapshot;
    snapshot.epoch = clock->now();
    snapshot.path_rules = {r};
    state->probing().chaos_config().store(std::move(snapshot));
  }

  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  std::shared_ptr<state::ClientCoreState> state = state::new_client_core_state(1, clock);
  // The capacity is large enough that no case here fills it.
  ProbeReplyScheduler replies{4096};
  RecordingHandler handler;
};

TEST_F(ProbeReplies, BadInputAndRulesTable) {
  auto delayed = rule(5, kNode);
  delayed.latency_in_ms = 5;
  auto lossy = rule(5, kNode);
  // The case names read this as loss probability 100, which drops every matching reply.
  lossy.inbound = ChaosLossIndependent{100};
  // Keeps the 100 loss and adds latency, but without an address it never matches inbound, so the
  // reply is handed on at once.
  auto addressless = lossy;
  addressless.address.reset();
  addressless.latency_in_ms = 5;
  struct Case {
    const char* name;
    std::optional<state::ChaosPathRule> rule;
    std::vector<std::uint8_t> datagram;
    bool taken;
    std::size_t handed;
    std::size_t scheduled;
  };
  std::vector<std::uint8_t> not_probe = probe_reply(64, 5);
  // A second byte other than 07 makes the datagram a non-probe.
  not_probe[1] = 0x05;
  const Case cases[] = {
      {"one byte", std::nullopt, {0x00}, false, 0, 0},
      {"another type", std::nullopt, not_probe, false, 0, 0},
      {"63 bytes: taken and dropped", std::nullopt, probe_reply(63, 5), true, 0, 0},
      {"two bytes: taken and dropped", std::nullopt, probe_reply(2, 5), true, 0, 0},
      {"no rule: handed on at once", std::nullopt, probe_reply(64, 5), true, 1, 0},
      {"longer, no delay: handed on whole", std::nullopt, probe_reply(80, 5), true, 1, 0},
      {"rule for another route", rule(6, kNode), probe_reply(64, 5), true, 1, 0},
      {"rule without address never matches inbound", addressless, probe_reply(64, 5), true, 1, 0},
      {"p = 100 drops", lossy, probe_reply(64, 5), true, 0, 0},
      {"5 ms latency: scheduled", delayed, probe_reply(64, 5), true, 0, 1},
      {"delayed but longer than 64: dropped", delayed, probe_reply(65, 5), true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases without a rule store an addressless rule for route 999, which matches nothing inbound.
    set_rule(c.rule.value_or(rule(999, std::nullopt)));
    handler.lengths.clear();
    replies.clear();
    // Each case gets a fresh empty script, so no draws carry over between cases.
    ScriptedRandom no_draws({});
    EXPECT_EQ(delay_probe_reply_by_chaos(replies, c.datagram, kNode, handler, *state, no_draws), c.taken);
    EXPECT_EQ(handler.lengths.size(), c.handed);
    if (c.handed == 1) {
      // A reply handed on keeps its full length, such as the 80-byte case.
      EXPECT_EQ(handler.lengths[0], c.datagram.size());
    }
    EXPECT_EQ(replies.len(), c.scheduled);
  }
}

TEST_F(ProbeReplies, ADelayedReplyComesDueAfterItsLatency) {
  auto delayed = rule(5, kNode);
  delayed.latency_in_ms = 5;
  delayed.jitter_in_ms = 2;
  set_rule(delayed);
  // u2 = 0.25 makes the jitter sample zero: exactly the latency.
  ScriptedRandom draws({unit_draw(0.5), unit_draw(0.25)});
  // The handler's refusal does not matter on the delayed path, which returns true without calling
  // it.
  handler.answer = false;
  EXPECT_TRUE(delay_probe_reply_by_chaos(replies, probe_reply(64, 5), kNode, handler, *state, draws));
  // One microsecond before the 5 ms latency, nothing is due yet.
  EXPECT_FALSE(replies.pop_due(clock->now() + milliseconds(5) - std::chrono::microseconds(1)));
  const auto due = replies.pop_due(clock->now() + milliseconds(5));
  ASSERT_TRUE(due);
  EXPECT_EQ(due->item.source, kNode);
  EXPECT_EQ(due->item.bytes[1], 0x07);

  // The handler's answer is the result when nothing holds the reply back.
  set_rule(rule(6, kNode));
  // Route 6's rule misses route 5, so the reply is handed on at once and the handler's false comes
  // back.
  EXPECT_FALSE(delay_probe_reply_by_chaos(replies, probe_reply(64, 5), kNode, handler, *state, draws));
}

TEST_F(ProbeReplies, AFullSchedulerDropsTheReplySilently) {
  auto delayed = rule(5, kNode);
  delayed.latency_in_ms = 1;
  set_rule(delayed);
  // Capacity one: the first delayed reply fills the scheduler.
  ProbeReplyScheduler tiny(1);
  ScriptedRandom no_draws({});
  EXPECT_TRUE(delay_probe_reply_by_chaos(tiny, probe_reply(64, 5), kNode, handler, *state, no_draws));
  // The second push finds the scheduler full. The reply is still reported as taken and never
  // reaches the handler.
  EXPECT_TRUE(delay_probe_reply_by_chaos(tiny, probe_reply(64, 5), kNode, handler, *state, no_draws));
  EXPECT_EQ(tiny.len(), 1u);
  EXPECT_TRUE(handler.lengths.empty());
}

}  // namespace
}  // namespace tolv::transport
