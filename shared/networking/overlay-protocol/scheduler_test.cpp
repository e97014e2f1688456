/*
 * Tests DeadlineScheduler at its due and capacity boundaries, its release order and its tie
 * handling, then the slot-based DelayedPacketScheduler: which slot each packet takes, how a full
 * table refuses, and that waiting packets are destroyed on clear and with the scheduler. Packet's
 * shared owner pointer measures destruction: its use_count minus one is the number of live packet
 * copies.
 */
#include "networking/overlay-protocol/scheduler.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "networking/overlay-protocol/delayed_packet.hpp"

namespace tolv::overlay_protocol {
namespace {

using std::chrono::milliseconds;

// A fixed base one hour past the steady clock's epoch, so no deadline depends on the real clock.
const Deadline kT0 = Deadline{} + std::chrono::hours(1);

TEST(DeadlineScheduler, EmptyAndDueBoundaries) {
  DeadlineScheduler<int> s(4);
  EXPECT_FALSE(s.pop_due(kT0 + std::chrono::hours(100)));
  EXPECT_EQ(s.next_deadline(kT0), kT0 + std::chrono::seconds(86400));

  ASSERT_TRUE(s.schedule_at(1, kT0 + milliseconds(5)));
  EXPECT_EQ(s.next_deadline(kT0), kT0 + milliseconds(5));
  // pop_due refuses only when the deadline is later than now, so one nanosecond early is not due
  // and the exact deadline is.
  EXPECT_FALSE(s.pop_due(kT0 + milliseconds(5) - std::chrono::nanoseconds(1)));
  auto due = s.pop_due(kT0 + milliseconds(5));
  ASSERT_TRUE(due) << "a deadline equal to now is due";
  EXPECT_EQ(due->item, 1);
  EXPECT_EQ(due->deadline, kT0 + milliseconds(5));
  EXPECT_TRUE(s.is_empty());
}

TEST(DeadlineScheduler, ReleasesInDeadlineOrderAndRefusesThe4097th) {
  DeadlineScheduler<int> s(4096);
  // A scrambled order of 4096 distinct deadlines.
  for (int i = 0; i < 4096; ++i) {
    // The multiplier is odd and 4096 divides 2^32, so i in 0..4095 maps to 4096 different keys, a
    // permutation.
    const int key = (i * 2654435761u) % 4096;
    // Each item equals its own delay in milliseconds, so deadline order is 0, 1, 2 and so on up to
    // 4095.
    ASSERT_TRUE(s.push(key, milliseconds(key), kT0));
  }
  EXPECT_EQ(s.len(), 4096u);
  EXPECT_FALSE(s.push(9999, milliseconds(0), kT0)) << "full: the 4097th is refused";
  auto refused = s.schedule_at(9999, kT0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), 9999) << "schedule_at hands the item back";

  int expected = 0;
  // One hour past kT0 lies beyond the latest deadline of 4095 ms, so every entry is due.
  while (auto e = s.pop_due(kT0 + std::chrono::hours(1))) {
    ASSERT_EQ(e->item, expected++);
  }
  EXPECT_EQ(expected, 4096);
}

TEST(DeadlineScheduler, EqualDeadlinesLeaveInOnePass) {
  DeadlineScheduler<int> s(8);
  s.schedule_at(1, kT0);
  s.schedule_at(2, kT0);
  s.schedule_at(3, kT0 + milliseconds(1));
  std::vector<int> out;
  while (auto e = s.pop_due(kT0)) out.push_back(e->item);
  // Sorted because entries with equal deadlines leave in no set order; item 3 is a millisecond
  // later than now and stays.
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (std::vector<int>{1, 2}));
  s.clear();
  EXPECT_TRUE(s.is_empty());
  EXPECT_EQ(s.capacity(), 8u);
}

struct Packet {
  int id = 0;
  std::shared_ptr<int> owner;  // counts live copies
};

TEST(DelayedPacketScheduler, SlotsAreTakenInOrderAndAFreedSlotIsReusedFirst) {
  DelayedPacketScheduler<Packet> s(4096);
  EXPECT_FALSE(s.next_deadline());
  EXPECT_FALSE(s.pop_due(kT0 + std::chrono::hours(1)));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.next_free_slot(), std::optional<std::size_t>(i));
    // Deadlines of 10, 9 and 8 ms: the last packet scheduled is the earliest.
    ASSERT_TRUE(s.schedule(Packet{i, nullptr}, kT0 + milliseconds(10 - i)));
  }
  EXPECT_EQ(s.next_deadline(), kT0 + milliseconds(8));
  auto first = s.pop_due(kT0 + milliseconds(8));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, 2);
  EXPECT_EQ(s.next_free_slot(), std::optional<std::size_t>(2)) << "the freed slot is the next one taken";
  ASSERT_TRUE(s.schedule(Packet{3, nullptr}, kT0));
  EXPECT_EQ(s.next_free_slot(), std::optional<std::size_t>(3));
}

TEST(DelayedPacketScheduler, FullTableHandsThePacketBackAndClearDropsEverything) {
  auto owner = std::make_shared<int>(0);
  DelayedPacketScheduler<Packet> s(4096);
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(s.schedule(Packet{i, owner}, kT0 + milliseconds(i % 7)));
  EXPECT_FALSE(s.has_free_slot());
  auto back = s.schedule(Packet{4096, owner}, kT0);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().id, 4096) << "the refused packet comes back untouched";
  back = std::unexpected(Packet{});

  auto popped = s.pop_due(kT0);
  ASSERT_TRUE(popped);
  const std::size_t freed = *s.next_free_slot();
  ASSERT_TRUE(s.schedule(Packet{5000, owner}, kT0 + milliseconds(50)));
  EXPECT_FALSE(s.has_free_slot()) << "slot " << freed << " was taken again";
  popped.reset();

  // 4096 scheduled, one popped and one added leave 4096 waiting copies; the refused packet was
  // overwritten and the popped one reset above, so neither counts.
  EXPECT_EQ(owner.use_count(), 1 + 4096);
  s.clear();
  EXPECT_EQ(owner.use_count(), 1) << "every waiting packet dropped";
  EXPECT_EQ(s.len(), 0u);
  EXPECT_FALSE(s.next_deadline());
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(s.schedule(Packet{i, nullptr}, kT0)) << "all slots free again";
}

TEST(DelayedPacketScheduler, PacketsStillWaitingGoWithTheScheduler) {
  auto owner = std::make_shared<int>(0);
  {
    DelayedPacketScheduler<Packet> s(64);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.schedule(Packet{i, owner}, kT0 + milliseconds(i)));
    // The popped packet is a temporary destroyed when the assertion ends, leaving four waiting.
    ASSERT_TRUE(s.pop_due(kT0));
    EXPECT_EQ(owner.use_count(), 1 + 4);
  }
  EXPECT_EQ(owner.use_count(), 1);
}

}  // namespace
}  // namespace tolv::overlay_protocol
