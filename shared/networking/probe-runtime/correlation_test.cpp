/*
 * Exercises the correlation layer piece by piece: error texts, the capacity formula, the atomic
 * send budget under single-threaded and concurrent use, the node-echo correlation table, and the
 * per-probe slot cells. The table tests never build frames by hand. Each request is encoded by
 * register_node_echo_send into a 64-byte buffer and turned into a reply by rewriting its type
 * byte, so every match runs through the real encoder and parser. The fixture's table has two
 * entries, so a few sends reach the full-table and entry-reuse paths. GoogleTest gives each TEST_F
 * a fresh fixture, so no table or buffer state carries between tests.
 */
#include "networking/probe-runtime/correlation.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <thread>
#include <vector>

#include "networking/overlay-protocol/probe_messages.hpp"
#include "networking/probe-runtime/flow_error.hpp"

namespace tolv::probe_runtime {
namespace {

using namespace std::chrono_literals;
namespace op = overlay_protocol;

// Used to push counters, durations and printed numbers to their widest value.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Each case checks both renderings, plus the wrapped form from
// ProbeTransportError::correlation_failed, which only prefixes the display text.
TEST(ProbeProtocolErrorTexts, DisplayAndDebugFormsOfEveryVariant) {
  using K = ProbeProtocolError::Kind;
  struct Case {
    ProbeProtocolError e;
    const char* text;
    const char* debug;
  };
  // The all-maxima cases show that every number is printed in full decimal, with no truncation.
  const Case cases[] = {
      {{K::Protocol}, "probe protocol failed: node-echo request encoding failed", "Protocol(EncodeFailed)"},
      {{K::CapacityUnavailable, 0}, "probe correlation capacity 0 could not be allocated",
       "CapacityUnavailable { capacity: 0 }"},
      {{K::CapacityUnavailable, kU64Max}, "probe correlation capacity 18446744073709551615 could not be allocated",
       "CapacityUnavailable { capacity: 18446744073709551615 }"},
      {{K::WireSequenceExhausted}, "probe wire sequence space was exhausted", "WireSequenceExhausted"},
      {{K::DuplicateReplyKey}, "probe protocol produced duplicate reply correlation key", "DuplicateReplyKey"},
      {{K::InvalidEncodedLength, 0, 72, 64}, "probe protocol encoded 72 bytes into 64 bytes of storage",
       "InvalidEncodedLength { encoded: 72, available: 64 }"},
      {{K::InvalidEncodedLength, 0, kU64Max, kU64Max},
       "probe protocol encoded 18446744073709551615 bytes into 18446744073709551615 bytes of storage",
       "InvalidEncodedLength { encoded: 18446744073709551615, available: 18446744073709551615 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(display_text(c.e), c.text);
    EXPECT_EQ(debug_text(c.e), c.debug);
    EXPECT_EQ(display_text(ProbeTransportError::correlation_failed(c.e)),
              std::string("node-echo protocol correlation failed: ") + c.text);
  }
}

// Worked numbers: 400 ms / 15.625 ms = 25.6, ceiling 26, plus one gives 27. A limit of 10 caps
// that at 10. 400 / 100 divides exactly, so 4 + 1 = 5. A zero lifetime gives 0 + 1 = 1.
TEST(CorrelationCapacity, CeilingOfLifetimeOverCadencePlusOne) {
  struct Case {
    const char* name;
    ProbeFlowTiming timing;
    std::expected<std::uint64_t, ProbeScheduleError> expected;
  };
  const Duration cadence = Duration::from_nanos(15'625'000);
  // The "limit 1" and "past 64 bits" cases share the same timing and differ only in the limit. So
  // a non-zero limit of 1 yields 1 where an unlimited flow overflows.
  const Case cases[] = {
      {"15.625 ms over 400 ms", {0, cadence, {}, 64, Duration::from_millis(400)}, 27},
      {"limited to 10", {10, cadence, {}, 64, Duration::from_millis(400)}, 10},
      {"limit 1 whatever the lifetime", {1, Duration::from_nanos(1), {}, 64, Duration::from_secs(kU64Max)}, 1},
      {"exact multiple", {0, Duration::from_millis(100), {}, 10, Duration::from_millis(400)}, 5},
      {"zero lifetime", {0, cadence, {}, 64, {}}, 1},
      {"past 64 bits", {0, Duration::from_nanos(1), {}, 64, Duration::from_secs(kU64Max)},
       std::unexpected(ProbeScheduleError::CorrelationCapacityOverflow)},
      {"zero cadence is refused, not divided by", {0, {}, {}, 64, Duration::from_millis(400)},
       std::unexpected(ProbeScheduleError::ZeroCadenceInterval)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(correlation_capacity(c.timing), c.expected);
  }
}

// Traced with a limit of 4: take 2, fail to take 3 (only 2 are left), take the other 2, then give
// them back step by step.
TEST(SendBudget, GrantsAllOrNothingAndReturnsOnRelease) {
  auto budget = new_send_budget(4);
  auto two = reserve_send_permits(budget, 2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(budget->in_use(), 2u);
  EXPECT_FALSE(reserve_send_permits(budget, 3).has_value());
  EXPECT_EQ(budget->in_use(), 2u) << "no partial grant";
  // Zero is refused outright, not granted as an empty permit.
  EXPECT_FALSE(reserve_send_permits(budget, 0).has_value());
  {
    auto more = reserve_send_permits(budget, 2);
    ASSERT_TRUE(more.has_value());
    EXPECT_EQ(more->count(), 2u);
    EXPECT_EQ(budget->in_use(), 4u);
    EXPECT_FALSE(reserve_send_permits(budget, 1).has_value());
  }
  // Leaving the block destroyed `more`, so its 2 permits went back.
  EXPECT_EQ(budget->in_use(), 2u);
  // Moving transfers the count and leaves the source at zero, so resetting the moved-from optional
  // gives nothing back.
  SendPermit moved = std::move(*two);
  two.reset();
  EXPECT_EQ(budget->in_use(), 2u) << "a moved-from permit holds nothing";
  moved.release();
  // The second release finds a zero count and changes nothing.
  moved.release();
  EXPECT_EQ(budget->in_use(), 0u);
}

// Eight threads each make 20,000 requests for 1 to 3 permits against a limit of 5. Every permit
// dies at the end of its loop iteration, so after the joins in_use must be 0 again.
TEST(SendBudget, ConcurrentReservationsNeverExceedTheLimit) {
  auto budget = new_send_budget(5);
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20'000; ++i) {
        auto permit = reserve_send_permits(budget, static_cast<std::uint16_t>(1 + (t + i) % 3));
        // Every thread may write `over`, which is why it is atomic. Each in_use read is a
        // snapshot, so the check can only catch an excess that some thread actually observes.
        if (budget->in_use() > budget->limit()) over = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(over.load());
  EXPECT_EQ(budget->in_use(), 0u);
}

struct Reply {
  std::array<std::uint8_t, 64> bytes;
};

// The table has room for two. t0 sits one hour past the epoch, so fixture instants differ from a
// default-constructed Instant{}.
class CorrelationTableTest : public ::testing::Test {
 protected:
  const util::SocketAddress target = util::SocketAddress::v4({10, 0, 0, 1}, 4000);
  const Instant t0 = Instant{} + 1h;
  CorrelationTable table = new_correlation_table(2).value();
  std::array<std::uint8_t, 64> buf{};

  // Registers copy 0 of logical sequence `s`, sent at t0, and leaves the encoded request in buf.
  // Later echo() calls depend on that buffer.
  CorrelationRegistration send(LogicalSequence s) {
    auto r = register_node_echo_send(table, target, s, 0, t0, buf);
    EXPECT_TRUE(r.has_value() && r->has_value());
    return **r;
  }
  // What a responder sends back for the request in `buf`.
  std::array<std::uint8_t, 64> echo() const {
    // The reply copies the request byte for byte and changes only byte 1 to the reply type. Every
    // other field therefore agrees with the last registration made through buf.
    auto reply = buf;
    reply[1] = op::kNodeEchoReplyType;
    return reply;
  }
  // Every reply arrives at t0 + 20 ms, so a matched attempt sent at t0 has a 20 ms round trip.
  ReplyMatch match(std::span<const std::uint8_t> datagram, const util::SocketAddress& from) {
    return match_node_echo_reply(table, from, datagram, t0 + 20ms);
  }
};

TEST_F(CorrelationTableTest, RegistersFromWireSequenceOneAndEncodesTheRequest) {
  const CorrelationRegistration r = send(7);
  // The first registration gets wire sequence 1, 64 encoded bytes, key 1, entry 0 and generation
  // 1.
  EXPECT_EQ(r, (CorrelationRegistration{1, 64, 1, 0, 1}));
  EXPECT_EQ(buf[1], op::kNodeEchoRequestType);
  EXPECT_EQ(buf[17], 1);
  // A second send takes wire sequence 2 and moves the counter to 3.
  EXPECT_EQ(send(8).wire_sequence, 2u);
  EXPECT_EQ(table.next_wire_sequence(), 3u);
}

// The cases run in order against a single registration, so "first valid reply" must come before
// "the same again". The rejected and unknown cases before them must leave the entry pending, or
// the Matched case would fail.
TEST_F(CorrelationTableTest, ClassifiesReplies) {
  const CorrelationRegistration r = send(7);
  const auto reply = echo();
  auto other_stamp = reply;
  // The test expects one flipped bit in byte 25 to be rejected as WrongTimestamp, and a changed
  // byte 17 to find no registration.
  other_stamp[25] ^= 0x01;
  auto unknown_sequence = reply;
  unknown_sequence[17] = 9;

  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    util::SocketAddress from;
    ReplyMatch::Kind kind;
    NodeEchoError rejection = NodeEchoError::InvalidFrame;
  };
  const std::vector<std::uint8_t> whole(reply.begin(), reply.end());
  // A one-byte datagram and a frame of another type are not this protocol at all. The two-byte
  // frame 0x00 0x05 is recognised as this protocol but rejected as InvalidFrame.
  const Case cases[] = {
      {"one byte", {0x00}, target, ReplyMatch::Kind::NotThisProtocol},
      {"another type", {0x00, 0x07}, target, ReplyMatch::Kind::NotThisProtocol},
      {"truncated", {0x00, 0x05}, target, ReplyMatch::Kind::Rejected, NodeEchoError::InvalidFrame},
      {"another port", whole, util::SocketAddress::v4({10, 0, 0, 1}, 4001), ReplyMatch::Kind::Rejected,
       NodeEchoError::WrongSource},
      {"another host", whole, util::SocketAddress::v4({10, 0, 0, 2}, 4000), ReplyMatch::Kind::Rejected,
       NodeEchoError::WrongSource},
      {"another timestamp", {other_stamp.begin(), other_stamp.end()}, target, ReplyMatch::Kind::Rejected,
       NodeEchoError::WrongTimestamp},
      {"never sent", {unknown_sequence.begin(), unknown_sequence.end()}, target, ReplyMatch::Kind::Unknown},
      {"first valid reply", whole, target, ReplyMatch::Kind::Matched},
      {"the same again", whole, target, ReplyMatch::Kind::Duplicate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReplyMatch m = match(c.datagram, c.from);
    EXPECT_EQ(m.kind, c.kind);
    if (c.kind == ReplyMatch::Kind::Rejected) {
      EXPECT_EQ(m.rejection, c.rejection);
    }
    if (c.kind == ReplyMatch::Kind::Matched || c.kind == ReplyMatch::Kind::Duplicate) {
      EXPECT_EQ(m.attempt, (MatchedAttempt{7, 0, t0, t0 + 20ms}));
      EXPECT_EQ(m.attempt.round_trip(), 20ms);
    }
  }
  // Once released, the same reply is Unknown rather than Duplicate, and a second release with the
  // same pair fails.
  EXPECT_TRUE(release_correlation_slot(table, r.entry_index, r.generation));
  EXPECT_EQ(match(reply, target).kind, ReplyMatch::Kind::Unknown) << "released";
  EXPECT_FALSE(release_correlation_slot(table, r.entry_index, r.generation)) << "twice";
}

// Only a Pending entry can be marked, so the second mark fails on the now Expired entry. A reply
// that arrives after expiry but before release is classified Late.
TEST_F(CorrelationTableTest, ExpiredRegistrationsAnswerLate) {
  const CorrelationRegistration r = send(3);
  ASSERT_TRUE(mark_correlation_expired(table, r.entry_index, r.generation));
  EXPECT_FALSE(mark_correlation_expired(table, r.entry_index, r.generation)) << "only a pending one";
  EXPECT_EQ(match(echo(), target).kind, ReplyMatch::Kind::Late);
}

// Each wrong reply differs from the target in only one of the two trailing v6 fields. Either
// mismatch alone gives WrongSource, and only the exact address matches.
TEST_F(CorrelationTableTest, Ipv6SourcesMustAgreeInScopeAndFlow) {
  const auto v6 = util::SocketAddress::v6({0xfe, 0x80, 15, 1}, 4000, 7, 2);
  auto reg = register_node_echo_send(table, v6, 1, 0, t0, buf);
  ASSERT_TRUE(reg && *reg);
  EXPECT_EQ(match(echo(), util::SocketAddress::v6({0xfe, 0x80, 15, 1}, 4000, 7, 3)).rejection,
            NodeEchoError::WrongSource);
  EXPECT_EQ(match(echo(), util::SocketAddress::v6({0xfe, 0x80, 15, 1}, 4000, 8, 2)).rejection,
            NodeEchoError::WrongSource);
  EXPECT_EQ(match(echo(), v6).kind, ReplyMatch::Kind::Matched);
}

TEST_F(CorrelationTableTest, FailedOrFullRegistrationsLeaveTheTableAsItWas) {
  std::array<std::uint8_t, 63> short_buf{};
  // A 63-byte buffer fails as a Protocol error without spending wire sequence 1.
  auto bad = register_node_echo_send(table, target, 1, 0, t0, short_buf);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(display_text(bad.error()), "probe protocol failed: node-echo request encoding failed");
  EXPECT_EQ(table.next_wire_sequence(), 1u);

  const CorrelationRegistration a = send(1);
  EXPECT_EQ(a.entry_index, 0u) << "the index taken by the failed call went back";
  const CorrelationRegistration b = send(2);
  // A full table is not an error: the call succeeds with an empty optional and spends no wire
  // sequence, so the counter stays at 3.
  auto full = register_node_echo_send(table, target, 3, 0, t0, buf);
  ASSERT_TRUE(full.has_value());
  EXPECT_FALSE(full->has_value());
  EXPECT_EQ(table.next_wire_sequence(), 3u);

  // Last freed, first reused; the old pair no longer names anything.
  ASSERT_TRUE(release_correlation_slot(table, a.entry_index, a.generation));
  // Entry 0, just freed, is handed out again with its generation raised by one, which makes a's
  // old pair stale.
  const CorrelationRegistration c = send(3);
  EXPECT_EQ(c.entry_index, a.entry_index);
  EXPECT_EQ(c.generation, a.generation + 1);
  EXPECT_FALSE(release_correlation_slot(table, a.entry_index, a.generation));
  // An index past the table's size is refused like any other stale pair.
  EXPECT_FALSE(release_correlation_slot(table, 99, c.generation));
  // buf now holds c's request, so echo() must match c.
  EXPECT_EQ(match(echo(), target).kind, ReplyMatch::Kind::Matched) << "the newer registration stays alive";
  (void)b;
}

TEST_F(CorrelationTableTest, RefusesOnceTheWireSequenceWrapped) {
  // The registration at the maximum value succeeds. The counter then reaches 0, which the header
  // treats as exhausted, so the next registration fails.
  table.force_next_wire_sequence(kU64Max);
  EXPECT_EQ(send(1).wire_sequence, kU64Max);
  auto exhausted = register_node_echo_send(table, target, 2, 0, t0, buf);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().kind, ProbeProtocolError::Kind::WireSequenceExhausted);
  EXPECT_EQ(display_text(exhausted.error()), "probe wire sequence space was exhausted");
}

// 27 is the capacity computed for the 15.625 ms / 400 ms flow. The loop fills the table to 27,
// then releases every other live registration. The parity alternates with `s`, and the table
// refills before the next round.
TEST(CorrelationTable, ManyRegistrationsAndReleasesKeepTheIndexExact) {
  // Reuses entries and index cells thousands of times, releasing out of order.
  auto table = new_correlation_table(27).value();
  const auto target = util::SocketAddress::v4({10, 0, 0, 1}, 4000);
  std::array<std::uint8_t, 64> buf{};
  std::vector<std::pair<CorrelationRegistration, std::array<std::uint8_t, 64>>> live;
  for (LogicalSequence s = 1; s <= 5000; ++s) {
    auto r = register_node_echo_send(table, target, s, 0, Instant{}, buf);
    ASSERT_TRUE(r && *r) << s;
    auto reply = buf;
    reply[1] = op::kNodeEchoReplyType;
    live.emplace_back(**r, reply);
    if (live.size() < 27) continue;
    for (std::size_t i = s % 2; i < live.size(); i += 2) {
      ASSERT_TRUE(release_correlation_slot(table, live[i].first.entry_index, live[i].first.generation));
    }
    std::vector<std::pair<CorrelationRegistration, std::array<std::uint8_t, 64>>> kept;
    for (std::size_t i = 1 - s % 2; i < live.size(); i += 2) kept.push_back(live[i]);
    live = kept;
    // Every registration still alive is found under its own wire sequence.
    for (const auto& [reg, bytes] : live) {
      const ReplyMatch m = match_node_echo_reply(table, target, bytes, Instant{});
      // Duplicate is allowed because a registration that survives a round was already matched in
      // an earlier round's check.
      ASSERT_TRUE(m.kind == ReplyMatch::Kind::Matched || m.kind == ReplyMatch::Kind::Duplicate) << reg.wire_sequence;
      // Logical and wire sequences agree here only because both start at 1 and advance by one per
      // successful registration.
      ASSERT_EQ(m.attempt.logical_sequence, reg.wire_sequence);
    }
  }
}

// Cell 7 completes first with nothing later done, so it is not reordered and the mark rises to 7.
TEST(SlotCells, CompletionOrderAndOwnership) {
  std::atomic<std::uint64_t> high_water{0};
  ProbeSlotCell five;
  ProbeSlotCell seven;
  claim_slot(five, 5);
  claim_slot(seven, 7);
  EXPECT_EQ(complete_slot(high_water, 7, seven), (SlotCompletion{SlotCompletion::Kind::First, false}));
  EXPECT_EQ(high_water.load(), 7u);
  // Sequence 5 completes after 7 has raised the mark, so it is reported as reordered and the mark
  // stays at 7.
  EXPECT_EQ(complete_slot(high_water, 5, five), (SlotCompletion{SlotCompletion::Kind::First, true}));
  EXPECT_EQ(high_water.load(), 7u) << "the mark only rises";
  EXPECT_EQ(complete_slot(high_water, 5, five).kind, SlotCompletion::Kind::Duplicate);
  EXPECT_TRUE(slot_completed(five, 5));

  // Reclaiming the cell for 9 resets it. Sequence 5 is no longer the owner, so it reads as Stale
  // and not completed, while 9 completes as a fresh First.
  claim_slot(five, 9);
  EXPECT_FALSE(slot_completed(five, 9));
  EXPECT_FALSE(slot_completed(five, 5));
  EXPECT_EQ(complete_slot(high_water, 5, five).kind, SlotCompletion::Kind::Stale);
  EXPECT_EQ(complete_slot(high_water, 9, five), (SlotCompletion{SlotCompletion::Kind::First, false}));
  EXPECT_EQ(high_water.load(), 9u);
}

}  // namespace
}  // namespace tolv::probe_runtime
