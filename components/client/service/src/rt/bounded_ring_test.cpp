/*
 * Exercises BoundedRing through its public calls: push and push_front with what they displace,
 * pop, indexing, clear, copy and move, and release of held objects. Each test reads the whole
 * order through contents(), oldest to newest.
 */
#include "rt/bounded_ring.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolv::rt {
namespace {

// Copies the entries oldest to newest into a vector, so a full order is checked in one assertion.
template <class T>
std::vector<T> contents(const BoundedRing<T>& r) {
  std::vector<T> out;
  r.for_each([&](const T& v) { out.push_back(v); });
  return out;
}

TEST(BoundedRing, PushDisplacesTheOldestAndReportsIt) {
  BoundedRing<std::string> ring(3);
  EXPECT_EQ(ring.capacity(), 3u);
  for (const char* s : {"a", "b", "c"}) {
    EXPECT_FALSE(ring.push(s).has_value());
  }
  EXPECT_TRUE(ring.full());
  // The ring is full at capacity 3, so each push first hands back the oldest: "d" displaces "a",
  // then "e" displaces "b", which leaves c, d, e.
  EXPECT_EQ(ring.push("d"), std::optional<std::string>("a"));
  EXPECT_EQ(ring.push("e"), std::optional<std::string>("b"));
  EXPECT_EQ(contents(ring), (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(ring.front(), "c");
  EXPECT_EQ(ring.back(), "e");
  EXPECT_EQ(ring[1], "d");

  EXPECT_EQ(ring.pop(), std::optional<std::string>("c"));
  EXPECT_FALSE(ring.full());
  EXPECT_FALSE(ring.push("f").has_value());
  EXPECT_EQ(contents(ring), (std::vector<std::string>{"d", "e", "f"}));
  ring.clear();
  EXPECT_TRUE(ring.empty());
  EXPECT_FALSE(ring.pop().has_value());
}

TEST(BoundedRing, PushFrontIsTakenFirstAndDisplacesTheNewest) {
  BoundedRing<std::string> ring(3);
  ring.push("b");
  // head is 0 after one push, so push_front moves head to capacity - 1 = 2, and "a" is still read
  // before "b".
  EXPECT_FALSE(ring.push_front("a").has_value());  // wraps below index 0
  ring.push("c");
  EXPECT_EQ(contents(ring), (std::vector<std::string>{"a", "b", "c"}));
  // The ring is full, so push_front drops the newest, "c", not the oldest.
  EXPECT_EQ(ring.push_front("z"), std::optional<std::string>("c"));
  EXPECT_EQ(contents(ring), (std::vector<std::string>{"z", "a", "b"}));
  EXPECT_EQ(ring.pop(), std::optional<std::string>("z"));
  ring.push("d");
  EXPECT_EQ(contents(ring), (std::vector<std::string>{"a", "b", "d"}));
}

TEST(BoundedRing, WrapsManyTimesAndReleasesWhatItHolds) {
  auto tracked = std::make_shared<int>(0);
  {
    BoundedRing<std::shared_ptr<int>> ring(4);
    int displaced = 0;
    for (int i = 0; i < 1003; ++i) {
      if (ring.push(tracked)) {
        ++displaced;
      }
    }
    // Four pushes fill the ring and each of the other 999 displaces one copy. The displaced copies
    // are destroyed at once, so the count is 4 held plus the local: 5.
    EXPECT_EQ(displaced, 999);
    EXPECT_EQ(tracked.use_count(), 5) << "displaced entries were handed back and destroyed";
  }
  EXPECT_EQ(tracked.use_count(), 1);
}

TEST(BoundedRing, NeedsNoDefaultConstructorAndCopiesAndMoves) {
  struct NoDefault {
    explicit NoDefault(int v) : v(v) {}
    int v;
  };
  BoundedRing<NoDefault> ring(2);
  ring.push(NoDefault(1));
  ring.push(NoDefault(2));
  ring.push(NoDefault(3));
  // The copy has its own storage, so pushing 4 into it displaces its 2 and leaves the ring's 2 in
  // place.
  BoundedRing<NoDefault> copy = ring;
  copy.push(NoDefault(4));
  EXPECT_EQ(ring.front().v, 2) << "the copy is independent";
  EXPECT_EQ(copy.front().v, 3);
  BoundedRing<NoDefault> moved = std::move(copy);
  EXPECT_EQ(moved.back().v, 4);
  EXPECT_EQ(moved.size(), 2u);
  // Capacity 0 is taken as 1.
  BoundedRing<int> tiny(0);
  tiny.push(1);
  EXPECT_EQ(tiny.push(2), std::optional<int>(1));
}

}  // namespace
}  // namespace tolv::rt
