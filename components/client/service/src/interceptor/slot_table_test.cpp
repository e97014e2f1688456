/*
 * Tests SlotTable with a Key whose hash is its own home slot, so each test places rows in exact
 * slots and can predict where probing and backward-shift deletion leave them. Fixed cases cover
 * capacity one, a full table, clusters that wrap past the last slot, which rows a removal moves,
 * absent keys, and iteration across occupancy words. A randomized run checks every operation
 * against std::map, and the last tests pin the home slots of the interceptor's real key types and
 * the zero-capacity abort.
 */
#include "interceptor/slot_table.hpp"

#include <map>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "interceptor/udp_peer.hpp"

namespace tolv::interceptor {
namespace {

// A key that names its own home slot, so tests can build exact clusters.
struct Key {
  std::uint32_t id = 0;
  // KeyHash returns this unchanged and SlotTable::home reduces it modulo the capacity.
  std::uint32_t home = 0;
  friend bool operator==(const Key&, const Key&) = default;
};
struct KeyHash {
  std::uint64_t operator()(const Key& k) const { return k.home; }
};
using Table = SlotTable<Key, int, KeyHash>;

// (slot, id) of every row, in iteration order.
std::vector<std::pair<std::size_t, std::uint32_t>> rows(const Table& t) {
  std::vector<std::pair<std::size_t, std::uint32_t>> out;
  // for_each walks slots in ascending order, so equal vectors mean the same rows in the same
  // slots.
  t.for_each([&](std::size_t slot, const Key& k, const int&) { out.emplace_back(slot, k.id); });
  return out;
}

TEST(SlotTable, CapacityOneHoldsOneRow) {
  Table t(1);
  EXPECT_EQ(t.insert({1, 0}, 10), SlotInsertOutcome::Inserted);
  // The only slot is held by another key, so the scan finds no free slot and reports Full.
  EXPECT_EQ(t.insert({2, 0}, 20), SlotInsertOutcome::Full);
  EXPECT_EQ(t.insert({1, 0}, 11), SlotInsertOutcome::Replaced);
  ASSERT_NE(t.lookup({1, 0}), nullptr);
  EXPECT_EQ(*t.lookup({1, 0}), 11);
  EXPECT_EQ(t.find({2, 0}), std::nullopt);
  EXPECT_TRUE(t.remove({1, 0}));
  EXPECT_EQ(t.size(), 0u);
}

TEST(SlotTable, FullTableReplacesPresentKeysAndRefusesOthers) {
  Table t(4);
  // Homes alternate 0,1,0,1; probing puts the rows in slots 0, 1, 2 and 3, which fills the table.
  for (std::uint32_t i = 0; i < 4; ++i) ASSERT_EQ(t.insert({i, i % 2}, int(i)), SlotInsertOutcome::Inserted);
  const auto before = rows(t);
  EXPECT_EQ(t.insert({9, 3}, 9), SlotInsertOutcome::Full);
  EXPECT_EQ(rows(t), before);
  EXPECT_EQ(t.find({9, 3}), std::nullopt);  // a scan of every slot, then none
  EXPECT_EQ(t.insert({3, 1}, 33), SlotInsertOutcome::Replaced);
  EXPECT_EQ(*t.lookup({3, 1}), 33);
  EXPECT_EQ(t.size(), 4u);
}

TEST(SlotTable, ClustersWrapAroundTheEnd) {
  Table t(8);
  t.insert({1, 7}, 1);  // slot 7
  t.insert({2, 7}, 2);  // wraps to slot 0
  t.insert({3, 6}, 3);  // 6
  t.insert({4, 7}, 4);  // 1
  t.insert({5, 0}, 5);  // 2
  EXPECT_EQ(t.find({2, 7}), 0u);
  EXPECT_EQ(t.find({4, 7}), 1u);
  EXPECT_EQ(t.find({5, 0}), 2u);

  // Remove from the middle of the wrapped cluster 6,7,0,1,2.
  EXPECT_TRUE(t.remove({1, 7}));
  // Each remaining key must still be reachable from its home: hole 7 is refilled by row 2, then
  // holes 0 and 1 in turn, which leaves slot 2 empty.
  for (std::uint32_t id : {2u, 3u, 4u, 5u}) {
    const Key k{id, id == 3 ? 6u : id == 5 ? 0u : 7u};
    EXPECT_TRUE(t.find(k).has_value()) << id;
  }
  // Backward shift moved 2 into 7, 4 into 0 and 5 (home 0) into 1.
  EXPECT_EQ(rows(t), (std::vector<std::pair<std::size_t, std::uint32_t>>{{0, 4}, {1, 5}, {6, 3}, {7, 2}}));
}

TEST(SlotTable, RemovalMovesOnlyRowsWhoseHomeIsAtOrBeforeTheHole) {
  Table t(16);
  t.insert({1, 3}, 1);  // slot 3
  t.insert({2, 3}, 2);  // 4
  t.insert({3, 5}, 3);  // 5: home after the hole-to-be (4) -> stays
  t.insert({4, 4}, 4);  // 6: home 4 = the hole -> moves
  t.insert({5, 3}, 5);  // 7: home 3, before the hole -> moves
  // The walk stops at slot 8, the first empty slot, and clears the last hole, slot 7.
  ASSERT_TRUE(t.remove({2, 3}));
  // Hole at 4: 5 stays (home 5 in (4,5]); 6 (home 4) moves to 4; hole at 6: 7 (home 3) moves to 6.
  EXPECT_EQ(rows(t), (std::vector<std::pair<std::size_t, std::uint32_t>>{{3, 1}, {4, 4}, {5, 3}, {6, 5}}));
}

TEST(SlotTable, RemovingAbsentKeysChangesNothing) {
  Table t(8);
  // The home slot of an empty table is unoccupied, so the search ends at the first probe.
  EXPECT_FALSE(t.remove({1, 1}));
  t.insert({1, 1}, 1);
  t.insert({2, 1}, 2);
  const auto before = rows(t);
  // Id 3 shares home 1, so the search probes slots 1 and 2 and stops at the empty slot 3.
  EXPECT_FALSE(t.remove({3, 1}));
  EXPECT_FALSE(t.remove({1, 2}));  // same id, other key
  EXPECT_EQ(rows(t), before);
}

TEST(SlotTable, IterationVisitsOccupiedSlotsInOrderAndCanStop) {
  Table t(130);  // three occupancy words, the last one partly used
  // Each home equals its slot, and the out-of-order inserts show that for_each yields slot order
  // across the 63/64 word boundary and into the third word.
  for (std::uint32_t slot : {129u, 0u, 64u, 63u, 65u}) t.insert({slot, slot}, 0);
  EXPECT_EQ(rows(t), (std::vector<std::pair<std::size_t, std::uint32_t>>{
                         {0, 0}, {63, 63}, {64, 64}, {65, 65}, {129, 129}}));
  int visited = 0;
  // The lambda returns bool, so for_each stops on false: true after the first row, false after the
  // second.
  t.for_each([&](std::size_t, const Key&, const int&) { return ++visited < 2; });
  EXPECT_EQ(visited, 2);
}

// Against a reference map, with a tiny table and few home slots so every operation
// runs through long, wrapping clusters.
TEST(SlotTable, RandomOperationsMatchAReferenceMap) {
  // The fixed seed makes any failure repeatable.
  std::mt19937 rng(12345);
  for (std::size_t capacity : {1u, 2u, 7u, 64u, 65u}) {
    Table t(capacity);
    std::map<std::uint32_t, int> model;  // id -> value; home derived from id
    // For capacities 1 and 7 every key homes to slot 0, one long cluster. Ids range over 0 to
    // twice the capacity, so there are more ids than slots and Full can be reached.
    auto key = [&](std::uint32_t id) { return Key{id, static_cast<std::uint32_t>((id * 7) % capacity)}; };
    for (int step = 0; step < 20000; ++step) {
      const std::uint32_t id = rng() % (capacity * 2 + 1);
      const int value = static_cast<int>(rng() % 1000);
      // Case 2 changes nothing, so about a third of the steps only re-run the checks below.
      switch (rng() % 3) {
        case 0: {
          const auto outcome = t.insert(key(id), value);
          if (model.contains(id)) {
            ASSERT_EQ(outcome, SlotInsertOutcome::Replaced);
            model[id] = value;
          } else if (model.size() == capacity) {
            ASSERT_EQ(outcome, SlotInsertOutcome::Full);
          } else {
            ASSERT_EQ(outcome, SlotInsertOutcome::Inserted);
            model[id] = value;
          }
          break;
        }
        case 1:
          // remove must return true exactly when the model held the id.
          ASSERT_EQ(t.remove(key(id)), model.erase(id) == 1);
          break;
        default:
          break;
      }
      ASSERT_EQ(t.size(), model.size());
      // After every step each model key must still be found, which catches any probe chain broken
      // by a removal.
      for (const auto& [mid, mvalue] : model) {
        const int* found = t.lookup(key(mid));
        ASSERT_NE(found, nullptr) << "capacity " << capacity << " step " << step << " id " << mid;
        ASSERT_EQ(*found, mvalue);
      }
    }
  }
}

TEST(SlotTable, HomeSlotsOfTheInterceptorTables) {
  SlotTable<UdpPeerKey, UdpPeerMetadata, UdpPeerKeyHash> peers(16384);
  const UdpPeerKey key{util::SocketAddress::v4({10, 0, 0, 1}, 27015), util::SocketAddress::v4({192, 168, 1, 2}, 27005)};
  // home() reduces the UdpPeerKeyHash value modulo the capacity given above.
  EXPECT_EQ(peers.home(key), 1u);

  SlotTable<std::uint64_t, util::SocketAddress, EndpointIdHash> endpoints(8192);
  EXPECT_EQ(endpoints.home(5), 117u);
  // The multiplication is done in 64 bits, so the all-ones id wraps modulo 2^64.
  EXPECT_EQ(EndpointIdHash{}(~std::uint64_t{0}), ~std::uint64_t{0} * 2654435761ull);  // wraps
}

// UdpPeerKeyHash gives an IPv6 address a hash of 0, so keys that differ only in IPv6 address or
// flow info share a home and are told apart only by equality while probing.
TEST(SlotTable, Ipv6PeersShareAHomeButStayDistinct) {
  SlotTable<UdpPeerKey, UdpPeerMetadata, UdpPeerKeyHash> peers(64);
  std::array<std::uint8_t, 16> a{};
  a[15] = 1;
  std::array<std::uint8_t, 16> b{};
  b[15] = 2;
  const util::SocketAddress local = util::SocketAddress::v4({192, 168, 1, 2}, 27005);
  const UdpPeerKey k1{util::SocketAddress::v6(a, 27015), local};
  const UdpPeerKey k2{util::SocketAddress::v6(b, 27015), local};
  const UdpPeerKey k3{util::SocketAddress::v6(a, 27015, 7), local};  // flow info only
  EXPECT_EQ(peers.home(k1), peers.home(k2));
  EXPECT_EQ(peers.home(k1), peers.home(k3));
  UdpPeerMetadata m;
  for (std::uint64_t id : {1u, 2u, 3u}) {
    m.endpoint_id = id;
    EXPECT_EQ(peers.insert(id == 1 ? k1 : id == 2 ? k2 : k3, m), SlotInsertOutcome::Inserted);
  }
  EXPECT_EQ(peers.lookup(k2)->endpoint_id, 2u);
  EXPECT_EQ(peers.lookup(k3)->endpoint_id, 3u);
  // Removing k1 shifts the rest of the shared cluster back, and k3 must still be found afterward.
  EXPECT_TRUE(peers.remove(k1));
  EXPECT_EQ(peers.lookup(k3)->endpoint_id, 3u);
}

TEST(SlotTableDeathTest, ZeroCapacityStopsTheCaller) {
  // slot_table_zero_capacity writes this message to stderr before aborting, which is what the
  // death test matches.
  EXPECT_DEATH(Table(0), "SlotTable capacity must be non-zero");
}

}  // namespace
}  // namespace tolv::interceptor
