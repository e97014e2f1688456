/*
 * Drives a SessionReportStore through a whole Counter-Strike 2 session and checks what comes out:
 * the finished snapshot, its CQS scores and probe summary, and the outcome record handed to the
 * persistence queue with its per-window records. ProbedSession sets up an overlay session and
 * feeds it answered probes at 64 a second. Its finish method then closes the report, completes it
 * once the grace period is over and queues it, so the outcome can be read back from the queue's
 * front entry. Two table tests call build_outcome_path and convert_outcome_cqs directly, checking
 * which inputs yield which status and which inputs are refused.
 */
#include <gtest/gtest.h>

#include "session_report/session_report_store.hpp"

namespace tolv::session_report {
namespace {

using namespace std::chrono_literals;

const Instant kT0 = Instant{} + 1000s;
// A whole number of seconds, so the window start times checked below are kStartedMs / 1000 plus 10
// s per window, with zero nanoseconds.
constexpr std::uint64_t kStartedMs = 1'700'000'000'000;
// 15.625 ms between probes is 64 a second, so 64 × n probes span exactly n seconds.
constexpr auto kInterval = std::chrono::microseconds(15'625);

// Builds the route publication used both to start the session and as the snapshot's route;
// destination kind 3 matches the kind passed to set_probing and to every probe call.
pb::ActiveRoute route(const std::string& id, std::uint32_t state, std::uint32_t destination_kind = 3) {
  pb::ActiveRoute r;
  r.set_traffic_session_id(id);
  r.set_state(static_cast<std::int32_t>(state));
  r.set_destination_kind(static_cast<std::int32_t>(destination_kind));
  r.set_target_process("cs2.exe");
  return r;
}

// A Counter-Strike 2 session on the overlay, probed on the overlay path from
// kT0 at 64 probes a second, generation 1, each answered in `rtt`.
struct ProbedSession {
  SessionReportStore store;
  std::string id = "s1";
  std::uint64_t next = 1;

  // Order matters here: open_route_window clears both probing flags, so set_probing has to come
  // after it. Once a window has been opened, the store also refuses to start probing without an
  // open window.
  ProbedSession() {
    const auto r = route(id, kRouteStateOverlay);
    store.claim_session_report(r);
    store.begin_session_report(r, std::nullopt, kStartedMs);
    store.update_report_route_state(r, kT0);
    store.open_route_window(id, 1, kT0);
    store.set_probing(id, 3, true, true, kT0);
    store.note_first_probe(id, kT0);
    // Without a user the persistence queue drops the report, and finish would return no outcome.
    store.set_report_user("user-1");
  }
  // Sequence 1 is sent at kT0, and sequence 2241 at kT0 + 2240 × 15.625 ms = kT0 + 35 s.
  Instant sent_at(std::uint64_t seq) const { return kT0 + kInterval * static_cast<std::int64_t>(seq - 1); }
  // Each probe is sent and answered at once, with rtt in both numeric fields, so every RTT sample
  // is equal; the summary then expects a 20 ms median and zero jitter.
  void probe(std::uint64_t count, std::chrono::milliseconds rtt = 20ms) {
    for (std::uint64_t i = 0; i < count; ++i, ++next) {
      const Instant sent = sent_at(next);
      store.record_probe_sent(id, "cs2.exe", 3, true, 1, next, sent);
      const double ms = static_cast<double>(rtt.count());
      store.record_session_probe_outcome(id, "cs2.exe", 3, true, 1, next, sent + rtt,
                                         {CqsOutcomeKind::kDelivered, ms, ms}, sent + rtt);
    }
  }
  // Finalized at `end`, completed once its grace period is over.
  std::pair<pb::TrafficSessionSnapshot, OutcomeRef> finish(Instant end) {
    // The snapshot's end is kStartedMs plus the time from kT0 to end, so an end 35.005 s after kT0
    // gives an ended_at_ms 35,005 after the start.
    pb::TrafficSessionSnapshot s;
    s.set_traffic_session_id(id);
    s.set_started_at_ms(kStartedMs);
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(end - kT0);
    s.set_ended_at_ms(kStartedMs + static_cast<std::uint64_t>(span.count()));
    *s.mutable_route() = route(id, kRouteStateOverlay);
    EXPECT_FALSE(store.close_session_report(std::move(s), end)) << "still probing: waits for late outcomes";
    // Completion at exactly end + kReportGrace is accepted, since the store refuses only while
    // ended_at + kReportGrace is later than now.
    auto done = store.build_session_outcome(id, end + kReportGrace);
    EXPECT_TRUE(done);
    // The store held the outcome record under the session id; queueing the shared snapshot pairs
    // it with that record, and the front entry hands it back.
    auto shared = std::make_shared<const pb::TrafficSessionSnapshot>(std::move(*done));
    store.queue_session_report_persistence(shared);
    const auto entry = store.front_session_persistence_entry();
    // A null outcome means the queue held no entry; ASSERT_TRUE(outcome) in each test turns that
    // into a failure.
    return {*shared, entry ? entry->outcome : nullptr};
  }
};

TEST(SessionCompletion, AProbedCs2SessionGetsItsScoresAndWindows) {
  ProbedSession session;
  session.probe(35 * 64);
  // 35 × 64 = 2240 probes cover 35 s, so 2241 is next and the end falls 35.005 s after kT0.
  const Instant end = session.sent_at(session.next) + 5ms;
  const auto [snapshot, outcome] = session.finish(end);
  ASSERT_TRUE(outcome);

  EXPECT_FALSE(snapshot.has_direct_cqs()) << "the direct path was never probed";
  ASSERT_TRUE(snapshot.has_overlay_cqs());
  const auto& cqs = snapshot.overlay_cqs();
  EXPECT_TRUE(cqs.has_cqs());
  EXPECT_EQ(cqs.finalized_attempt_count(), 35u * 64);
  ASSERT_TRUE(cqs.has_match_cqs());
  EXPECT_EQ(cqs.match_cqs().scored_window_count(), 4u) << "three whole windows and the last, partly covered";

  const auto& summary = snapshot.probe_summary();
  EXPECT_EQ(summary.version(), 3u);
  EXPECT_FALSE(summary.has_direct());
  ASSERT_TRUE(summary.has_overlay());
  EXPECT_EQ(summary.overlay().rtt_median_ms(), 20.0);
  EXPECT_EQ(summary.overlay().jitter_p99_ms(), 0.0);
  EXPECT_EQ(summary.overlay().loss_pct(), 0.0);
  EXPECT_EQ(summary.overlay().jitter_pair_count(), 35u * 64) << "the RTT sample count";
  EXPECT_TRUE(summary.overlay().complete());
  EXPECT_EQ(summary.selected().rtt_median_ms(), 20.0) << "the overlay was the selected transport";

  EXPECT_EQ(outcome->selection_status, "consistent");
  EXPECT_EQ(outcome->selected_transport, 2u);
  EXPECT_EQ(outcome->direct.status(), "unavailable");
  EXPECT_EQ(outcome->direct.cqs_status(), "unavailable");
  EXPECT_EQ(outcome->overlay.status(), "complete");
  EXPECT_EQ(outcome->overlay.rtt().p50_ms(), 20.0);
  // Eligible time runs from kT0 to the close, 35.005 s later.
  EXPECT_EQ(outcome->overlay.eligible_duration_ms(), 35'005u);
  EXPECT_EQ(outcome->overlay.cqs_status(), "complete");
  EXPECT_TRUE(outcome->overlay.cqs_window_evidence_complete());
  ASSERT_TRUE(outcome->overlay_cqs);
  EXPECT_EQ(outcome->overlay_cqs->score(), cqs.match_cqs().score());
  // With all 2240 probes answered alike, the mean over every window equals the match score.
  EXPECT_EQ(outcome->overlay_cqs->all_window_mean(), cqs.match_cqs().score()) << "every window alike";
  EXPECT_EQ(outcome->overlay_cqs->reference_interval_ms(), 15.625);
  EXPECT_EQ(outcome->overlay_cqs->aggregation_method(),
            "SESSION_CQS_AGGREGATION_METHOD_WINDOW_MEAN_WORST_FIVE_PERCENT_V1");
  EXPECT_EQ(outcome->overlay_cqs->loss_basis(), "SESSION_CQS_LOSS_BASIS_LOGICAL_ROUND_TRIP");

  // Ten-second windows from kT0: 0–10, 10–20, 20–30 and 30–35.005 s.
  ASSERT_EQ(outcome->cqs_windows.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& w = outcome->cqs_windows[i];
    EXPECT_EQ(w.window_index(), i);
    EXPECT_EQ(w.transport(), 2) << "overlay";
    EXPECT_EQ(w.status(), "scored");
    // Window i starts 10 × i s after the session start; since kStartedMs is whole seconds, only
    // the seconds field varies.
    EXPECT_EQ(w.started_at().seconds(), static_cast<std::int64_t>(kStartedMs / 1000 + 10 * i));
  }
  EXPECT_EQ(outcome->cqs_windows[3].end_offset_ms(), 35'005u) << "the last window ends with the session";
  // An end of kStartedMs + 35,005 ms splits into seconds kStartedMs / 1000 + 35 and 5,000,000 ns.
  EXPECT_EQ(outcome->cqs_windows[3].ended_at().seconds(), static_cast<std::int64_t>(kStartedMs / 1000 + 35));
  EXPECT_EQ(outcome->cqs_windows[3].ended_at().nanos(), 5'000'000);
}

TEST(SessionCompletion, LostEvidenceMakesEveryMeasuredPathIncomplete) {
  ProbedSession session;
  // 700 probes, all answered; then two sends follow with no outcome.
  session.probe(700);
  // A probe in the slot of one still pending: the evidence is incomplete.
  session.store.record_probe_sent(session.id, "cs2.exe", 3, true, 1, 2000, session.sent_at(700));
  // Sequence 3024 is 1024 past 2000 and sent at the same instant. The checks below expect one of
  // the two to be left pending at completion: 701 = 700 delivered + 1 timeout.
  session.store.record_probe_sent(session.id, "cs2.exe", 3, true, 1, 2000 + 1024, session.sent_at(700));
  // The session ends at sent_at(703), 46.875 ms after the last send.
  const auto [snapshot, outcome] = session.finish(session.sent_at(703));
  ASSERT_TRUE(outcome);
  // Incomplete evidence withholds the RTT, jitter and loss figures but still counts attempts and
  // eligible time. The snapshot's probe summary then carries no overlay or selected entry.
  EXPECT_EQ(outcome->overlay.status(), "incomplete");
  EXPECT_FALSE(outcome->overlay.rtt().has_p50_ms());
  EXPECT_FALSE(outcome->overlay.jitter().has_p99_ms());
  EXPECT_FALSE(outcome->overlay.has_loss_pct());
  EXPECT_EQ(outcome->overlay.finalized_attempt_count(), 701u) << "the pending probe counts as a timeout";
  EXPECT_EQ(outcome->overlay.timeout_attempt_count(), 1u);
  EXPECT_GT(outcome->overlay.eligible_duration_ms(), 0u);
  EXPECT_EQ(outcome->overlay.cqs_status(), "incomplete");
  EXPECT_FALSE(outcome->overlay.cqs_window_evidence_complete());
  EXPECT_EQ(outcome->direct.status(), "unavailable") << "never probed";
  EXPECT_FALSE(snapshot.probe_summary().has_overlay());
  EXPECT_FALSE(snapshot.probe_summary().has_selected());
  EXPECT_EQ(snapshot.probe_summary().version(), 3u);
}

TEST(SessionCompletion, WindowRecordsEndAtTheCaptureCutoff) {
  ProbedSession session;
  // 768 probes over 12 s. The cutoff at 11 s falls inside the second window, so only its 10–11 s
  // part counts.
  session.probe(64 * 12);
  session.store.cut_session_report(kT0 + 11s);
  session.probe(64);  // after the cutoff: not admitted
  // Ending at 13 s does not stretch the windows: both the last window and the eligible time stop
  // at the 11 s cutoff.
  const auto [snapshot, outcome] = session.finish(kT0 + 13s);
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->cqs_windows.size(), 2u);
  EXPECT_EQ(outcome->cqs_windows[1].end_offset_ms(), 11'000u);
  EXPECT_EQ(outcome->overlay.eligible_duration_ms(), 11'000u);
  // Sequences 705 to 768 were sent at or after 11 s, past the cutoff, so fewer than 768 attempts
  // are expected.
  EXPECT_LT(outcome->overlay.finalized_attempt_count(), 64u * 12);
}

TEST(SessionCompletion, OutcomePathTable) {
  using probing::SessionPercentile;
  // Every summary has 100 observations, with 98 received and timed and 2 lost (2 %). When
  // percentiles are available, p95 and p99 both take the p99 argument.
  auto summary = [](std::optional<SessionPercentile> p50, std::optional<SessionPercentile> p99, bool complete) {
    probing::SessionMetricsSummary s;
    s.observations = 100;
    s.received = 98;
    s.lost = 2;
    s.timed = 98;
    s.loss_pct = 2.0;
    s.percentiles_available = complete;
    if (complete) {
      s.rtt.median = p50;
      s.rtt.p95 = p99;
      s.rtt.p99 = p99;
    }
    return s;
  };
  struct Case {
    const char* name;
    std::optional<probing::SessionMetricsSummary> summary;
    bool incomplete;
    std::string status;
    std::optional<double> jitter;
    std::optional<double> jitter_bound;
    bool percentiles;
    bool loss;
  };
  // With zero observations and evidence lost, the table expects "unavailable" rather than
  // "incomplete".
  auto no_attempts = summary(SessionPercentile{15.0}, SessionPercentile{20.0}, true);
  no_attempts.observations = 0;
  // Jitter follows from the percentiles. Two values give p99 − median (20.4 − 15.0 = 5.4). A p99
  // that is only a 300 ms bound gives a lower bound 0.1 under 300 − median (284.9 for 15.0, 284.8
  // for 15.1). A median that is itself a bound gives no jitter at all.
  const Case cases[] = {
      {"no summary", std::nullopt, false, "unavailable", {}, {}, false, false},
      {"no finalized attempt, evidence lost", no_attempts, true, "unavailable", {}, {}, false, false},
      {"p99 a value", summary(SessionPercentile{15.0}, SessionPercentile{20.4}, true), false, "complete", 5.4, {}, true, true},
      {"p99 over 300 ms", summary(SessionPercentile{15.0}, SessionPercentile{300.0, true}, true), false, "complete", {}, 284.9, true, true},
      {"p99 over 300 ms, median 15.1", summary(SessionPercentile{15.1}, SessionPercentile{300.0, true}, true), false, "complete", {}, 284.8, true, true},
      {"median only a bound", summary(SessionPercentile{300.0, true}, SessionPercentile{300.0, true}, true), false, "complete", {}, {}, true, true},
      {"an untimed delivery", summary({}, {}, false), false, "incomplete", {}, {}, false, true},
      {"evidence lost", summary(SessionPercentile{15.0}, SessionPercentile{20.4}, true), true, "incomplete", {}, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets the same eligible time, 1234 ms, and the same fixed arguments, so only the
    // summary and the evidence flag vary.
    const pb::SessionOutcomePath p = build_outcome_path(c.summary, 1234, "endpoint_round_trip", "unavailable", false, c.incomplete);
    EXPECT_EQ(p.status(), c.status);
    EXPECT_EQ(p.jitter().has_p99_ms(), c.jitter.has_value());
    if (c.jitter) {
      EXPECT_DOUBLE_EQ(p.jitter().p99_ms(), *c.jitter);
    }
    EXPECT_EQ(p.jitter().has_p99_lower_bound_ms(), c.jitter_bound.has_value());
    if (c.jitter_bound) {
      EXPECT_EQ(p.jitter().p99_lower_bound_ms(), *c.jitter_bound);
    }
    EXPECT_EQ(p.rtt().has_p50_ms() || p.rtt().has_p50_lower_bound_ms(), c.percentiles);
    EXPECT_EQ(p.has_loss_pct(), c.loss);
    EXPECT_EQ(p.eligible_duration_ms(), 1234u);
    EXPECT_EQ(p.rtt().bucket_width_ms(), 0.2);
    EXPECT_EQ(p.rtt().max_ms(), 300.0);
    // Sample counts are the 98 timed observations whenever a summary exists, even when its
    // percentiles are withheld.
    EXPECT_EQ(p.rtt().sample_count(), c.summary ? 98u : 0u);
    EXPECT_EQ(p.jitter().sample_count(), c.summary ? 98u : 0u);
  }
}

TEST(SessionCompletion, OutcomeCqsConversionTable) {
  auto valid = [] {
    pb::CompletedSessionCqs c;
    c.set_finalized_attempt_count(100);
    c.set_successful_attempt_count(90);
    auto& m = *c.mutable_match_cqs();
    m.set_score(87.5);
    m.set_scored_window_count(20);
    m.set_worst_window_count(1);
    m.set_window_duration_ms(10'000);
    m.set_method(pb::SESSION_CQS_AGGREGATION_METHOD_WINDOW_MEAN_WORST_FIVE_PERCENT_V1);
    m.set_loss_basis(pb::SESSION_CQS_LOSS_BASIS_LOGICAL_ROUND_TRIP);
    m.set_profile_id("cs2_competitive_v2");
    m.set_profile_version(1);
    m.set_model_version("cqs_v1");
    m.set_feature_schema_version(3);
    return c;
  };
  using Spoil = void (*)(pb::CompletedSessionCqs&);
  // Each entry breaks exactly one rule of an otherwise valid record, so each refusal pins down
  // that one rule: 100.01 sits just above 0–100, 101 successes exceed 100 attempts, and 21 worst
  // windows exceed 20 scored.
  const std::pair<const char*, Spoil> refused[] = {
      {"no match CQS", [](pb::CompletedSessionCqs& c) { c.clear_match_cqs(); }},
      {"no score", [](pb::CompletedSessionCqs& c) { c.mutable_match_cqs()->clear_score(); }},
      {"score above 100", [](pb::CompletedSessionCqs& c) { c.mutable_match_cqs()->set_score(100.01); }},
      {"score NaN", [](pb::CompletedSessionCqs& c) { c.mutable_match_cqs()->set_score(std::nan("")); }},
      {"no finalized attempt", [](pb::CompletedSessionCqs& c) { c.set_finalized_attempt_count(0); }},
      {"more successes than attempts", [](pb::CompletedSessionCqs& c) { c.set_successful_attempt_count(101); }},
      {"no scored window", [](pb::CompletedSessionCqs& c) { c.mutable_match_cqs()->set_scored_window_count(0); }},
      {"more worst than scored", [](pb::CompletedSessionCqs& c) { c.mutable_match_cqs()->set_worst_window_count(21); }},
      {"no worst window", [](pb::CompletedSessionCqs& c) { c.mutable_match_cqs()->set_worst_window_count(0); }},
      {"no window duration", [](pb::CompletedSessionCqs& c) { c.mutable_match_cqs()->set_window_duration_ms(0); }},
      {"blank profile id", [](pb::CompletedSessionCqs& c) { c.mutable_match_cqs()->set_profile_id(" \t"); }},
      {"empty model version", [](pb::CompletedSessionCqs& c) { c.mutable_match_cqs()->set_model_version(""); }},
      {"profile version 0", [](pb::CompletedSessionCqs& c) { c.mutable_match_cqs()->set_profile_version(0); }},
      {"schema version 0", [](pb::CompletedSessionCqs& c) { c.mutable_match_cqs()->set_feature_schema_version(0); }},
      {"another method", [](pb::CompletedSessionCqs& c) { c.mutable_match_cqs()->set_method(pb::SESSION_CQS_AGGREGATION_METHOD_UNSPECIFIED); }},
      {"another loss basis", [](pb::CompletedSessionCqs& c) { c.mutable_match_cqs()->set_loss_basis(pb::SESSION_CQS_LOSS_BASIS_UNSPECIFIED); }},
  };
  for (const auto& [name, spoil] : refused) {
    auto c = valid();
    spoil(c);
    EXPECT_FALSE(convert_outcome_cqs(c)) << name;
  }
  // The untouched record converts with its score, counts, duration and identifiers intact.
  const auto converted = convert_outcome_cqs(valid());
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->score(), 87.5);
  EXPECT_EQ(converted->scored_window_count(), 20u);
  EXPECT_EQ(converted->worst_window_count(), 1u);
  EXPECT_EQ(converted->window_duration_ms(), 10'000u);
  EXPECT_EQ(converted->profile_id(), "cs2_competitive_v2");
  EXPECT_EQ(converted->model_version(), "cqs_v1");
  EXPECT_FALSE(converted->has_all_window_mean()) << "left to the caller";
  EXPECT_FALSE(converted->has_reference_interval_ms());
}

}  // namespace
}  // namespace tolv::session_report
