#include "state/state_routines.hpp"

#include <gtest/gtest.h>

namespace tolv::state {
namespace {

using namespace std::chrono_literals;

TEST(CollectKeysPresentIn, AscendingKeysTheSetAlsoHolds) {
  const std::map<std::string, int> map{{"a", 1}, {"b", 2}, {"c", 3}};
  EXPECT_EQ(collect_keys_present_in(map, {"b", "c", "d"}), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(collect_keys_present_in(map, {}).empty());
  EXPECT_TRUE(collect_keys_present_in(map, {"A", " b"}).empty()) << "exact bytes";
}

TEST(CollectUnexpiredEntries, DeadlineMustLieStrictlyAfterNow) {
  const MonotonicInstant now = MonotonicInstant{} + 100s;
  RelayCacheMap map = new_relay_cache_map();
  map.emplace("fra", RelayCacheEntry{"fra", now, 1});
  map.emplace("ams", RelayCacheEntry{"ams", now + 1ns, 2});
  map.emplace("lhr", RelayCacheEntry{"lhr", now - 1s, 3});
  const auto fresh = collect_unexpired_entries(map, now);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0], (RelayCacheEntry{"ams", now + 1ns, 2}));
  EXPECT_TRUE(collect_unexpired_entries(new_relay_cache_map(), now).empty());
}

}  // namespace
}  // namespace tolv::state
