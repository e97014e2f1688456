/*
 * Exercises the traffic session store through a client core state driven by a test clock that only
 * moves when advanced. The fixture subscribes to the ended broadcast and its generation watch when
 * built, and its helpers sign a user in, set up a session with pending probe evidence, count
 * closed reports and drain the persistence queue. Tests of deferred outcomes wait until the
 * outcome task sleeps before advancing the clock, so the advance reaches a sleeping task. Several
 * tests build a second state of their own to run without a runtime or to start from a fresh store.
 */
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "logging/capture.hpp"
#include "rt/broadcast.hpp"
#include "session_report/session_report_store.hpp"
#include "state/client_core_state.hpp"
#include "state/route_lookups.hpp"
#include "state/sessions/route_analytics.hpp"
#include "state/state_test_support.hpp"

namespace tolv::state {
namespace {

using namespace std::chrono_literals;
using test::ended_session;
using test::kServer;
using test::route_record;
using test::wait_until;

class TrafficSessions : public test::ClockedStateFixture {
 protected:
  // Persistence entries are only queued for a signed-in user; finalizing before sign-in queues
  // nothing.
  void sign_in(std::string_view user = "user-1") { state->sessions().set_desktop_user_id(std::string(user)); }
  // A session on the overlay whose prober is measuring it.
  void measured_session(const std::string& id) {
    state->sessions().publish_active_route_state(route_record(id, kActiveRouteOverlay), kServer);
    // Path state with value 3 leaves probe evidence pending in the report, so finalizing this
    // session defers its outcome; the 3 later shows up as the probe summary version.
    state->sessions().record_path_state(id, 3, true, true);
  }
  // Counts reports that are closed but still waiting for their deferred outcome.
  std::size_t closed_reports() { return state->sessions().session_registry().lock()->closed_count(); }
  // Each peeked entry is forgotten so the loop ends; the queue is empty afterwards.
  std::vector<std::string> queued_ids() {
    std::vector<std::string> ids;
    while (auto entry = state->sessions().peek_pending_session_report()) {
      ids.push_back(entry->snapshot->traffic_session_id());
      state->sessions().forget_persisted_report(entry->snapshot);
    }
    return ids;
  }

  // Subscribed during fixture construction, before any test body runs, so the first publication of
  // a test is received.
  rt::broadcast::Receiver<TrafficSessionSnapshotRef> ended = state->sessions().subscribe_traffic_session_ended();
  WatchReceiver<std::uint64_t> ended_generation = state->sessions().traffic_session_ended_generation().subscribe();
};

// Finalizing a measured session logs nothing at once; the report stays closed for 210 ms, while
// the session already counts as finished.
TEST_F(TrafficSessions, DeferredOutcomeAppearsAbout210MillisecondsAfterFinalization) {
  sign_in();
  measured_session("s1");
  logging::CaptureSink capture;
  state->sessions().finalize_traffic_session(ended_session("s1", 5'000));
  EXPECT_FALSE(capture.contains("traffic session finalized")) << "deferred, not finished at once";
  EXPECT_EQ(closed_reports(), 1u);
  EXPECT_TRUE(state->sessions().is_traffic_session_finished("s1"));
  // Waiting for the sleeper makes sure the deferred task is asleep before the clock moves.
  wait_until([&] { return clock->sleepers() == 1; }, "deferred outcome asleep");

  // At 209 ms the due time is still 1 ms away.
  clock->advance(209ms);
  EXPECT_FALSE(ended.try_recv()) << "not before 210 ms";
  EXPECT_EQ(closed_reports(), 1u);

  // The remaining 1 ms reaches the due time of finalization plus 210 ms.
  clock->advance(1ms);
  wait_until([&] { return ended_generation.has_changed(); }, "traffic session ended");
  auto published = ended.try_recv();
  ASSERT_TRUE(published);
  EXPECT_EQ((*published)->traffic_session_id(), "s1");
  EXPECT_EQ((*published)->probe_summary().version(), 3u) << "completed from its report";
  EXPECT_EQ(ended_generation.borrow(), 1u);
  EXPECT_EQ(state->sessions().last_ended_traffic_session()->traffic_session_id(), "s1");
  EXPECT_EQ(closed_reports(), 0u);
  // The queued entry carries the signed-in user and a built outcome.
  const auto pending = state->sessions().peek_pending_session_report();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->user_id, "user-1");
  EXPECT_EQ(pending->snapshot, *published) << "the broadcast record is the queued one";
  EXPECT_NE(pending->outcome, nullptr);
}

// A bare state has no runtime attached, so finalizing logs one error naming the session and
// publishes the report at once, leaving no closed report.
TEST_F(TrafficSessions, WithoutARuntimeTheReportIsTakenAtOnce) {
  auto bare = new_client_core_state(2, clock);
  auto bare_ended = bare->sessions().subscribe_traffic_session_ended();
  bare->sessions().publish_active_route_state(route_record("s1", kActiveRouteOverlay), kServer);
  bare->sessions().record_path_state("s1", 3, true, true);
  logging::CaptureSink capture;
  bare->sessions().finalize_traffic_session(ended_session("s1", 5'000));
  const auto error = capture.find("session report drain requires runtime");
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(error[0].level, logging::Level::kError);
  EXPECT_EQ(error[0].field("traffic_session_id"), "s1");
  auto published = bare_ended.try_recv();
  ASSERT_TRUE(published);
  EXPECT_EQ((*published)->traffic_session_id(), "s1");
  EXPECT_EQ(bare->sessions().session_registry().lock()->closed_count(), 0u);
}

// These sessions have no path state, so each finalizes at once and logs its names; 9 and 42 are
// outside the known values and log as Unspecified. The dst field is the game server address of the
// route in the record from ended_session.
TEST_F(TrafficSessions, SessionWithoutPendingEvidenceFinalizesAtOnce) {
  struct Case {
    std::int32_t transport;
    std::int32_t end_reason;
    std::string transport_name;
    std::string end_reason_name;
  };
  for (const auto& c : {Case{1, 1, "Overlay", "IdleTimeout"}, Case{2, 5, "Direct", "RoutingPolicyChanged"},
                        Case{9, 42, "Unspecified", "Unspecified"}}) {
    logging::CaptureSink capture;
    const std::string id = "other-" + c.transport_name;
    state->sessions().finalize_traffic_session(ended_session(id, 5'000, c.transport, c.end_reason));
    const auto finalized = capture.find("traffic session finalized");
    ASSERT_EQ(finalized.size(), 1u);
    EXPECT_EQ(finalized[0].target, "tolv_service::state");
    EXPECT_EQ(finalized[0].field("traffic_session_id"), id);
    EXPECT_EQ(finalized[0].field("dst"), "10.0.0.1:27015");
    EXPECT_EQ(finalized[0].field("transport"), c.transport_name);
    EXPECT_EQ(finalized[0].field("end_reason"), c.end_reason_name);
    auto published = ended.try_recv();
    ASSERT_TRUE(published);
    EXPECT_EQ((*published)->traffic_session_id(), id);
  }
  // Three immediate publications bump the generation to 3; no sign-in is needed for the broadcast.
  EXPECT_EQ(ended_generation.borrow(), 3u);
}

// The deferred session ends at 4000 ms in the first case and 5000 ms in the second, while later
// ends at 5000 ms. The older outcome is broadcast and queued but leaves later as last ended; the
// equal one replaces it, as the newer-than check accepts equal end times.
TEST_F(TrafficSessions, OlderDeferredOutcomeIsPublishedButKeepsTheLastEnded) {
  struct Case {
    std::uint64_t deferred_ended_ms;
    std::string expected_last;
  };
  for (const auto& c : {Case{4'000, "later"}, Case{5'000, "deferred"}}) {
    // A fresh state per case, with the runtime attached so the measured session's outcome is
    // deferred.
    auto s = new_client_core_state(3, clock);
    s->sessions().attach_runtime(runtime_spawner(runtime.executor()));
    auto s_ended = s->sessions().subscribe_traffic_session_ended();
    s->sessions().set_desktop_user_id("user-1");
    s->sessions().publish_active_route_state(route_record("deferred", kActiveRouteOverlay), kServer);
    s->sessions().record_path_state("deferred", 3, true, true);
    s->sessions().finalize_traffic_session(ended_session("deferred", c.deferred_ended_ms));
    s->sessions().finalize_traffic_session(ended_session("later", 5'000));
    EXPECT_EQ(s->sessions().last_ended_traffic_session()->traffic_session_id(), "later");
    wait_until([&] { return clock->sleepers() == 1; }, "deferred outcome asleep");
    clock->advance(210ms);
    wait_until([&] { return s->sessions().session_registry().lock()->closed_count() == 0; }, "deferred outcome built");
    EXPECT_EQ(s->sessions().last_ended_traffic_session()->traffic_session_id(), c.expected_last);
    std::vector<std::string> broadcast;
    while (auto r = s_ended.try_recv()) broadcast.push_back((**r).traffic_session_id());
    // later is broadcast first, at its finalization; deferred follows 210 ms afterwards.
    EXPECT_EQ(broadcast, (std::vector<std::string>{"later", "deferred"}));
    EXPECT_EQ(s->sessions().session_registry().lock()->persistence_queue_size(), 2u);
  }
}

// Reports finalized before sign-in are broadcast but not queued; after sign-in the queue hands
// them out in finalization order, and peeking leaves them in place.
TEST_F(TrafficSessions, PersistenceQueueKeepsOrderUntilStored) {
  EXPECT_FALSE(state->sessions().peek_pending_session_report());
  for (const char* id : {"a", "b", "c"}) state->sessions().finalize_traffic_session(ended_session(id, 5'000));
  EXPECT_FALSE(state->sessions().peek_pending_session_report()) << "nobody signed in: nothing to persist";
  sign_in();
  for (const char* id : {"d", "e", "f"}) state->sessions().finalize_traffic_session(ended_session(id, 5'000));
  const auto first = state->sessions().peek_pending_session_report();
  ASSERT_TRUE(first);
  EXPECT_EQ(state->sessions().peek_pending_session_report()->snapshot, first->snapshot) << "peeking removes nothing";
  EXPECT_EQ(queued_ids(), (std::vector<std::string>{"d", "e", "f"}));
}

// The route is overlay-active for s1. A type of 0 and a call for another session leave the
// generation at 0; 4 is taken and the later 5 is refused, so the route keeps 4 and the generation
// ends at 1.
TEST_F(TrafficSessions, AccessNetworkTypeIsTakenOncePerSession) {
  state->sessions().publish_active_route_state(route_record("s1", kActiveRouteOverlay), kServer);
  auto generation = state->sessions().active_route_generation().subscribe();
  state->sessions().set_client_access_network_type("s1", 0);
  state->sessions().set_client_access_network_type("other", 4);
  EXPECT_EQ(generation.borrow(), 0u);
  state->sessions().set_client_access_network_type("s1", 4);
  state->sessions().set_client_access_network_type("s1", 5);
  EXPECT_EQ(state->sessions().active_route().load()->client_reported_access_network_type(), 4);
  EXPECT_EQ(generation.borrow(), 1u);

  // A later publication of the same session carries the registry's value.
  state->sessions().publish_active_route_state(route_record("s1", kActiveRouteOverlay), kServer);
  EXPECT_EQ(state->sessions().active_route().load()->client_reported_access_network_type(), 4);
  // A waiting route with an empty id belongs to no session and carries type 0.
  state->sessions().publish_active_route_state(route_record("", kActiveRouteWaiting), std::nullopt);
  EXPECT_EQ(state->sessions().active_route().load()->client_reported_access_network_type(), 0);
}

// s1 has pending probe evidence, so its summary comes from the closed report; s2 has none and
// finishes at once, so its summary comes from the last ended record.
TEST_F(TrafficSessions, LiveSummaryOfFinishedSessions) {
  measured_session("s1");
  auto record = ended_session("s1", 5'000);
  record.mutable_packet_accounting()->set_game_packets_observed(11);
  state->sessions().finalize_traffic_session(std::move(record));
  ASSERT_EQ(closed_reports(), 1u);
  EXPECT_EQ(state->sessions().live_session_summary("s1")->game_packets_observed(), 11u) << "from the closed report";

  auto other = ended_session("s2", 6'000);
  other.mutable_packet_accounting()->set_game_packets_observed(22);
  state->sessions().finalize_traffic_session(std::move(other));
  EXPECT_EQ(state->sessions().live_session_summary("s2")->game_packets_observed(), 22u) << "from the last ended";
  EXPECT_FALSE(state->sessions().live_session_summary("unknown"));
}

TEST_F(TrafficSessions, OriginContextAndStartTime) {
  state->sessions().publish_active_route_state(route_record("s1", kActiveRouteDirect), kServer);
  // Every field trims to empty, so no origin is recorded at all.
  state->sessions().begin_traffic_session_origin({" ", "\t", "\xc2\xa0", ""});
  EXPECT_FALSE(*state->sessions().active_route_origin_context()) << "white space only: ignored";
  EXPECT_FALSE(state->sessions().traffic_session_origin_context("s1"));

  // Non-blank fields are kept as given, spaces included. The active-route cell shows a capture
  // time of 0, while the registry's copy carries the clock's Unix time in milliseconds, which is
  // also the session's start time.
  state->sessions().begin_traffic_session_origin({"NO", "Oslo", " Oslo ", "Telenor"});
  ASSERT_TRUE(*state->sessions().active_route_origin_context());
  EXPECT_EQ((*state->sessions().active_route_origin_context())->captured_at_ms(), 0u);
  const auto context = state->sessions().traffic_session_origin_context("s1");
  ASSERT_TRUE(context);
  EXPECT_EQ(context->city(), " Oslo ") << "kept as given";
  EXPECT_EQ(context->captured_at_ms(), unix_seconds(*clock) * 1000);

  EXPECT_EQ(state->sessions().traffic_session_started_at("s1"), unix_seconds(*clock) * 1000);
  EXPECT_FALSE(state->sessions().traffic_session_started_at("s2"));
}

// After finalizing, s1's report is closed rather than current, so it has no start time.
TEST_F(TrafficSessions, StartTimeIsOnlyTheCurrentReports) {
  measured_session("s1");
  state->sessions().finalize_traffic_session(ended_session("s1", 5'000));
  ASSERT_EQ(closed_reports(), 1u);
  EXPECT_FALSE(state->sessions().traffic_session_started_at("s1")) << "closed, not current";
}

// The probe's recorder reports a game sample count of 7. Metrics of s1 receive it; metrics of s2
// lose even the 99 they carried. Both publications bump the generation.
TEST_F(TrafficSessions, PacketMetricsCarryOnlyTheirSessionsLateness) {
  test::LatenessFactoryProbe probe;
  state->sessions().set_lateness_recorder_factory(probe.factory());
  state->sessions().publish_active_route_state(route_record("s1", kActiveRouteOverlay), kServer);
  ASSERT_EQ(probe.made->load(), 1);
  auto generation = state->sessions().packet_metrics_generation().subscribe();

  PacketMetrics own;
  own.set_traffic_session_id("s1");
  state->sessions().publish_packet_metrics(own);
  EXPECT_EQ(state->sessions().packet_metrics()->delayed_forward_send_lateness().game().sample_count(), 7u);

  PacketMetrics foreign;
  foreign.set_traffic_session_id("s2");
  foreign.mutable_delayed_forward_send_lateness()->mutable_game()->set_sample_count(99);
  state->sessions().publish_packet_metrics(foreign);
  EXPECT_FALSE(state->sessions().packet_metrics()->has_delayed_forward_send_lateness());
  EXPECT_EQ(generation.borrow(), 2u);
}

// Each publication in place reuses an older one's object: what it shows is the
// new metrics alone, as a whole publication would show them.
TEST_F(TrafficSessions, PacketMetricsWrittenInPlaceShowNothingOfTheObjectsOlderValue) {
  test::LatenessFactoryProbe probe;
  state->sessions().set_lateness_recorder_factory(probe.factory());
  state->sessions().publish_active_route_state(route_record("s1", kActiveRouteOverlay), kServer);
  struct Step {
    const char* id;
    std::uint64_t fwd_tx;
    std::optional<std::uint64_t> accounting;  // game packets observed
    std::optional<std::uint64_t> after_dedup;
  };
  // Ids of different lengths alternate and accounting comes and goes, so stale fields would show
  // if any survived reuse; each publication is compared with a message built from scratch, and
  // only s1 gains the recorder's lateness.
  const std::vector<Step> steps = {
      {"s1", 1, 5, 3},
      {"a-session-id-of-some-length", 2, std::nullopt, std::nullopt},
      {"s1", 3, 6, std::nullopt},
      {"s2", 0, std::nullopt, std::nullopt},
      {"s1", 4, std::nullopt, std::nullopt},
      {"a-session-id-of-some-length", 5, 7, 1},
  };
  std::vector<const void*> objects;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.fwd_tx);
    PacketMetrics expected;
    expected.set_traffic_session_id(step.id);
    expected.set_fwd_tx(step.fwd_tx);
    PacketAccounting accounting;
    if (step.accounting) accounting.set_game_packets_observed(*step.accounting);
    if (step.after_dedup) accounting.set_return_packets_after_dedup(*step.after_dedup);
    if (step.accounting) *expected.mutable_packet_accounting() = accounting;
    if (std::string_view(step.id) == "s1") {
      expected.mutable_delayed_forward_send_lateness()->mutable_game()->set_sample_count(7);
    }

    // The filler sets only the id, fwd_tx and, when given, the accounting; everything else must
    // come out empty.
    state->sessions().publish_packet_metrics_in_place([&](PacketMetrics& metrics, PacketMetricsParts& parts) {
      metrics.set_traffic_session_id(step.id);
      metrics.set_fwd_tx(step.fwd_tx);
      if (step.accounting) parts.set_packet_accounting(accounting);
    });
    const auto published = state->sessions().packet_metrics();
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*published, expected))
        << published->ShortDebugString() << " instead of " << expected.ShortDebugString();
    objects.push_back(published.get());
  }
  EXPECT_EQ(objects[2], objects[0]) << "nobody held the first object: the third publication reused it";
}

// A direct session without path state finalizes at once; its recorder is closed and its sample
// count of 7 lands in the last ended record's metrics.
TEST_F(TrafficSessions, FinalizationFoldsTheLatenessSummary) {
  test::LatenessFactoryProbe probe;
  state->sessions().set_lateness_recorder_factory(probe.factory());
  state->sessions().publish_active_route_state(route_record("s1", kActiveRouteDirect), kServer);
  const LatenessRecorderRef recorder = state->sessions().lateness_recorder();
  ASSERT_TRUE(recorder);
  state->sessions().finalize_traffic_session(ended_session("s1", 5'000));
  EXPECT_TRUE(recorder->is_closed());
  EXPECT_EQ(
      state->sessions().last_ended_traffic_session()->metrics().delayed_forward_send_lateness().game().sample_count(),
      7u);
}

TEST_F(TrafficSessions, DesktopSessionChangeResetsUserBoundState) {
  test::LatenessFactoryProbe probe;
  state->sessions().set_lateness_recorder_factory(probe.factory());
  state->sessions().publish_active_route_state(route_record("s1", kActiveRouteOverlay), kServer);
  const LatenessRecorderRef first = state->sessions().lateness_recorder();
  PacketMetrics metrics;
  metrics.set_traffic_session_id("s1");
  state->sessions().publish_packet_metrics(metrics);
  auto metrics_generation = state->sessions().packet_metrics_generation().subscribe();

  // The ended record gets user-bound evidence, a quality sample, plus an fwd_tx value that must
  // survive the reset.
  auto last = ended_session("old", 5'000);
  last.add_quality_samples()->set_sampled_at_ms(3);
  last.mutable_metrics()->set_fwd_tx(5);
  state->sessions().finalize_traffic_session(std::move(last));

  // The reset closes the recorder and makes a fresh one for s1, strips lateness from the packet
  // metrics with one generation bump, and clears samples and probe summary from the last ended
  // record.
  state->sessions().reset_for_desktop_session_change();
  EXPECT_TRUE(first->is_closed());
  ASSERT_TRUE(state->sessions().lateness_recorder());
  EXPECT_NE(state->sessions().lateness_recorder(), first) << "a fresh recorder for the same session";
  EXPECT_EQ(state->sessions().lateness_recorder()->traffic_session_id(), "s1");
  EXPECT_FALSE(state->sessions().packet_metrics()->has_delayed_forward_send_lateness());
  EXPECT_EQ(metrics_generation.borrow(), 1u);
  const auto cleared = state->sessions().last_ended_traffic_session();
  EXPECT_EQ(cleared->quality_samples_size(), 0);
  EXPECT_FALSE(cleared->has_probe_summary());
  EXPECT_EQ(cleared->metrics().fwd_tx(), 5u) << "the rest of the record stays";
  EXPECT_EQ(cleared->traffic_session_id(), "old");

  // Nothing left to clear: nothing is replaced and the watch stays.
  state->sessions().reset_for_desktop_session_change();
  EXPECT_EQ(metrics_generation.borrow(), 1u);
  EXPECT_TRUE(state->sessions().last_ended_traffic_session() == cleared) << "same stored record";
}

// Going from no user to user-1 is a change and drops the gathered evidence; repeating user-1 keeps
// the recorder; signing out drops it again and clears the user in the registry and in the route
// analytics recorder.
TEST_F(TrafficSessions, DesktopUserIdDropsTheEvidenceOnlyWhenItChanges) {
  test::LatenessFactoryProbe probe;
  state->sessions().set_lateness_recorder_factory(probe.factory());
  auto recorder = std::make_shared<RouteAnalyticsRecorder>();
  state->sessions().install_route_analytics_recorder(recorder);
  state->sessions().publish_active_route_state(route_record("s1", kActiveRouteOverlay), kServer);
  const auto report_user = [&] { return state->sessions().session_registry().lock()->user_id(); };

  const LatenessRecorderRef before = state->sessions().lateness_recorder();
  state->sessions().set_desktop_user_id("user-1");
  EXPECT_TRUE(before->is_closed()) << "none to user-1 is a change";
  const LatenessRecorderRef signed_in = state->sessions().lateness_recorder();
  EXPECT_EQ(report_user(), "user-1");
  EXPECT_EQ(recorder->route_analytics_user(), "user-1");

  state->sessions().set_desktop_user_id("user-1");
  EXPECT_FALSE(signed_in->is_closed()) << "the same id keeps what was gathered";
  EXPECT_EQ(state->sessions().lateness_recorder(), signed_in);

  state->sessions().set_desktop_user_id(std::nullopt);
  EXPECT_TRUE(signed_in->is_closed());
  EXPECT_EQ(report_user(), std::nullopt);
  EXPECT_EQ(recorder->route_analytics_user(), std::nullopt);
}

// The revision starts at 0, disabled. Disabling is a no-op, enabling moves it to 1, enabling again
// is refused; the unselected path is pruned and each watch is bumped once.
TEST_F(TrafficSessions, AlternativeRouteProbingSwitch) {
  ActiveRouteQuality quality;
  quality.add_individual_paths()->set_selected(true);
  quality.add_individual_paths()->set_selected(false);
  state->sessions().record_active_route_quality(quality);
  auto quality_generation = state->sessions().active_route_quality_generation().subscribe();
  auto probe_generation = state->sessions().alternative_route_probe_generation().subscribe();

  EXPECT_FALSE(state->sessions().set_alternative_route_probe_config(false)) << "starts disabled";
  EXPECT_TRUE(state->sessions().set_alternative_route_probe_config(true));
  EXPECT_FALSE(state->sessions().set_alternative_route_probe_config(true));
  EXPECT_EQ(state->sessions().alternative_route_probe_revision(), 1u);
  EXPECT_EQ(state->sessions().active_route_quality()->individual_paths_size(), 1);
  EXPECT_TRUE(state->sessions().active_route_quality()->individual_paths(0).selected());
  EXPECT_EQ(quality_generation.borrow(), 1u);
  EXPECT_EQ(probe_generation.borrow(), 1u);
}

// The second mark, 1 s later, does not move the cutoff: it stays at the first mark plus 200 ms.
TEST_F(TrafficSessions, CaptureStopIsMarkedOncePerSession) {
  state->sessions().publish_active_route_state(route_record("s1", kActiveRouteOverlay), kServer);
  const MonotonicInstant first = clock->now();
  state->sessions().mark_capture_stopping();
  clock->advance(1s);
  state->sessions().mark_capture_stopping();
  EXPECT_EQ(state->sessions().session_registry().lock()->current().end_cutoff, first + 200ms);
}

TEST_F(TrafficSessions, RouteEpisodesFollowTheProbedRoute) {
  // The route gets an egress and an entry so a probe target can be derived from it.
  auto route = route_record("s1", kActiveRouteOverlay);
  route.set_egress_addr("192.0.2.9:4000");
  auto* entry = route.add_route_entries();
  entry->set_entry_addr("192.0.2.1:4000");
  entry->set_route_id(77);
  state->sessions().publish_active_route_state(route, kServer);
  const auto target = active_route_probe_target(*state->sessions().active_route().load());
  ASSERT_TRUE(target);

  // Generation 7 opens the episode; asking about 6 finds it is not the latest.
  EXPECT_TRUE(state->sessions().open_route_episode(*target, 7));
  EXPECT_TRUE(state->sessions().is_latest_route_episode_open("s1", 7));
  EXPECT_FALSE(state->sessions().is_latest_route_episode_open("s1", 6));

  // A target for another session is refused and leaves the open episode as it was.
  auto other = *target;
  other.traffic_session_id = "s2";
  EXPECT_FALSE(state->sessions().open_route_episode(other, 8)) << "not the probed route's target";
  EXPECT_TRUE(state->sessions().is_latest_route_episode_open("s1", 7));

  // A new route for the session closes the episode.
  route.mutable_route_entries(0)->set_route_id(78);
  state->sessions().publish_active_route_state(route, kServer);
  EXPECT_FALSE(state->sessions().is_latest_route_episode_open("s1", 7));
}

// A sample offered for s2 is dropped because s1 is active; the same sample offered for s1 is
// folded into the current report.
TEST_F(TrafficSessions, RouteQualityFoldsOnlyForTheActiveSession) {
  state->sessions().publish_active_route_state(route_record("s1", kActiveRouteOverlay), kServer);
  ActiveRouteQuality sample;
  sample.set_traffic_session_id("s1");
  sample.set_route_state(kActiveRouteOverlay);
  sample.set_sampled_at_ms(10);
  sample.mutable_overlay()->set_sent_count(3);
  state->sessions().record_route_quality("s2", sample);
  EXPECT_EQ(state->sessions().session_registry().lock()->current().samples.size(), 0u);
  state->sessions().record_route_quality("s1", sample);
  EXPECT_EQ(state->sessions().session_registry().lock()->current().samples.size(), 1u);
}

}  // namespace
}  // namespace tolv::state
