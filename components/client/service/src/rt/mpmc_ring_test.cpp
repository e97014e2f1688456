/*
 * Checks MpmcRing on one thread for order, the full case, force_push displacement, the capacity
 * clamp and release of held entries, then under contention. The threaded tests gather every item
 * from three places: items popped by consumers, items handed to the displacement callback, and
 * items drained after all threads join. They then check that this union is exactly 0..N-1.
 */
#include "rt/mpmc_ring.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolv::rt {
namespace {

// Pops until the ring reports empty, so the vector lists the entries oldest first.
template <class T>
std::vector<T> drain(MpmcRing<T>& ring) {
  std::vector<T> out;
  while (auto v = ring.pop()) out.push_back(std::move(*v));
  return out;
}

TEST(MpmcRing, KeepsOrderAndGivesTheValueBackWhenFull) {
  MpmcRing<std::string> ring(3);
  EXPECT_EQ(ring.capacity(), 3u);
  EXPECT_FALSE(ring.pop().has_value());
  // push takes T by value, so each const char* becomes a std::string.
  for (const char* s : {"a", "b", "c"}) EXPECT_FALSE(ring.push(s).has_value());
  EXPECT_EQ(ring.size(), 3u);
  // At capacity 3 the ring is full, so push stores nothing and hands "d" back inside the optional.
  EXPECT_EQ(ring.push("d"), std::optional<std::string>("d"));
  EXPECT_EQ(ring.pop(), std::optional<std::string>("a"));
  EXPECT_FALSE(ring.push("d").has_value());
  EXPECT_EQ(drain(ring), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_TRUE(ring.empty());
}

TEST(MpmcRing, ForcePushDisplacesTheOldestAndReportsIt) {
  MpmcRing<int> ring(2);
  std::vector<int> displaced;
  auto collect = [&](int&& v) { displaced.push_back(v); };
  EXPECT_EQ(ring.force_push(1, collect), 0u);
  EXPECT_EQ(ring.force_push(2, collect), 0u);
  // The ring of 2 already holds 1 and 2, so push(3) fails. force_push then pops 1 into `collect`
  // and retries successfully, returning 1.
  EXPECT_EQ(ring.force_push(3, collect), 1u);
  EXPECT_EQ(ring.force_push(4, collect), 1u);
  EXPECT_EQ(displaced, (std::vector<int>{1, 2}));
  EXPECT_EQ(drain(ring), (std::vector<int>{3, 4}));
}

TEST(MpmcRing, TinyCapacityHoldsTwoAndWrapsWithoutLeaking) {
  MpmcRing<int> tiny(1);
  // A capacity of 1 is raised to 2, so two pushes fit and the third comes back.
  EXPECT_EQ(tiny.capacity(), 2u);
  EXPECT_FALSE(tiny.push(7).has_value());
  EXPECT_FALSE(tiny.push(8).has_value());
  EXPECT_TRUE(tiny.push(9).has_value());

  auto tracked = std::make_shared<int>(0);
  {
    MpmcRing<std::shared_ptr<int>> ring(5);
    // Each force_push stores one more copy of `tracked`. Each pop on i % 3 == 0 and each
    // displacement destroys one.
    for (int i = 0; i < 1003; ++i) {
      ring.force_push(tracked, [](std::shared_ptr<int>&&) {});
      if (i % 3 == 0) ring.pop();
    }
    // Every live copy apart from `tracked` itself sits in the ring, so none leaked through pop or
    // displacement.
    EXPECT_EQ(tracked.use_count(), 1 + static_cast<long>(ring.size()));
  }
  EXPECT_EQ(tracked.use_count(), 1) << "entries left in the ring are released with it";
}

// Items are producer * kPerProducer + i, so every one is distinct.
constexpr int kProducers = 4;
constexpr int kConsumers = 2;
constexpr int kPerProducer = 20000;

// Shared sink for items from producer, consumer and draining threads; the mutex guards the
// inserts.
struct Outcome {
  std::mutex mu;
  std::vector<std::int64_t> seen;  // popped, displaced and left over
  void add(const std::vector<std::int64_t>& part) {
    std::lock_guard lk(mu);
    seen.insert(seen.end(), part.begin(), part.end());
  }
};

// Sorted, the items must read 0, 1, 2, … 79999 (4 × 20000). The size check catches loss or
// doubling overall, and the index check points at the first gap.
void expect_each_item_once(std::vector<std::int64_t> seen) {
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kProducers * kPerProducer));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    ASSERT_EQ(seen[i], static_cast<std::int64_t>(i)) << "lost or doubled near item " << i;
  }
}

// Runs the producers with `push_one` and two consumers until every producer
// is done, then collects what is left.
template <class PushOne>
void run_contended(MpmcRing<std::int64_t>& ring, Outcome& outcome, PushOne push_one) {
  // Consumers keep polling until this reaches zero.
  std::atomic<int> producing{kProducers};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      std::vector<std::int64_t> mine;
      // Producer 2's item 5 is 2 * 20000 + 5 = 40005.
      for (int i = 0; i < kPerProducer; ++i) push_one(static_cast<std::int64_t>(p) * kPerProducer + i, mine);
      outcome.add(mine);
      producing.fetch_sub(1);
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      std::vector<std::int64_t> mine;
      while (producing.load() > 0) {
        if (auto v = ring.pop()) mine.push_back(*v);
      }
      outcome.add(mine);
    });
  }
  for (auto& t : threads) t.join();
  outcome.add(drain(ring));
}

TEST(MpmcRingThreads, PushAndPopFromManyThreadsLoseNothing) {
  MpmcRing<std::int64_t> ring(64);
  Outcome outcome;
  // Retries until there is room; plain push never displaces, so `mine` stays empty.
  run_contended(ring, outcome, [&](std::int64_t v, std::vector<std::int64_t>&) {
    while (ring.push(v)) std::this_thread::yield();
  });
  expect_each_item_once(std::move(outcome.seen));
}

TEST(MpmcRingThreads, ForcePushLosesNothingButTheDisplacedItemsItReports) {
  MpmcRing<std::int64_t> ring(16);  // small, so producers displace all the time
  Outcome outcome;
  std::atomic<std::size_t> reported{0};
  std::atomic<std::size_t> counted{0};
  run_contended(ring, outcome, [&](std::int64_t v, std::vector<std::int64_t>& mine) {
    // Displaced items go to the producer's own `mine`, so they count as seen; `counted` sums
    // force_push's returns.
    counted += ring.force_push(v, [&](std::int64_t&& old) {
      mine.push_back(old);
      ++reported;
    });
  });
  EXPECT_EQ(counted.load(), reported.load()) << "the count matches the items handed over";
  expect_each_item_once(std::move(outcome.seen));
}

}  // namespace
}  // namespace tolv::rt
