/*
 * Checks the overlay identifiers of a fresh client core state and the logical-id counter.
 * Concurrent takers must get distinct ids starting at 1, and the counter stops for good once it
 * reaches 2^48.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "state/client_core_state.hpp"

namespace tolv::state {
namespace {

TEST(OverlayProbeIds, FreshStoreValues) {
  auto state = new_client_core_state(7);
  EXPECT_EQ(state->overlay_identifier(), 7u) << "the value the data frames carry";
  EXPECT_EQ(state->probing().next_overlay_logical_id(), 1u);
  EXPECT_NE(state->probing().probe_outcome_counters(), nullptr);
}

TEST(OverlayProbeIds, ConcurrentTakersNeverShareAnIdAndTheLastIsBelowTwoToThe48) {
  auto state = new_client_core_state(1);
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::vector<std::uint64_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) taken[t].push_back(*state->probing().take_overlay_logical_id());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& v : taken) all.insert(v.begin(), v.end());
  // 8000 distinct values whose smallest is 1 and whose largest is 8000 can only be 1..8000, so no
  // id was skipped or repeated.
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), std::uint64_t{kThreads * kEach});

  constexpr std::uint64_t kLimit = std::uint64_t{1} << 48;
  // Jumps the counter to 2^48 - 1, the last id that can still be handed out.
  state->probing().force_next_overlay_logical_id(kLimit - 1);
  EXPECT_EQ(state->probing().take_overlay_logical_id(), kLimit - 1);
  EXPECT_EQ(state->probing().take_overlay_logical_id(), std::nullopt);
  EXPECT_EQ(state->probing().take_overlay_logical_id(), std::nullopt) << "exhausted stays exhausted";
  // Exhaustion leaves the next value at the limit rather than moving it further.
  EXPECT_EQ(state->probing().next_overlay_logical_id(), kLimit);
}

}  // namespace
}  // namespace tolv::state
