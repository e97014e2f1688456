/*
 * Checks a freshly built runtime context and its session id, then the LRU cache behind the
 * return-flow table. The context tests drive a ManualClock so the time part of the id is fixed.
 * The cache tests cover eviction of the least recently used entry, the reset of a reused slot, and
 * a long random run compared step by step against a list kept in recency order.
 */
#include "runtime/data_plane/runtime_context.hpp"

#include <unistd.h>

#include <chrono>
#include <list>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "state/clock.hpp"

namespace tolv::runtime {
namespace {

using util::SocketAddress;

// A fresh context has no active route, empty tables, a return-flow cache at full capacity and
// counters at their first values. take_packet_sequence returns the current value and then
// increments, so two calls give 1 and then 2.
TEST(RuntimeContext, StartsEmptyWithItsCountersAtTheirFirstValues) {
  auto clock = std::make_shared<state::ManualClock>();
  RuntimeContext ctx = new_runtime_context(clock);
  EXPECT_FALSE(ctx.overlay_active_route);
  EXPECT_FALSE(ctx.direct_active_route);
  EXPECT_FALSE(ctx.active_destination());
  EXPECT_TRUE(ctx.flows.empty());
  EXPECT_TRUE(ctx.traffic_sessions.empty());
  EXPECT_TRUE(ctx.first_packets.empty());
  EXPECT_EQ(ctx.return_flows.size(), 0u);
  EXPECT_EQ(ctx.return_flows.capacity(), kReturnFlowCapacity);
  EXPECT_EQ(ctx.next_packet_sequence, 1u);
  EXPECT_EQ(ctx.next_flow_id, 0u);
  EXPECT_EQ(ctx.next_traffic_session_sequence, 1u);
  EXPECT_EQ(ctx.routing_policy_generation, 0u);
  EXPECT_FALSE(ctx.session_handles_outstanding);
  EXPECT_EQ(ctx.flow_stats_logged_at, clock->now());
  EXPECT_EQ(ctx.take_packet_sequence(), 1u);
  EXPECT_EQ(ctx.take_packet_sequence(), 2u);
}

TEST(RuntimeContext, SessionIdsCarryTimePidAndARisingSequence) {
  // The clock sits 1'700'000'000'123 ms after the epoch, so both ids must begin
  // "1700000000123-<pid>-". The global counter is shared by every context in the process, so a's
  // number can be anything from 1 up, and b, built right after it, is exactly one higher.
  auto clock = std::make_shared<state::ManualClock>(state::WallInstant{} + std::chrono::milliseconds(1'700'000'000'123));
  RuntimeContext a = new_runtime_context(clock);
  RuntimeContext b = new_runtime_context(clock);
  const std::string prefix = "1700000000123-" + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(a.runtime_session_id.starts_with(prefix)) << a.runtime_session_id;
  ASSERT_TRUE(b.runtime_session_id.starts_with(prefix)) << b.runtime_session_id;
  const auto seq_a = std::stoull(a.runtime_session_id.substr(prefix.size()));
  const auto seq_b = std::stoull(b.runtime_session_id.substr(prefix.size()));
  EXPECT_GE(seq_a, 1u);
  EXPECT_EQ(seq_b, seq_a + 1);
}

// A wall clock one day before the epoch must still yield a time part of 0 rather than a wrapped or
// negative number.
TEST(RuntimeContext, AClockBefore1970GivesZeroTime) {
  auto clock = std::make_shared<state::ManualClock>(state::WallInstant{} - std::chrono::hours(24));
  RuntimeContext ctx = new_runtime_context(clock);
  EXPECT_TRUE(ctx.runtime_session_id.starts_with("0-")) << ctx.runtime_session_id;
  EXPECT_EQ(format_runtime_session_id(0, 42, 1), "0-42-1");
}

// Each n gives its own IPv4 address, while ports repeat every 100 values of n, so keys differ by
// address only.
SocketAddress game(std::uint32_t n) { return SocketAddress::v4(0x0A000000u + n, static_cast<std::uint16_t>(27000 + n % 100)); }

// Fills the cache with game(0) through game(999), then touches game(0) with find. Inserting
// game(5000) must evict game(1), now the least recently used, and keep game(0), the oldest
// inserted. ReturnFlowState(50, true) should come back with hold_ms 50 and an ordered window.
TEST(ReturnFlowCache, EvictsTheLeastRecentlyUsedNotTheOldestInserted) {
  ReturnFlowCache cache(kReturnFlowCapacity, state::SeededSocketAddressHash{7});
  for (std::uint32_t i = 0; i < kReturnFlowCapacity; ++i) {
    cache.get_or_insert(game(i), [&] { return ReturnFlowState(i, false); });
  }
  ASSERT_NE(cache.find(game(0)), nullptr);  // the oldest becomes the most recently used
  ReturnFlowState& fresh = cache.get_or_insert(game(5000), [] { return ReturnFlowState(50, true); });
  EXPECT_EQ(fresh.hold_ms, 50u);
  EXPECT_TRUE(fresh.window.ordered);
  EXPECT_EQ(cache.size(), kReturnFlowCapacity);
  EXPECT_NE(cache.peek(game(0)), nullptr);
  EXPECT_EQ(cache.peek(game(1)), nullptr);
  EXPECT_NE(cache.peek(game(2)), nullptr);
}

// With capacity 2, inserting game(3) evicts game(1), which held a payload under key 9. The new
// entry must not inherit that payload.
TEST(ReturnFlowCache, AReusedNodeStartsWithoutTheEvictedPayloads) {
  ReturnFlowCache cache(2, state::SeededSocketAddressHash{1});
  cache.get_or_insert(game(1), [] { return ReturnFlowState(0, true); }).held_payloads[9] = {1, 2, 3};
  cache.get_or_insert(game(2), [] { return ReturnFlowState(0, true); });
  ReturnFlowState& reused = cache.get_or_insert(game(3), [] { return ReturnFlowState(0, true); });
  EXPECT_TRUE(reused.held_payloads.empty());
  EXPECT_EQ(cache.peek(game(1)), nullptr);
}

// The index has no tombstones: erasing must move probe-run members back
// correctly, or later lookups miss. Checked against a plain model.
TEST(ReturnFlowCache, AgreesWithAModelUnderRandomChurn) {
  // 150 keys spread over only 5 hash values, so each bucket is shared by many keys.
  struct ConstantHash {  // collisions everywhere: the probe runs get long
    std::size_t operator()(const SocketAddress& a) const { return a.v4_bits().value_or(0) % 5; }
  };
  // The capacity of 64 is below the 150 keys used, so inserts regularly evict.
  LruCache<SocketAddress, std::uint32_t, ConstantHash> cache(64);
  std::list<std::pair<SocketAddress, std::uint32_t>> model;  // front = most recent
  std::mt19937 rng(12345);
  // Each of the 20000 seeded steps is an insert, an erase or a lookup on a random key. After every
  // step the cache size must equal the model's size.
  for (int step = 0; step < 20000; ++step) {
    const SocketAddress key = game(rng() % 150);
    const int op = static_cast<int>(rng() % 3);
    auto it = std::find_if(model.begin(), model.end(), [&](auto& e) { return e.first == key; });
    if (op == 0) {
      const std::uint32_t value = static_cast<std::uint32_t>(step);
      const std::uint32_t got = cache.get_or_insert(key, [&] { return value; });
      if (it != model.end()) {
        ASSERT_EQ(got, it->second);
        model.splice(model.begin(), model, it);
      } else {
        // The model drops its back entry, which is the least recently used, just as the cache
        // should on an insert at capacity.
        if (model.size() == 64) model.pop_back();
        model.emplace_front(key, value);
      }
    } else if (op == 1) {
      // erase must report whether the key was present.
      ASSERT_EQ(cache.erase(key), it != model.end());
      if (it != model.end()) model.erase(it);
    } else {
      const std::uint32_t* got = cache.find(key);
      ASSERT_EQ(got != nullptr, it != model.end());
      if (got) {
        ASSERT_EQ(*got, it->second);
        model.splice(model.begin(), model, it);
      }
    }
    ASSERT_EQ(cache.size(), model.size());
  }
  // for_each_key is expected to run from most to least recently used, matching the model from
  // front to back.
  std::vector<SocketAddress> order;
  cache.for_each_key([&](const SocketAddress& k) { order.push_back(k); });
  ASSERT_EQ(order.size(), model.size());
  auto m = model.begin();
  for (const auto& k : order) EXPECT_EQ(k, (m++)->first);
}

}  // namespace
}  // namespace tolv::runtime
