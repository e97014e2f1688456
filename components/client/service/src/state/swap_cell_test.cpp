/*
 * Tests SwapCell's reference counting and publication rules. Single-threaded tests check that a
 * loaded reference keeps its object across stores, that reserve top-ups keep counts exact over
 * many loads, and how compare_and_swap, update and store_recycled choose what to publish. Threaded
 * tests race readers against writers to check that no update is lost and that no reader sees a
 * half-written object. Every test that uses Tracked's static live counter expects it to start and
 * end at zero.
 */
#include "state/swap_cell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <vector>

namespace tolv::state {
namespace {

// Counts live objects so that the tests can see releases.
struct Tracked {
  // Shared by every test that uses Tracked, so its counts are only right if each such test
  // releases all its objects before it ends.
  static inline std::atomic<int> live{0};
  explicit Tracked(int v = 0) : value(v) { ++live; }
  Tracked(const Tracked& o) : value(o.value) { ++live; }
  Tracked(Tracked&& o) noexcept : value(o.value) { ++live; }
  ~Tracked() { --live; }
  int value;
};

TEST(SwapCell, ReaderKeepsTheVersionItLoaded) {
  {
    SwapCell<Tracked> cell(Tracked(1));
    auto first = cell.load();
    // Retiring the node of 1 drops only its unclaimed reserve and the cell's reference; the claim
    // `first` took keeps that node alive.
    cell.store(Tracked(2));
    cell.store(Tracked(3));
    EXPECT_EQ(first->value, 1);
    EXPECT_EQ(cell.load()->value, 3);
    EXPECT_EQ(Tracked::live.load(), 2) << "version 2 was released, version 1 is still read";
  }
  EXPECT_EQ(Tracked::live.load(), 0);
}

// Far more loads than one publication's reserve: the top-ups keep the count
// exact, so the object goes exactly when the last reference does.
TEST(SwapCell, ManyLoadsKeepTheCountExact) {
  {
    SwapCell<Tracked> cell(Tracked(1));
    std::vector<CellRef<Tracked>> held;
    // 200000 claims far exceed kReserve (32768); load tops up every 4096 claims from 8192 on, so
    // the claim count never reaches the reserve.
    for (int i = 0; i < 200000; ++i) {
      auto ref = cell.load();
      // Keeps every 1000th reference, 200 in all, so the object of 1 must outlive the store below
      // and go only at held.clear().
      if (i % 1000 == 0) held.push_back(ref);
    }
    cell.store(Tracked(2));
    EXPECT_EQ(Tracked::live.load(), 2);
    held.clear();
    EXPECT_EQ(Tracked::live.load(), 1) << "the old object goes with its last reader";
  }
  EXPECT_EQ(Tracked::live.load(), 0);
}

TEST(SwapCell, CompareAndSwapReportsTheObjectFound) {
  SwapCell<int> cell(1);
  auto stale = cell.load();
  cell.store(2);
  // `stale` still names the node of 1, so the swap fails and refreshes `stale` to the node of 2,
  // which the next swap then matches.
  EXPECT_FALSE(cell.compare_and_swap(stale, 5));
  EXPECT_EQ(*stale, 2);
  EXPECT_TRUE(cell.compare_and_swap(stale, 5));
  EXPECT_EQ(*cell.load(), 5);
}

TEST(SwapCell, UpdateThatKeepsPublishesNothing) {
  SwapCell<int> cell(4);
  const auto before = cell.load();
  // A nullopt in the first round returns the current Ref without allocating a node; == compares
  // node addresses, not values.
  const auto result = cell.update([](int) -> std::optional<int> { return std::nullopt; });
  EXPECT_EQ(result.rounds, 1u);
  EXPECT_TRUE(result.published == before);
  EXPECT_TRUE(cell.load() == before) << "readers see the very same object";
}

// Concurrent read-copy-update writers lose no update, while readers load all along.
TEST(SwapCell, ConcurrentWritersLoseNoUpdate) {
  constexpr int kWriters = 8;
  constexpr int kPerWriter = 200;
  // Each update copies the whole map and adds one new key, so any update lost to a race would show
  // as a missing key in the checks below.
  SwapCell<std::map<int, int>> cell{std::map<int, int>{}};
  std::atomic<bool> done{false};
  std::atomic<std::size_t> extra_rounds{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      std::size_t last = 0;
      while (!done.load()) {
        const auto map = cell.load();
        // Each published map contains the one before it, so a reader loading in order never sees
        // the size fall.
        EXPECT_GE(map->size(), last) << "a reader went back in time";
        last = map->size();
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        const auto result = cell.update([&](const std::map<int, int>& current) {
          auto next = current;
          next.emplace(w * kPerWriter + i, w);
          return next;
        });
        extra_rounds += result.rounds - 1;
      }
    });
  }
  for (auto& t : writers) t.join();
  // Readers stop only after every writer has joined, so they load throughout all the publications.
  done = true;
  for (auto& t : readers) t.join();

  const auto final_map = cell.load();
  ASSERT_EQ(final_map->size(), static_cast<std::size_t>(kWriters * kPerWriter));
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; ++i) EXPECT_EQ(final_map->at(w * kPerWriter + i), w);
  }
}

// Loads racing with stores, of fresh objects or of refilled ones: every loaded
// object stays whole until released.
TEST(SwapCell, LoadsRacingStoresSeeWholeObjects) {
  struct Pair {
    int a = 0;
    int b = 0;
  };
  using Cell = SwapCell<Pair>;
  // Runs the same reader harness over both publish paths: store with fresh nodes, and
  // store_recycled, which rewrites kept nodes in place.
  const std::vector<std::pair<const char*, std::function<void(Cell&, Cell::Recycler&, int)>>> writes = {
      {"store", [](Cell& cell, Cell::Recycler&, int i) { cell.store(Pair{i, i}); }},
      {"store_recycled",
       [](Cell& cell, Cell::Recycler& keep, int i) {
         cell.store_recycled(keep, [i](Pair& p) {
           p.a = i;
           p.b = i;
         });
       }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    Cell cell(Pair{0, 0});
    Cell::Recycler keep;
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
      readers.emplace_back([&] {
        while (!done.load()) {
          // The yield between reading a and b widens the window; a node refilled while this reader
          // held it would show a != b.
          const auto p = cell.load();
          const int a = p->a;
          std::this_thread::yield();
          ASSERT_EQ(p->b, a);
        }
      });
    }
    for (int i = 1; i <= 20000; ++i) write(cell, keep, i);
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(cell.load()->a, 20000);
  }
}

// A writer that keeps its last objects refills one nobody reads any more, and
// never one a reader still holds, whoever else publishes meanwhile.
TEST(SwapCell, RecycledStoresReuseOnlyObjectsNoReaderHolds) {
  CellRef<Tracked> held;
  {
    SwapCell<Tracked> cell(Tracked(0));
    SwapCell<Tracked>::Recycler keep;
    auto write = [&](int v) { cell.store_recycled(keep, [v](Tracked& t) { t.value = v; }); };
    write(1);
    const Tracked* first = cell.load().get();
    // write(2) cannot reuse node A of 1 while A is still published; once node B replaces it, only
    // `keep` refers to A, so write(3) refills A.
    write(2);
    write(3);
    EXPECT_EQ(cell.load().get(), first) << "the object of 1, read by nobody, holds 3";
    EXPECT_EQ(cell.load()->value, 3);

    // `held` pins A; write(4) refills B, which only `keep` still holds, and write(5) finds A held
    // and B published, so it allocates.
    held = cell.load();  // 3
    write(4);
    write(5);
    EXPECT_NE(cell.load().get(), held.get()) << "a held object is not refilled";
    EXPECT_EQ(held->value, 3);
    EXPECT_EQ(cell.load()->value, 5);

    // store retires the recycler's last node behind its back; write(7) can still refill B, which
    // only `keep` holds, and never touches A.
    cell.store(Tracked(6));  // another writer
    write(7);
    EXPECT_EQ(cell.load()->value, 7);
    EXPECT_EQ(held->value, 3);
  }
  EXPECT_EQ(Tracked::live.load(), 1) << "only the object still held outlives the cell";
  EXPECT_EQ(held->value, 3);
  held = {};
  EXPECT_EQ(Tracked::live.load(), 0);
}

}  // namespace
}  // namespace tolv::state
