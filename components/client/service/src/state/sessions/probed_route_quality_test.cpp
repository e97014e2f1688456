/*
 * Tests record_probed_route_quality against a fresh client state. The active route is an overlay
 * route for session "ts1", and the fixture opens a route episode at generation 7 for it. Each test
 * checks three things: the published record and its path ids, the quality watch counter, and how
 * many samples the session report folded. The cases cover a normal publication, a cycle without a
 * new sample, alternative paths gated by the probe revision, results dropped after a route change
 * or for a wrong or closed episode, and publication with no watcher.
 */
#include <gtest/gtest.h>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "session_report/session_report_store.hpp"
#include "state/client_core_state.hpp"
#include "state/route_lookups.hpp"
#include "state/watch_channel.hpp"

namespace tolv::state {
namespace {

// The default route id matches the fixture's target. Passing another id gives the route that the
// route-change test swaps in.
ActiveRoute overlay_route(std::uint64_t route_id = 11) {
  ActiveRoute r;
  r.set_state(kActiveRouteOverlay);
  r.set_traffic_session_id("ts1");
  r.set_game_server_addr("192.0.2.10:27015");
  r.set_egress_addr("198.51.100.1:4000");
  auto* e = r.add_route_entries();
  e->set_route_id(route_id);
  e->set_entry_addr("203.0.113.1:5000");
  return r;
}

// The tests use `sampled_at_ms` to tell which record is currently published.
ActiveRouteQuality sample(std::uint64_t at_ms) {
  ActiveRouteQuality q;
  q.set_traffic_session_id("ts1");
  q.set_route_state(kActiveRouteOverlay);
  q.set_sampled_at_ms(at_ms);
  q.mutable_overlay()->set_sent_count(64);
  q.mutable_overlay()->set_rtt_ewma_ms(21.5);
  return q;
}

IndividualPathQuality path(const char* route_id, bool selected) {
  IndividualPathQuality p;
  p.mutable_path()->set_route_id(route_id);
  p.set_selected(selected);
  return p;
}

// The ids come back in published order, so the expected vectors check order as well as membership.
std::vector<std::string> published_paths(const ActiveRouteQuality& q) {
  std::vector<std::string> ids;
  for (const auto& p : q.individual_paths()) ids.push_back(p.path().route_id());
  return ids;
}

class ProbedRouteQuality : public ::testing::Test {
 protected:
  // The route is stored and its report reset before the target is derived from the same route. The
  // episode is then opened at kGeneration. A failed ASSERT here aborts the test.
  void SetUp() override {
    state->sessions().active_route().store(overlay_route());
    state->sessions().session_registry().lock()->reset_session_report("ts1");
    state->sessions().refresh_active_route_probe_state();
    auto t = active_route_probe_target(overlay_route());
    ASSERT_TRUE(t);
    target = *t;
    ASSERT_TRUE(state->sessions().open_route_episode(target, kGeneration));
  }

  // Paths "1" and "3" are selected and "2" is not, so any filtering shows up in the published ids.
  std::vector<IndividualPathQuality> paths() { return {path("1", true), path("2", false), path("3", true)}; }
  // The watch starts at 0, so the borrowed value equals the number of bumps since the fixture was
  // built.
  std::uint64_t bumps() const { return quality_watch.borrow(); }
  std::size_t folded_samples() { return state->sessions().session_registry().lock()->current().samples.size(); }

  static constexpr std::uint64_t kGeneration = 7;
  std::shared_ptr<ClientCoreState> state = new_client_core_state(42);
  WatchReceiver<std::uint64_t> quality_watch = state->sessions().active_route_quality_generation().subscribe();
  ActiveRouteProbeTarget target;
};

TEST_F(ProbedRouteQuality, NewQualityIsFoldedAndPublishedWithTheSelectedPaths) {
  state->sessions().record_probed_route_quality(target, kGeneration, sample(1000), paths(), 0);
  const auto record = state->sessions().active_route_quality();
  EXPECT_EQ(record->sampled_at_ms(), 1000u);
  EXPECT_DOUBLE_EQ(record->overlay().rtt_ewma_ms(), 21.5);
  EXPECT_EQ(published_paths(*record), (std::vector<std::string>{"1", "3"}));
  // One call gives one bump and one folded sample.
  EXPECT_EQ(bumps(), 1u);
  EXPECT_EQ(folded_samples(), 1u);
}

TEST_F(ProbedRouteQuality, CycleWithoutNewQualityReplacesOnlyThePaths) {
  state->sessions().record_probed_route_quality(target, kGeneration, sample(1000), {path("1", true)}, 0);
  // With no new sample, `sampled_at_ms` stays 1000 from the first record and nothing more is
  // folded. The path list is still replaced and the watch is still bumped.
  state->sessions().record_probed_route_quality(target, kGeneration, std::nullopt, {path("9", true)}, 0);
  const auto record = state->sessions().active_route_quality();
  EXPECT_EQ(record->sampled_at_ms(), 1000u);
  EXPECT_EQ(published_paths(*record), (std::vector<std::string>{"9"}));
  EXPECT_EQ(bumps(), 2u);
  EXPECT_EQ(folded_samples(), 1u);
}

TEST_F(ProbedRouteQuality, UnselectedPathsOnlyWhileAlternativeProbingStaysOn) {
  ASSERT_TRUE(state->sessions().set_alternative_route_probe_config(true));
  const std::uint64_t on = state->sessions().alternative_route_probe_revision();
  // An odd revision means alternative probing is enabled.
  ASSERT_EQ(on % 2, 1u);
  state->sessions().record_probed_route_quality(target, kGeneration, sample(1000), paths(), on);
  EXPECT_EQ(published_paths(*state->sessions().active_route_quality()), (std::vector<std::string>{"1", "2", "3"}));

  ASSERT_TRUE(state->sessions().set_alternative_route_probe_config(false));
  ASSERT_TRUE(state->sessions().set_alternative_route_probe_config(true));
  // This passes the stale revision `on` after an off-and-on toggle. The current revision differs,
  // so unselected path "2" is hidden.
  state->sessions().record_probed_route_quality(target, kGeneration, sample(2000), paths(), on);
  EXPECT_EQ(published_paths(*state->sessions().active_route_quality()), (std::vector<std::string>{"1", "3"}))
      << "switched during the cycle";
}

TEST_F(ProbedRouteQuality, ResultForAnotherRouteIsDropped) {
  state->sessions().active_route().store(overlay_route(12));  // the route changed meanwhile
  const auto before = state->sessions().active_route_quality();
  state->sessions().record_probed_route_quality(target, kGeneration, sample(1000), paths(), 0);
  // Nothing was published: the record is the one read before the call.
  EXPECT_TRUE(state->sessions().active_route_quality() == before);
  EXPECT_EQ(bumps(), 0u);
  EXPECT_EQ(folded_samples(), 0u);
}

TEST_F(ProbedRouteQuality, ResultOfAClosedOrOtherEpisodeIsDropped) {
  const auto before = state->sessions().active_route_quality();
  // Generation 8 does not match the open episode at 7. After the window closes, even generation 7
  // is dropped.
  state->sessions().record_probed_route_quality(target, kGeneration + 1, sample(1000), paths(), 0);
  state->sessions().session_registry().lock()->close_route_window(std::chrono::steady_clock::now());
  state->sessions().record_probed_route_quality(target, kGeneration, sample(1000), paths(), 0);
  EXPECT_TRUE(state->sessions().active_route_quality() == before);
  EXPECT_EQ(bumps(), 0u);
  EXPECT_EQ(folded_samples(), 0u);
}

TEST_F(ProbedRouteQuality, WithoutWatcherTheRecordIsStillReplaced) {
  // Reassigning the member drops the only quality receiver. The test expects the record to be
  // replaced while the counter stays where it was.
  quality_watch = state->sessions().packet_metrics_generation().subscribe();  // drop the quality receiver
  const std::uint64_t counter = state->sessions().active_route_quality_generation().borrow();
  state->sessions().record_probed_route_quality(target, kGeneration, sample(1000), paths(), 0);
  EXPECT_EQ(state->sessions().active_route_quality()->sampled_at_ms(), 1000u);
  EXPECT_EQ(state->sessions().active_route_quality_generation().borrow(), counter);
}

}  // namespace
}  // namespace tolv::state
