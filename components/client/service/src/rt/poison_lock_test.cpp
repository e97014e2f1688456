/*
 * Tests the poisoning locks. An exclusive holder that leaves by an exception marks the lock
 * poisoned, but the data stays readable as it was left. Exceptions caught inside the guard's scope
 * do not poison, and neither do exceptions already in flight when the guard was taken. Read guards
 * never poison. The last test mixes shared and exclusive holders across threads.
 */
#include "rt/poison_lock.hpp"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolv::rt {
namespace {

struct Control {
  std::string lifecycle = "idle";
  int changes = 0;
};

TEST(PoisonLock, HolderUnwindingPoisonsAndTheDataStaysUsable) {
  PoisonLock<Control> lock;
  {
    auto g = lock.lock();
    EXPECT_FALSE(g.poisoned());
    g->lifecycle = "configured";
  }
  EXPECT_FALSE(lock.is_poisoned()) << "a normal release does not poison";

  // The guard records zero uncaught exceptions when taken. It sees one while the throw unwinds it,
  // so it sets the mark.
  EXPECT_THROW(
      {
        auto g = lock.lock();
        g->lifecycle = "half-written";
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  EXPECT_TRUE(lock.is_poisoned());
  auto g = lock.lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(g->lifecycle, "half-written") << "the data is handed over as the holder left it";
  g->lifecycle = "recovered";
}

TEST(PoisonLock, ExceptionsCaughtInsideTheScopeDoNotPoison) {
  PoisonLock<int> lock(0);
  {
    auto g = lock.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
      *g = 1;
    }
  }
  EXPECT_FALSE(lock.is_poisoned());
  // Taking the lock while another exception is already in flight (inside a
  // destructor during unwinding) and releasing it normally does not poison.
  struct UsesLockWhileUnwinding {
    PoisonLock<int>& l;
    ~UsesLockWhileUnwinding() {
      auto g = l.lock();
      *g = 2;
    }
  };
  try {
    UsesLockWhileUnwinding u{lock};
    throw std::runtime_error("elsewhere");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(lock.is_poisoned());
  // The temporary guard holds the lock until the end of this full expression.
  EXPECT_EQ(*lock.lock(), 2);
}

TEST(PoisonRwLock, OnlyWritersPoisonAndReadersSeeTheMark) {
  PoisonRwLock<Control> lock;
  // ReadGuard's destructor only unlocks; it has no unwinding check.
  EXPECT_THROW(
      {
        auto r = lock.read();
        throw std::runtime_error("reader failed");
      },
      std::runtime_error);
  EXPECT_FALSE(lock.is_poisoned());

  EXPECT_THROW(
      {
        auto w = lock.write();
        w->changes = 1;
        throw std::runtime_error("writer failed");
      },
      std::runtime_error);
  EXPECT_TRUE(lock.is_poisoned());
  {
    auto r = lock.read();
    EXPECT_TRUE(r.poisoned());
    EXPECT_EQ(r->changes, 1);
  }
  auto w = lock.write();
  EXPECT_TRUE(w.poisoned());
}

TEST(PoisonRwLock, SharedReadersAndExclusiveWritersAcrossThreads) {
  PoisonRwLock<std::vector<int>> lock;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&lock, t] {
      for (int i = 0; i < 2000; ++i) {
        // For each t, exactly 500 of the 2000 values of i satisfy this, so the four threads push
        // 2000 items in all.
        if ((i + t) % 4 == 0) {
          auto w = lock.write();
          w->push_back(i);
        } else {
          auto r = lock.read();
          EXPECT_LE(r->size(), 2000u);
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(lock.read()->size(), 2000u);
  EXPECT_FALSE(lock.is_poisoned());
}

}  // namespace
}  // namespace tolv::rt
