/*
 * Unit tests for the state routines: key intersection with exact byte matching, the strict expiry
 * deadline, and route sampling, whose id cap persists across calls while the node id sets keep
 * growing.
 */
#include "state/state_routines.hpp"

#include <gtest/gtest.h>

namespace tolv::state {
namespace {

using namespace std::chrono_literals;

TEST(CollectKeysPresentIn, AscendingKeysTheSetAlsoHolds) {
  const std::map<std::string, int> map{{"a", 1}, {"b", 2}, {"c", 3}};
  EXPECT_EQ(collect_keys_present_in(map, {"b", "c", "d"}), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(collect_keys_present_in(map, {}).empty());
  // "A" differs by case and " b" by a leading space, so neither matches.
  EXPECT_TRUE(collect_keys_present_in(map, {"A", " b"}).empty()) << "exact bytes";
}

TEST(CollectUnexpiredEntries, DeadlineMustLieStrictlyAfterNow) {
  // Starts 100 s after the clock's origin so that `now - 1s` is still a valid instant.
  const MonotonicInstant now = MonotonicInstant{} + 100s;
  RelayCacheMap map = new_relay_cache_map();
  // The deadline equals `now`, so the entry is excluded. Only "ams", 1 ns later, survives.
  map.emplace("fra", RelayCacheEntry{"fra", now, 1});
  map.emplace("ams", RelayCacheEntry{"ams", now + 1ns, 2});
  map.emplace("lhr", RelayCacheEntry{"lhr", now - 1s, 3});
  const auto fresh = collect_unexpired_entries(map, now);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0], (RelayCacheEntry{"ams", now + 1ns, 2}));
  EXPECT_TRUE(collect_unexpired_entries(new_relay_cache_map(), now).empty());
}

namespace pb = tolv::api::v1;

pb::BundleCandidate sample_bundle(std::string egress, const std::vector<std::pair<std::string, std::uint64_t>>& routes) {
  pb::BundleCandidate bundle;
  // An empty name leaves the egress message unset, so has_egress() is false.
  if (!egress.empty()) bundle.mutable_egress()->set_node_id(egress);
  for (const auto& [entry, id] : routes) {
    pb::RouteCandidate& route = *bundle.add_routes();
    route.set_route_id(id);
    // "-" leaves the entry unset, while "" sets an entry with an empty node id. Together they
    // cover both ways an entry id is skipped.
    if (entry != "-") route.mutable_entry()->set_node_id(entry);
  }
  return bundle;
}

TEST(CollectRouteSamples, SetsInByteOrderAndTheIdLimitCountsEarlierCalls) {
  google::protobuf::RepeatedPtrField<pb::BundleCandidate> bundles;
  *bundles.Add() = sample_bundle("", {{"b", 5}, {"a", 3}});
  std::set<std::string> entries;
  std::set<std::string> egresses;
  std::vector<std::uint64_t> ids;
  collect_route_samples(bundles, entries, egresses, ids);
  EXPECT_TRUE(egresses.empty()) << "no egress endpoint";
  EXPECT_EQ(entries, (std::set<std::string>{"a", "b"}));
  // Ids keep route order (5, 3) even though the set sorts the node ids.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{5, 3})) << "route order";

  // 30 routes: ids 1..30, plus one with id 0, an empty entry id and one without entry.
  google::protobuf::RepeatedPtrField<pb::BundleCandidate> many;
  // Route "z" has id 0, so its node id is kept but its id is not appended.
  std::vector<std::pair<std::string, std::uint64_t>> routes = {{"z", 0}, {"", 0}, {"-", 0}};
  for (std::uint64_t id = 1; id <= 30; ++id) routes.emplace_back("n" + std::to_string(id), id);
  *many.Add() = sample_bundle("edge", routes);
  entries.clear();
  ids.clear();
  // `egresses` is not cleared here, but it is still empty from the first call.
  collect_route_samples(many, entries, egresses, ids);
  std::vector<std::uint64_t> first_24(24);
  for (std::uint64_t i = 0; i < 24; ++i) first_24[i] = i + 1;
  // Ids 25 to 30 are dropped once 24 have been appended.
  EXPECT_EQ(ids, first_24);
  // The 31 entries are n1 to n30 plus z.
  EXPECT_EQ(entries.size(), 31u) << "30 entry ids and z; the empty id is never added";
  EXPECT_FALSE(entries.contains(""));
  EXPECT_EQ(egresses, (std::set<std::string>{"edge"}));

  // A full list takes no more ids, and the sets still fill.
  google::protobuf::RepeatedPtrField<pb::BundleCandidate> later;
  *later.Add() = sample_bundle("edge-2", {{"late", 99}});
  // `ids` is deliberately not cleared, so it enters this call already full and 99 is not appended.
  collect_route_samples(later, entries, egresses, ids);
  EXPECT_EQ(ids.size(), 24u);
  EXPECT_TRUE(entries.contains("late"));
  EXPECT_TRUE(egresses.contains("edge-2"));
}

}  // namespace
}  // namespace tolv::state
