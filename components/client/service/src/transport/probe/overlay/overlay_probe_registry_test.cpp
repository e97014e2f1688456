/*
 * Tests the registry against a manual clock and small flows: which datagrams it claims, how a
 * reply completes a copy and carries its measurement, what holds a reply back, how expiry with and
 * without late registrations behaves, and how reservations are counted. Each flow holds the
 * receiving side of its result channel, and a test reads completions from it to see what the
 * registry sent. Every copy is registered only after its slot cell was claimed, as a live flow
 * would do.
 */
#include "transport/probe/overlay/overlay_probe_registry.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>

#include "networking/overlay-protocol/probe_messages.hpp"
#include "state/clock.hpp"

namespace tolv::overlay_probe {
namespace {

using namespace std::chrono_literals;
namespace op = overlay_protocol;
using probe_runtime::CopyLateReply;
using probe_runtime::CopyReplied;
using probe_runtime::CopyTimedOut;
using probe_runtime::SlotCompletion;

const util::SocketAddress kEntry = util::SocketAddress::v4({127, 0, 0, 1}, 4100);

// Bytes 34 to 37 take two big-endian 16-bit words; the tests below show the first becoming the
// terminal value and the second adding whole seconds to the terminal instant, with both zero
// carrying no measurement.
std::array<std::uint8_t, 64> reply_bytes(std::uint64_t key, std::uint16_t first_word = 0, std::uint16_t second_word = 0) {
  std::array<std::uint8_t, 64> b{};
  op::encode_overlay_probe_request(op::OverlayProbeFields{9, key, 1000, 77, {1, 2, 3, 4}}, b);
  b[1] = op::kOverlayProbeReplyType;
  b[34] = first_word >> 8, b[35] = first_word & 0xFF;
  b[36] = second_word >> 8, b[37] = second_word & 0xFF;
  return b;
}

// One flow with `slots` slot cells and a result channel of `capacity`.
struct Flow {
  Flow(std::size_t slots, std::size_t late_bound, std::size_t capacity) {
    auto [tx, rx] = rt::mpsc::channel<OverlayCopyCompletion>(capacity);
    shared = std::make_shared<OverlayFlowShared>(slots, late_bound, std::move(tx));
    results.emplace(std::move(rx));
  }
  std::shared_ptr<OverlayFlowShared> shared;
  std::optional<CompletionReceiver> results;

  // Never waits: empty when the channel holds no completion.
  std::optional<CopyOutcome> next() {
    auto r = results->try_recv();
    return r ? std::optional(std::move(*r)) : std::nullopt;
  }
};

class RegistryTest : public ::testing::Test {
 protected:
  // Receive instants come from this clock, so advancing it fixes the exact received time a reply
  // reports.
  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  std::shared_ptr<OverlayProbeRegistry> registry = std::make_shared<OverlayProbeRegistry>(clock);

  // A pending copy of logical sequence `s`; its cell holds `sent` when given.
  std::shared_ptr<SendInstantCell> add_copy(Flow& flow, std::uint64_t key, LogicalSequence s, std::uint16_t copy,
                                            std::optional<Instant> sent) {
    auto cell = std::make_shared<SendInstantCell>();
    cell->sent = sent;
    // Claims the slot cell first; a reply whose cell holds another sequence is dropped as stale.
    probe_runtime::claim_slot(flow.shared->cell_of(s), s);
    registry->register_overlay_probe_copy(key, OverlayRegistration{kEntry, s, copy, cell, flow.shared});
    return cell;
  }
  ReplyHandling reply(std::uint64_t key, const util::SocketAddress& from = kEntry) {
    const auto b = reply_bytes(key);
    return registry->handle_overlay_probe_reply(b, b.size(), from);
  }
};

TEST_F(RegistryTest, DatagramsThatAreNotOverlayProbeRepliesAndBadRepliesLeaveEveryEntry) {
  Flow flow(4, 0, 8);
  const Instant sent = clock->now();
  add_copy(flow, 0x10000, 1, 0, sent);
  auto node_echo_request = reply_bytes(0x10000);
  node_echo_request[1] = 0x04;
  auto node_echo_reply = reply_bytes(0x10000);
  node_echo_reply[1] = 0x05;
  const auto good = reply_bytes(0x10000);
  const auto unknown = reply_bytes(0x20000);
  struct Case {
    const char* what;
    std::span<const std::uint8_t> bytes;
    util::SocketAddress from;
    ReplyHandling want;
  };
  const std::array<std::uint8_t, 2> short_echo = {0x00, 0x05};
  // Only datagrams with other type bytes or too short to tell are refused; every 00 07 datagram is
  // consumed, even a truncated one or one from the wrong host or port, yet none of these complete
  // the copy.
  const std::vector<Case> cases = {
      {"00 04 on the overlay path", node_echo_request, kEntry, ReplyHandling::NotOverlayProbeReply},
      {"two-byte 00 05", short_echo, kEntry, ReplyHandling::NotOverlayProbeReply},
      {"one byte", std::span(good).first(1), kEntry, ReplyHandling::NotOverlayProbeReply},
      {"64-byte 00 05", node_echo_reply, kEntry, ReplyHandling::NotOverlayProbeReply},
      {"63-byte 00 07", std::span(good).first(63), kEntry, ReplyHandling::Consumed},
      {"unknown key", unknown, kEntry, ReplyHandling::Consumed},
      {"right host, other port", good, util::SocketAddress::v4({127, 0, 0, 1}, 4101), ReplyHandling::Consumed},
      {"other host, same port", good, util::SocketAddress::v4({127, 0, 0, 2}, 4100), ReplyHandling::Consumed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own buffer holding exactly its bytes.
    std::vector<std::uint8_t> copy(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(registry->handle_overlay_probe_reply(copy, copy.size(), c.from), c.want);
    EXPECT_EQ(registry->entry_count(), 1u);
    EXPECT_FALSE(flow.next());
  }
  // The length argument counts, not the buffer.
  EXPECT_EQ(registry->handle_overlay_probe_reply(good, 40, kEntry), ReplyHandling::Consumed);
  EXPECT_EQ(registry->entry_count(), 1u);
}

TEST_F(RegistryTest, FirstReplyCompletesOnceWithTheCommittedInstantAndTerminalMeasurement) {
  Flow flow(4, 0, 8);
  const Instant sent = clock->now();
  add_copy(flow, 0x10000, 1, 0, sent);
  // Two copies of sequence 1, so the second reply tests the duplicate path.
  add_copy(flow, 0x10001, 1, 1, sent);
  // The received instant becomes sent + 25 ms.
  clock->advance(25ms);
  const auto b = reply_bytes(0x10000, 300, 2);
  // Through the data-plane interface, where true means consumed.
  EXPECT_TRUE(static_cast<transport::OverlayProbeReplyHandler&>(*registry).handle_overlay_probe_reply(b, kEntry));
  auto first = flow.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sequence, 1u);
  EXPECT_EQ(first->copy_index, 0u);
  const auto& r = std::get<CopyReplied>(first->kind);
  EXPECT_EQ(r.sent, sent);
  EXPECT_EQ(r.received, sent + 25ms);
  EXPECT_EQ(r.slot.kind, SlotCompletion::Kind::First);
  ASSERT_TRUE(r.terminal);
  EXPECT_EQ(r.terminal->value, 300u);
  // The second word of 2 puts the terminal instant 2 s after the received instant.
  EXPECT_EQ(r.terminal->at, sent + 25ms + 2s);

  // The first reply removed its entry, so repeating it completes nothing.
  EXPECT_EQ(reply(0x10000), ReplyHandling::Consumed);
  EXPECT_FALSE(flow.next()) << "a second reply finds no entry";
  ASSERT_EQ(reply(0x10001), ReplyHandling::Consumed);
  auto other = flow.next();
  ASSERT_TRUE(other);
  EXPECT_EQ(std::get<CopyReplied>(other->kind).slot.kind, SlotCompletion::Kind::Duplicate);
  EXPECT_FALSE(std::get<CopyReplied>(other->kind).terminal) << "words of zero carry no measurement";
  EXPECT_EQ(registry->entry_count(), 0u);
}

TEST_F(RegistryTest, RepliesWaitForTheSendInstantAFreeResultSlotAndALiveSlotCell) {
  // Two slot cells and a one-slot result channel, so the channel is easy to fill and the cells
  // easy to reuse.
  Flow flow(2, 0, 1);
  // No send instant yet: the reply is consumed, but the copy stays registered.
  auto unsent = add_copy(flow, 0x10000, 1, 0, std::nullopt);
  EXPECT_EQ(reply(0x10000), ReplyHandling::Consumed);
  EXPECT_EQ(registry->entry_count(), 1u) << "a copy never sent keeps its registration";
  EXPECT_FALSE(flow.next());

  unsent->sent = clock->now();
  // Fills the only result slot, so the next reply cannot take one.
  ASSERT_TRUE(flow.shared->results().try_send(CopyOutcome{9, 0, CopyTimedOut{}}));
  EXPECT_EQ(reply(0x10000), ReplyHandling::Consumed);
  EXPECT_EQ(registry->entry_count(), 1u) << "a full result channel leaves the copy to time out";
  (void)flow.next();

  // The slot cell moved on to sequence 3 (same cell with two slots).
  probe_runtime::claim_slot(flow.shared->cell_of(3), 3);
  EXPECT_EQ(reply(0x10000), ReplyHandling::Consumed);
  EXPECT_EQ(registry->entry_count(), 0u);
  EXPECT_FALSE(flow.next()) << "a stale reply is dropped";
  // The stale reply left its result slot free, so a reservation succeeds.
  EXPECT_TRUE(flow.shared->results().try_reserve()) << "and gives its result slot back";
}

TEST_F(RegistryTest, ExpiryWithTheLateFlagLeavesABoundedLateListThatDropReleases) {
  constexpr std::size_t kBound = 2;
  // A late bound of 2 against three expiries forces one eviction.
  Flow flow(8, kBound, 16);
  for (std::uint16_t k = 0; k < 3; ++k) add_copy(flow, 0x10000 + k, k + 1, 0, clock->now());
  EXPECT_FALSE(registry->expire_overlay_registration(0x99999, true));
  for (std::uint16_t k = 0; k < 3; ++k) {
    // Each timeout emits CopyTimedOut and, with the late flag, keeps the copy as a late
    // registration.
    ASSERT_TRUE(registry->expire_overlay_registration(0x10000 + k, true));
    auto out = flow.next();
    ASSERT_TRUE(out);
    EXPECT_TRUE(std::holds_alternative<CopyTimedOut>(out->kind));
  }
  EXPECT_FALSE(registry->expire_overlay_registration(0x10001, true)) << "a late registration does not expire";
  // The late list holds only 0x10001 and 0x10002 once 0x10000 was evicted as the oldest.
  EXPECT_EQ(registry->entry_count(), kBound) << "the third expiry evicted the oldest";
  EXPECT_EQ(reply(0x10000), ReplyHandling::Consumed);
  EXPECT_FALSE(flow.next()) << "the evicted copy's reply is ignored";

  EXPECT_EQ(reply(0x10001), ReplyHandling::Consumed);
  auto late = flow.next();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->sequence, 2u);
  // No copy of sequence 2 was answered before it timed out, so the late reply reports the probe as
  // not completed.
  EXPECT_FALSE(std::get<CopyLateReply>(late->kind).completed);
  EXPECT_EQ(reply(0x10001), ReplyHandling::Consumed);
  EXPECT_FALSE(flow.next()) << "a late reply counts once";

  // Removes 0x10002, the last late registration, and closes the list.
  registry->release_late_overlay_registrations(*flow.shared);
  EXPECT_EQ(registry->entry_count(), 0u);
  add_copy(flow, 0x20000, 4, 0, clock->now());
  // After the list is closed, expiry still succeeds and emits its timeout but keeps no late
  // registration.
  ASSERT_TRUE(registry->expire_overlay_registration(0x20000, true));
  EXPECT_EQ(registry->entry_count(), 0u) << "a closed late list takes no more";
}

TEST_F(RegistryTest, ExpiryWithoutTheLateFlagOrRoomForItsCompletion) {
  // Room for late registrations, but one result slot, so expiry can be refused for want of a slot.
  Flow flow(4, 4, 1);
  add_copy(flow, 0x10000, 1, 0, clock->now());
  ASSERT_TRUE(flow.shared->results().try_send(CopyOutcome{9, 0, CopyTimedOut{}}));
  EXPECT_FALSE(registry->expire_overlay_registration(0x10000, false)) << "no free result slot: try later";
  EXPECT_EQ(registry->entry_count(), 1u);
  (void)flow.next();
  // Once the slot is free the expiry goes through, and without the late flag nothing of the copy
  // is kept.
  EXPECT_TRUE(registry->expire_overlay_registration(0x10000, false));
  EXPECT_EQ(registry->entry_count(), 0u);
  (void)flow.next();
  EXPECT_EQ(reply(0x10000), ReplyHandling::Consumed);
  EXPECT_FALSE(flow.next()) << "without the late flag a reply after the timeout is ignored";
  EXPECT_FALSE(registry->release_overlay_registration(0x10000));
}

TEST_F(RegistryTest, LateReplyAfterAnotherCopyCompletedTheProbe) {
  Flow flow(4, 4, 8);
  add_copy(flow, 0x10000, 1, 0, clock->now());
  add_copy(flow, 0x10001, 1, 1, clock->now());
  // Copy 1 times out first and stays as a late registration.
  ASSERT_TRUE(registry->expire_overlay_registration(0x10001, true));
  // Copy 0 completes sequence 1, before the late reply arrives.
  ASSERT_EQ(reply(0x10000), ReplyHandling::Consumed);
  ASSERT_EQ(reply(0x10001), ReplyHandling::Consumed);
  (void)flow.next();
  (void)flow.next();
  // The two completions before this one are copy 1's timeout and copy 0's reply.
  auto late = flow.next();
  ASSERT_TRUE(late);
  // The late reply sees that another copy already completed sequence 1.
  EXPECT_TRUE(std::get<CopyLateReply>(late->kind).completed);
  // Copy 0's entry went with its reply.
  EXPECT_FALSE(registry->release_overlay_registration(0x10000));
}

TEST_F(RegistryTest, ReservationsAddUpGrowTheTableAndComeBackWhenDropped) {
  {
    auto a = reserve_overlay_registry_capacity(registry, 10);
    ASSERT_TRUE(a);
    auto b = reserve_overlay_registry_capacity(registry, 20);
    ASSERT_TRUE(b);
    EXPECT_EQ(registry->reserved_total(), 30u);
    // 30 plus the largest 64-bit value does not fit, which is refused as overflow.
    EXPECT_EQ(reserve_overlay_registry_capacity(registry, std::numeric_limits<std::uint64_t>::max()).error(),
              RegistryReserveError::Overflow);
    registry->limit_table_room_for_test(40);
    // 30 reserved plus 11 makes 41, past the room of 40, so growing the table fails.
    EXPECT_EQ(reserve_overlay_registry_capacity(registry, 11).error(), RegistryReserveError::GrowthFailed);
    EXPECT_EQ(registry->reserved_total(), 30u) << "a failed reservation takes nothing";
  }
  // Both reservations left the scope and gave their counts back.
  EXPECT_EQ(registry->reserved_total(), 0u);
}

}  // namespace
}  // namespace tolv::overlay_probe
