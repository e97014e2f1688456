// The events of an ended traffic session: path summaries over stored samples, the
// session-ended event's attributes and CQS, the packet-accounting report and how the
// outcome record completes the session-ended event.

#include "session_telemetry/ended_session_events.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session_telemetry/telemetry_test_support.hpp"
#include "state/state_test_support.hpp"

namespace tolv::session_telemetry {
namespace {

using Samples = std::vector<pb::SessionNetworkTelemetrySample>;

// Samples 1 s apart whose overlay metric takes the values one by one.
Samples overlay_samples(const std::vector<double>& rtts) {
  Samples out;
  // The counter is raised before each use, so the first sample is at 11 000 ms and each later one
  // 1000 ms after the one before.
  std::uint64_t at = 10'000;
  for (const double rtt : rtts) {
    auto sample = test::sample_at("s1", at += 1000);
    // Only the overlay rtt is set here; every other field keeps what `test::sample_at` gave the
    // sample.
    sample.mutable_active_route_quality()->mutable_overlay()->set_rtt_ewma_ms(rtt);
    out.push_back(std::move(sample));
  }
  return out;
}

// Both ends are included, so range(1, 10) yields the ten values 1 through 10.
std::vector<double> range(int from, int to) {
  std::vector<double> out;
  for (int i = from; i <= to; ++i) out.push_back(i);
  return out;
}

// The p95 expectations agree with taking the ceil(0.95·n)-th smallest value: the 10th of 10 values
// gives 10, and the 19th of 20 values gives 19.
TEST(PathQualitySummary, PercentilesMeansAndCounts) {
  auto ten = path_quality_summary(overlay_samples(range(1, 10)), SummaryPath::kOverlay);
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->rtt_p95_ms(), 10.0);
  EXPECT_EQ(ten->sample_count(), 10u);
  auto twenty = path_quality_summary(overlay_samples(range(1, 20)), SummaryPath::kActive);
  ASSERT_TRUE(twenty);
  EXPECT_EQ(twenty->rtt_p95_ms(), 19.0) << "the active metric of an overlay sample is its overlay metric";

  // With two samples, the raw loss mean is (0.114 + 0.117) / 2 = 0.1155, yet 0.12 is expected, so
  // the loss average comes out rounded to two decimals.
  auto losses = overlay_samples({1, 2});
  losses[0].mutable_active_route_quality()->mutable_overlay()->set_loss_pct(0.114);
  losses[1].mutable_active_route_quality()->mutable_overlay()->set_loss_pct(0.117);
  EXPECT_DOUBLE_EQ(path_quality_summary(losses, SummaryPath::kOverlay)->loss_avg_pct(), 0.12);

  // The direct metric of each sample has its rtt cleared and its loss set to NaN, so jitter is the
  // only direct value left to summarize.
  auto jitter_only = overlay_samples({1, 2, 3});
  for (auto& sample : jitter_only) {
    auto& direct = *sample.mutable_active_route_quality()->mutable_direct();
    direct.clear_rtt_ewma_ms();
    direct.set_loss_pct(std::numeric_limits<double>::quiet_NaN());
  }
  // A sent count of zero makes the third sample's direct metric count as no measurement, so only
  // two samples feed the summary.
  jitter_only[2].mutable_active_route_quality()->mutable_direct()->set_sent_count(0);
  const auto direct = path_quality_summary(jitter_only, SummaryPath::kDirect);
  ASSERT_TRUE(direct);
  // With no usable value for rtt or loss, those fields are left unset rather than written as zero.
  EXPECT_FALSE(direct->has_rtt_p95_ms());
  EXPECT_FALSE(direct->has_loss_avg_pct());
  EXPECT_EQ(direct->jitter_p95_ms(), 2.0);
  EXPECT_EQ(direct->sample_count(), 2u) << "a metric that sent nothing is skipped";
}

TEST(PathQualitySummary, SamplesThatDoNotDescribeTheirRouteAreIgnored) {
  struct Case {
    const char* name;
    // A captureless lambda converts to this plain function pointer, so each case can change one
    // field of a fresh sample.
    void (*bend)(pb::SessionNetworkTelemetrySample&);
  };
  const Case cases[] = {
      {"stale", [](auto& s) { s.mutable_active_route_quality()->set_stale(true); }},
      {"1501 ms after the counters",
       [](auto& s) { s.mutable_active_route_quality()->set_sampled_at_ms(s.packet_metrics().sampled_at_ms() + 1501); }},
      {"1501 ms before the counters",
       [](auto& s) { s.mutable_active_route_quality()->set_sampled_at_ms(s.packet_metrics().sampled_at_ms() - 1501); }},
      {"another route state", [](auto& s) { s.mutable_active_route_quality()->set_route_state(3); }},
      {"no counters", [](auto& s) { s.clear_packet_metrics(); }},
  };
  // Each case spoils the single sample in one way; the checks below expect that no summary results
  // and that the event falls back to the snapshot's transport.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto samples = overlay_samples({7});
    c.bend(samples[0]);
    EXPECT_FALSE(path_quality_summary(samples, SummaryPath::kOverlay));
    // Transport 2 on the snapshot reads as "direct", so "direct" below shows that the spoiled
    // overlay sample was not counted as overlay use.
    pb::TrafficSessionSnapshot snapshot = state::test::ended_session("s1", 20'000, 2);
    const auto event = session_ended_event(snapshot, samples);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->session_ended().attributes().fields().at("selected_transport").string_value(), "direct");
  }
  // 1500 ms between the quality and the counters is still accepted, while 1501 ms in either
  // direction is not: the bound is inclusive.
  auto within = overlay_samples({7});
  within[0].mutable_active_route_quality()->set_sampled_at_ms(within[0].packet_metrics().sampled_at_ms() + 1500);
  EXPECT_TRUE(path_quality_summary(within, SummaryPath::kOverlay));
}

// Every field here is one the plausibility rule checks; each failing case below changes exactly
// one of them.
pb::CompletedSessionCqs plausible_cqs() {
  pb::CompletedSessionCqs cqs;
  cqs.set_finalized_attempt_count(100);
  cqs.set_successful_attempt_count(98);
  auto& match = *cqs.mutable_match_cqs();
  match.set_score(87.5);
  match.set_scored_window_count(20);
  match.set_worst_window_count(1);
  match.set_window_duration_ms(10'000);
  match.set_method(pb::SESSION_CQS_AGGREGATION_METHOD_WINDOW_MEAN_WORST_FIVE_PERCENT_V1);
  match.set_loss_basis(pb::SESSION_CQS_LOSS_BASIS_LOGICAL_ROUND_TRIP);
  match.set_profile_id("cs2");
  match.set_profile_version(3);
  match.set_model_version("m1");
  match.set_feature_schema_version(2);
  return cqs;
}

// Besides the score, the attempt counts, method, loss basis and profile are carried over, but no
// all-window mean, because a completed CQS supplies none.
TEST(SessionCqsMetrics, OnlyPlausibleMatchCqs) {
  const pb::CompletedSessionCqs completed = plausible_cqs();
  const auto valid = session_cqs_metrics(&completed);
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->score(), 87.5);
  EXPECT_EQ(valid->finalized_attempt_count(), 100u);
  EXPECT_EQ(valid->successful_attempt_count(), 98u);
  EXPECT_EQ(valid->aggregation_method(), api::SESSION_CQS_AGGREGATION_METHOD_WINDOW_MEAN_WORST_FIVE_PERCENT_V1);
  EXPECT_EQ(valid->loss_basis(), api::SESSION_CQS_LOSS_BASIS_LOGICAL_ROUND_TRIP);
  EXPECT_EQ(valid->profile_id(), "cs2");
  EXPECT_FALSE(valid->has_all_window_mean());

  struct Case {
    const char* name;
    void (*bend)(pb::CompletedSessionCqs&);
  };
  // The failing cases are a score above 100, zero worst windows, an unlisted method value, a
  // whitespace-only profile id, and 101 successes against 100 finalized attempts.
  const Case cases[] = {
      {"score 100.5", [](auto& c) { c.mutable_match_cqs()->set_score(100.5); }},
      {"no worst window", [](auto& c) { c.mutable_match_cqs()->set_worst_window_count(0); }},
      {"method 2", [](auto& c) { c.mutable_match_cqs()->set_method(static_cast<pb::SessionCqsAggregationMethod>(2)); }},
      {"blank profile", [](auto& c) { c.mutable_match_cqs()->set_profile_id(" "); }},
      {"more successes than attempts", [](auto& c) { c.set_successful_attempt_count(101); }},
  };
  for (const Case& c : cases) {
    auto cqs = plausible_cqs();
    c.bend(cqs);
    EXPECT_FALSE(session_cqs_metrics(&cqs)) << c.name;
  }
  // A null pointer gives no metrics instead of failing.
  EXPECT_FALSE(session_cqs_metrics(nullptr));
}

TEST(SessionEndedEvent, AttributesExitReasonsAndDifferences) {
  // A snapshot without a route makes the builder return an error; the event is not sent without a
  // route.
  pb::TrafficSessionSnapshot bare = state::test::ended_session("s1", 20'000, 1, 0);
  bare.clear_route();
  EXPECT_EQ(session_ended_event(bare, {}).error().display(), "ended telemetry session has no route");

  // A route without counters or samples.
  pb::TrafficSessionSnapshot snapshot = state::test::ended_session("s1", 20'000, 1, 0);
  auto event = session_ended_event(snapshot, {});
  ASSERT_TRUE(event);
  const api::SessionEnded& ended = event->session_ended();
  EXPECT_EQ(ended.exit_reason(), "unknown");
  EXPECT_TRUE(ended.crash_free());
  EXPECT_FALSE(ended.has_delayed_forward_send_lateness());
  EXPECT_FALSE(ended.has_probe_summary());
  // The snapshot's end of 20 000 ms becomes the event time in whole seconds, and the helper's
  // start of 1000 ms becomes 1 s.
  EXPECT_EQ(event->occurred_at().seconds(), 20);
  EXPECT_EQ(ended.started_at().seconds(), 1);
  for (const char* name : {"dedup_dropped", "direct_fallbacks", "drops", "fwd_tx", "game_rx", "path_copies_tx",
                           "return_rx"}) {
    EXPECT_EQ(ended.attributes().fields().at(name).number_value(), 0.0) << name;
  }
  // The count of 9 is the seven zero counters above plus "transport" and "selected_transport".
  EXPECT_EQ(ended.attributes().fields_size(), 9);
  EXPECT_EQ(ended.attributes().fields().at("transport").string_value(), "overlay");
  EXPECT_EQ(ended.attributes().fields().at("selected_transport").string_value(), "overlay");
  EXPECT_FALSE(ended.metrics().has_direct());
  EXPECT_FALSE(ended.metrics().has_attributes());
  EXPECT_EQ(ended.metrics().rtt_gain_ms(), 0.0);

  const char* reasons[] = {"unknown", "idle_timeout", "replaced_by_new_destination", "capture_disabled",
                           "service_stopping", "routing_policy_changed", "unknown"};
  // Reasons 1 to 5 have names, while 0 and the out-of-range 6 both read as "unknown".
  for (std::int32_t reason = 0; reason <= 6; ++reason) {
    auto with_reason = state::test::ended_session("s1", 20'000, 1, reason);
    EXPECT_EQ(session_ended_event(with_reason, {})->session_ended().exit_reason(), reasons[reason]);
  }

  // Direct measured worse than the overlay the session used.
  auto samples = overlay_samples(range(1, 10));
  // The direct values stay the same in every sample, so each gain is the direct value minus the
  // overlay summary: rtt gives 40 − 10 = 30.
  for (auto& sample : samples) {
    auto& direct = *sample.mutable_active_route_quality()->mutable_direct();
    direct.set_rtt_ewma_ms(40.0);
    direct.set_jitter_ewma_ms(5.0);
    direct.set_loss_pct(3.0);
  }
  snapshot.mutable_metrics()->set_fwd_tx(12);
  auto& lateness = *snapshot.mutable_metrics()->mutable_delayed_forward_send_lateness();
  lateness.mutable_game()->set_sample_count(4);
  lateness.mutable_game()->set_p95_ms(1.5);
  lateness.set_game_send_failures(9);
  *snapshot.mutable_direct_cqs() = plausible_cqs();
  event = session_ended_event(snapshot, samples);
  const api::SessionMetrics& metrics = event->session_ended().metrics();
  EXPECT_EQ(metrics.rtt_gain_ms(), 30.0);
  EXPECT_EQ(metrics.p95_jitter_reduction_ms(), 3.0);
  EXPECT_EQ(metrics.packet_loss_reduction_pct(), 2.0);
  // The overlay samples' own summary is also kept as attributes: an rtt p95 of 10 over 10 samples.
  EXPECT_EQ(metrics.attributes().fields().at("ping_p95_ms").number_value(), 10.0);
  EXPECT_EQ(metrics.attributes().fields().at("sample_count").number_value(), 10.0);
  EXPECT_TRUE(metrics.has_direct_match_cqs());
  EXPECT_FALSE(metrics.has_overlay_match_cqs());
  EXPECT_EQ(event->session_ended().attributes().fields().at("fwd_tx").number_value(), 12.0);
  EXPECT_EQ(event->session_ended().delayed_forward_send_lateness().game().p95_ms(), 1.5);
}

TEST(SessionEndedEvent, SelectedTransport) {
  // The route state is set to 3 on both the route and its quality, so the quality still matches
  // its route and the sample counts as direct.
  const auto direct_sample = [](std::uint64_t at) {
    auto sample = test::sample_at("s1", at);
    sample.mutable_active_route()->set_state(3);
    sample.mutable_active_route_quality()->set_route_state(3);
    return sample;
  };
  struct Case {
    const char* name;
    Samples samples;
    std::int32_t transport;
    const char* expected;
  };
  // The samples decide the transport: overlay samples alone win over transport 2, and samples of
  // both kinds read as "mixed". The snapshot's transport is used only when there are no samples.
  const Case cases[] = {
      {"no samples", {}, 2, "direct"},
      {"no samples, no transport", {}, 0, "unknown"},
      {"overlay only", overlay_samples({1, 2}), 2, "overlay"},
      {"direct only", {direct_sample(1000)}, 1, "direct"},
      {"both", {direct_sample(1000), test::sample_at("s1", 2000)}, 1, "mixed"},
  };
  for (const Case& c : cases) {
    auto snapshot = state::test::ended_session("s1", 20'000, c.transport);
    const auto event = session_ended_event(snapshot, c.samples);
    EXPECT_EQ(event->session_ended().attributes().fields().at("selected_transport").string_value(), c.expected)
        << c.name;
  }
}

TEST(PacketAccountingEvent, IdFromSessionAndProducer) {
  auto snapshot = state::test::ended_session("abc", 20'000);
  // The result holds an empty optional, which is different from an error.
  EXPECT_FALSE(*packet_accounting_event(snapshot, 31)) << "no packet accounting";

  // A window start of 5500 ms becomes a start of 5 s plus 500 000 000 ns.
  snapshot.mutable_packet_accounting()->set_window_started_at_ms(5'500);
  snapshot.mutable_packet_accounting()->set_game_packets_observed(77);
  // The process name is trimmed and lowercased, giving "cs2.exe".
  snapshot.mutable_route()->set_target_process(" CS2.exe ");
  const auto event = packet_accounting_event(snapshot, 31);
  ASSERT_TRUE(event && *event);
  const auto& report = (*event)->game_session_packet_accounting_report();
  // Producer 31 is written as 16-digit uppercase hex (1F), and the same string is used as producer
  // id and epoch id.
  EXPECT_EQ((*event)->event_id(), "packet-accounting-v1:abc:000000000000001F");
  EXPECT_EQ(report.report_id(), (*event)->event_id());
  EXPECT_EQ(report.producer_id(), "000000000000001F");
  EXPECT_EQ(report.producer_epoch_id(), "000000000000001F");
  EXPECT_EQ(report.game(), "cs2.exe");
  EXPECT_TRUE(report.final());
  EXPECT_EQ(report.report_sequence(), 1u);
  EXPECT_EQ(report.started_at().nanos(), 500'000'000);
  // Of the four observations, the first one carries the observed game packet count of 77.
  ASSERT_EQ(report.observations_size(), 4);
  EXPECT_EQ(report.observations(0).input_packets(), 77u);

  snapshot.clear_route();
  EXPECT_EQ(packet_accounting_event(snapshot, 31).error().display(), "ended packet accounting session has no route");
}

TEST(CompleteFromOutcome, RecordReplacesProbeSummaryAndCqs) {
  auto snapshot = state::test::ended_session("s1", 20'000);
  *snapshot.mutable_direct_cqs() = plausible_cqs();
  *snapshot.mutable_overlay_cqs() = plausible_cqs();
  const auto built = *session_ended_event(snapshot, {});

  // Without a record, an existing probe summary is removed, while the CQS built from the snapshot
  // stays as it was.
  auto without = built;
  without.mutable_session_ended()->mutable_probe_summary()->set_timeout_ms(1);
  complete_from_outcome(without, nullptr);
  EXPECT_FALSE(without.session_ended().has_probe_summary());
  EXPECT_TRUE(without.session_ended().metrics().has_overlay_match_cqs()) << "as built";

  session_report::SessionOutcomeRecord record;
  record.selection_status = "selected";
  // Transport value 2 on the record maps to the probe enum's OVERLAY.
  record.selected_transport = 2;
  record.direct.set_finalized_attempt_count(40);
  record.direct.set_successful_attempt_count(39);
  record.direct.mutable_rtt()->set_p95_ms(33.0);
  record.direct_cqs = session_report::convert_outcome_cqs(plausible_cqs());
  record.direct_cqs->set_all_window_mean(80.0);
  auto with = built;
  complete_from_outcome(with, &record);
  const api::SessionEnded& ended = with.session_ended();
  EXPECT_EQ(ended.probe_summary().selection_status(), "selected");
  EXPECT_EQ(ended.probe_summary().selected_transport(), api::SESSION_PROBE_TRANSPORT_OVERLAY);
  EXPECT_EQ(ended.probe_summary().direct().rtt().p95_ms(), 33.0);
  // The record never sets a timeout, yet the summary reports 200.
  EXPECT_EQ(ended.probe_summary().timeout_ms(), 200u);
  // The record's all-window mean is kept, and the attempt count comes from `record.direct` (40),
  // not from the CQS (100).
  EXPECT_EQ(ended.metrics().direct_match_cqs().all_window_mean(), 80.0);
  EXPECT_EQ(ended.metrics().direct_match_cqs().finalized_attempt_count(), 40u);
  // The overlay CQS built from the snapshot is removed because the record has none, so a record
  // replaces both paths' CQS.
  EXPECT_FALSE(ended.metrics().has_overlay_match_cqs()) << "the record has no overlay evidence";
}

}  // namespace
}  // namespace tolv::session_telemetry
