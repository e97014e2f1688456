/*
 * Exercises rt::Semaphore through its public surface. It checks that a request with no free permit
 * is refused at once and takes nothing, and that permits come back both when destroyed and when
 * assigned over. It also checks that a permit can outlive the semaphore it came from, and that
 * four threads racing on three permits never hold more than three at once.
 */
#include "rt/semaphore.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolv::rt {
namespace {

TEST(SemaphoreTest, PermitsAreTakenWithoutWaitingAndReturnWithTheirOwner) {
  Semaphore slots(2);
  auto a = slots.try_acquire();
  auto b = slots.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(slots.try_acquire()) << "all taken: refused at once";
  EXPECT_EQ(slots.available(), 0u) << "a refusal takes nothing";

  // Move-constructing from *a empties a's permit, so resetting the optional afterwards gives
  // nothing back and the count stays at 0.
  Semaphore::Permit moved = std::move(*a);
  a.reset();
  EXPECT_EQ(slots.available(), 0u) << "a moved-from permit returns nothing";
  // Move assignment releases the permit that moved held (the one from a) before taking b's, so the
  // count goes from 0 to 1.
  moved = std::move(*b);
  EXPECT_EQ(slots.available(), 1u) << "assigning over a permit returns the one it held";
  b.reset();
  { Semaphore::Permit gone = std::move(moved); }
  EXPECT_EQ(slots.available(), 2u);
}

TEST(SemaphoreTest, APermitOutlivesEveryHandle) {
  // The lambda's Semaphore is destroyed before held is checked; only the shared state that the
  // permit keeps remains.
  std::optional<Semaphore::Permit> held = [] {
    const Semaphore slots(1);
    return slots.try_acquire();
  }();
  ASSERT_TRUE(held);
  held.reset();  // returns into state kept alive by the permit
}

TEST(SemaphoreTest, ThreadsRacingNeverHoldMoreThanThePermits) {
  constexpr std::size_t kPermits = 3;
  Semaphore slots(kPermits);
  std::atomic<std::size_t> holding{0};
  std::atomic<std::size_t> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto permit = slots.try_acquire();
        if (!permit) continue;
        // now counts the holders at this moment, this thread included; most records the largest
        // such count seen across all threads.
        const std::size_t now = holding.fetch_add(1) + 1;
        std::size_t seen = most.load();
        // A compare-and-swap maximum: on failure seen is reloaded, and the loop ends once seen is
        // already at least now.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        holding.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), kPermits);
  // Each permit is dropped at the end of its iteration, so all three are back once every thread
  // has joined.
  EXPECT_EQ(slots.available(), kPermits);
}

}  // namespace
}  // namespace tolv::rt
