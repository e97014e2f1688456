/*
 * Tests for the job record helpers: building records and their ids, failing a job, folding a
 * terminal leg into a destination result, composing the final result from the two legs, and
 * rounding to tenths. Each test builds a Fixture whose job cell shares a manual clock, so the test
 * controls every timestamp. Tests read what was published to the cell through its channel, and
 * read what was logged through a CaptureSink.
 */
#include "probe_runners/manual_measurement/job_record.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "state/clock.hpp"

namespace tolv::probe_runners {
namespace {

using namespace std::chrono_literals;

// Built fresh for each test or case. The clock is shared with the cell, so advancing it moves the
// timestamps the helpers stamp on the record.
struct Fixture {
  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  JobHandle job = new_job_cell(new_job_record("fra", "cs2", "pendra", 1234), clock);
};

// A direct snapshot that carries only a node id and a sample count.
DirectProbeSnapshot direct_of(std::string node_id, std::uint32_t samples) {
  DirectProbeSnapshot d;
  d.node_id = std::move(node_id);
  d.sample_count = samples;
  return d;
}

// A plan that has a bundle, one route summary with route_id 7 and five egress texts. The tests
// read egress[0], "egress-1", to see whether the route survived.
MeasurementRoutePlan plan_with_bundle() {
  MeasurementRoutePlan plan;
  plan.route_fingerprint = "fp";
  plan.bundle = SelectedBundle{};
  RouteSummary summary;
  summary.route_id = 7;
  plan.route_summaries.push_back(summary);
  plan.egress = {"egress-1", "pop", "10.0.0.1:9000", "d", "e"};
  return plan;
}

// A complete leg with 40 replies and quality percentiles 10/20/30 ms. The rtt argument sets both
// the EWMA and the p95, so a test can see that both move together.
ProbeLegResult complete_leg(double rtt) {
  ProbeLegResult leg;
  leg.status = MeasurementStatus::Complete;
  leg.reason = InsufficientReason::None;
  leg.rtt_ewma_ms = rtt;
  leg.jitter_ewma_ms = 1.0;
  leg.rtt_p95_ms = rtt;
  leg.replies = 40;
  leg.loss_percent = 2.5;
  leg.quality_features = QualityBlock{};
  leg.quality_features->rtt_p50_ms = 10.0;
  leg.quality_features->rtt_p95_ms = 20.0;
  leg.quality_features->rtt_p99_ms = 30.0;
  return leg;
}

// The id joins the third and second arguments, "overlay", the first argument and the timestamp, so
// ("fra", "cs2", "pendra", 1234) gives "pendra:cs2:overlay:fra:1234".
TEST(JobRecord, NewRecordsAndTheirIds) {
  const MeasurementJobSnapshot r = new_job_record("fra", "cs2", "pendra", 1234);
  EXPECT_EQ(r.job_id, "pendra:cs2:overlay:fra:1234");
  EXPECT_EQ(r.created_at_ms, r.updated_at_ms);
  EXPECT_EQ(r.state, MeasurementJobState::Pending);
  EXPECT_EQ(r.route_status, 2u);
  // A clock before 1970 reads 0.
  state::ManualClock before(state::WallInstant{} - 5s);
  // A manual clock set five seconds before the epoch reads 0 ms, and that 0 then ends the job id.
  EXPECT_EQ(now_unix_ms(before), 0u);
  EXPECT_TRUE(new_job_record("fra", "cs2", "pendra", now_unix_ms(before)).job_id.ends_with(":0"));

  // The seeded record takes a new id and starts Pending, but keeps the earlier job's RTT, route
  // summaries, route progress and direct section.
  MeasurementJobSnapshot earlier = new_job_record("fra", "cs2", "pendra", 1);
  (void)apply_route_plan(earlier, plan_with_bundle(), direct_of("n", 0));
  earlier.rtt_ewma_ms = 12.0;
  earlier.state = MeasurementJobState::CompleteFresh;
  const MeasurementJobSnapshot seeded = new_job_record_from("fra", "cs2", "pendra", 99, earlier);
  EXPECT_EQ(seeded.job_id, "pendra:cs2:overlay:fra:99");
  EXPECT_EQ(seeded.state, MeasurementJobState::Pending);
  EXPECT_EQ(seeded.rtt_ewma_ms, 12.0);
  EXPECT_EQ(seeded.route_summaries.size(), 1u);
  EXPECT_EQ(seeded.route_progress, 10u);
  ASSERT_TRUE(seeded.direct);
  EXPECT_EQ(seeded.direct->node_id, "n");
}

// The first job's route is written straight into the record, so failing it clears the summaries
// and egress and sets route_status back to 2. The second job's route, set through
// set_measurement_job_route, is kept.
TEST(JobRecord, FailureResetsARouteOnlyWhileNoneWasSet) {
  logging::CaptureSink capture;
  Fixture f;
  // Seeded from an older job that had a route.
  f.job->channel.send_modify([](MeasurementJobSnapshot& r) { (void)apply_route_plan(r, plan_with_bundle(), {}); });
  (void)mark_measurement_job_started(*f.job);
  // The clock moves on so that the completion stamp is a later reading, and that reading becomes
  // both completed_at_ms and updated_at_ms.
  f.clock->advance(5ms);
  const MeasurementJobSnapshot failed =
      fail_measurement_job(*f.job, OverlayOutcome::Failed, std::nullopt, "route request failed: boom");
  EXPECT_EQ(failed.state, MeasurementJobState::Failed);
  EXPECT_EQ(failed.route_status, 2u);
  EXPECT_TRUE(failed.route_summaries.empty());
  EXPECT_EQ(failed.egress[0], "");
  EXPECT_EQ(failed.expires_at_ms, 0u);
  EXPECT_NE(failed.completed_at_ms, 0u);
  EXPECT_EQ(failed.updated_at_ms, failed.completed_at_ms);

  Fixture g;
  (void)set_measurement_job_route(*g.job, std::nullopt, plan_with_bundle());
  // The explanation is attached to the failed record, but its selected transport of 3 is not
  // copied: a failed record keeps selected_transport at 0.
  SelectionExplanation odd;
  odd.set_selected_transport(3);
  const MeasurementJobSnapshot kept =
      fail_measurement_job(*g.job, OverlayOutcome::Failed, std::nullopt, "x", odd);
  EXPECT_EQ(kept.route_summaries.size(), 1u);
  EXPECT_EQ(kept.egress[0], "egress-1");
  EXPECT_EQ(kept.selected_transport, 0u);
  EXPECT_TRUE(kept.explanation);

  // One event per failed job. Its four fields hold the destination POP first, the outcome name
  // third and the error text fourth.
  const auto events = capture.find("measurement job failed");
  ASSERT_EQ(events.size(), 2u);
  ASSERT_EQ(events[0].fields.size(), 4u);
  EXPECT_EQ(events[0].fields[0].name, "destination_pop_id");
  EXPECT_EQ(events[0].fields[2].name, "overlay_outcome");
  EXPECT_EQ(events[0].fields[2].text, "Failed");
  EXPECT_EQ(events[0].fields[3].text, "route request failed: boom");
}

// Source 0 uses the endpoint round trip and leaves the leg untouched. Source 1 needs a terminal
// estimate whose expiry lies strictly after now. With one, tenths 125 adds 12.5 ms, giving an RTT
// of 20 + 12.5 = 32.5 and a p50 of 10 + 12.5 = 22.5. Without one, the RTT is dropped and the
// status becomes InsufficientEvidence.
TEST(JobRecord, TerminalLegFolding) {
  struct Case {
    const char* what;
    std::int32_t source;
    std::optional<std::chrono::milliseconds> expiry_after_now;  // none: no terminal estimate
    // The terminal estimate in tenths of a millisecond, so 125 stands for 12.5 ms.
    std::uint16_t tenths;
    MeasurementStatus status;
    std::optional<double> rtt;
    std::optional<double> p50;
    const char* terminal_status;
  };
  const Case cases[] = {
      {"endpoint round trip leaves the record", 0, std::nullopt, 0, MeasurementStatus::Complete, 20.0, 10.0, "missing"},
      {"usable terminal adds 12.5 ms", 1, 10s, 125, MeasurementStatus::Complete, 32.5, 22.5, "usable"},
      {"expiry equal to now is expired", 1, 0ms, 125, MeasurementStatus::InsufficientEvidence, std::nullopt,
       std::nullopt, "expired"},
      {"missing terminal", 1, std::nullopt, 0, MeasurementStatus::InsufficientEvidence, std::nullopt, std::nullopt,
       "missing"},
  };
  for (const Case& c : cases) {
    logging::CaptureSink capture;
    Fixture f;
    ProbeLegResult leg = complete_leg(20.0);
    const MonotonicInstant now = f.clock->now();
    if (c.expiry_after_now) leg.terminal_leg = TerminalLegObservation{c.tenths, now + *c.expiry_after_now};
    // The second member of DestinationContext is the source that picks between the endpoint round
    // trip (0) and the terminal fold (1).
    const ProbeLegResult out = compose_destination_result(*f.job, DestinationContext{2, c.source}, leg, now);
    EXPECT_EQ(out.status, c.status) << c.what;
    EXPECT_EQ(out.rtt_ewma_ms, c.rtt) << c.what;
    EXPECT_EQ(out.rtt_p95_ms, c.rtt) << "the transport RTT moves with it: " << c.what;
    EXPECT_EQ(out.quality_features ? out.quality_features->rtt_p50_ms : std::nullopt, c.p50) << c.what;
    const auto events = capture.find("measurement destination result composed");
    ASSERT_EQ(events.size(), 1u) << c.what;
    // The terminal status text sits in field 2 when it is usable and in field 1 otherwise.
    EXPECT_EQ(events[0].fields[c.terminal_status == std::string_view("usable") ? 2 : 1].text, c.terminal_status)
        << c.what;
    // The live overlay section follows the composed record.
    EXPECT_EQ(f.job->channel.borrow().rtt_ewma_ms, c.status == MeasurementStatus::Complete ? c.rtt : std::nullopt)
        << c.what;
  }
}

// The settings give a cache TTL of 300 s, so a fresh result expires 300000 ms after it completed.
TEST(JobRecord, ComposingTheFinalResult) {
  const state::MeasurementSettings settings{5, 64, util::Duration::from_secs(300), util::Duration::from_millis(200),
                                            util::Duration::from_millis(100)};
  SelectionExplanation explanation;
  explanation.set_selected_transport(2);
  DirectLegOutcome direct_done{DirectLegOutcome::Kind::Completed, direct_of("", 9), {}, {}};
  DirectLegOutcome direct_missing{DirectLegOutcome::Kind::TargetUnavailable, {}, {}, "no target"};
  DirectLegOutcome direct_silent{DirectLegOutcome::Kind::Incomplete, DirectProbeSnapshot{}, {}, ""};
  OverlayLegOutcome overlay_done{OverlayLegOutcome::Kind::Completed, complete_leg(20.0), {}};
  OverlayLegOutcome overlay_unavailable{OverlayLegOutcome::Kind::Unavailable, std::nullopt, "not here"};
  OverlayLegOutcome overlay_partial{OverlayLegOutcome::Kind::Incomplete, std::nullopt, "overlay text"};
  struct Case {
    const char* what;
    const OverlayLegOutcome& overlay;
    const DirectLegOutcome& direct;
    MeasurementJobState state;
    OverlayOutcome outcome;
    bool direct_section;
    std::uint32_t samples;
    std::string error;
  };
  // Only the overlay yields 40 samples and no direct section, because the target was unavailable.
  // Only the direct leg gives a fresh record with zero samples and NotServiceable. When neither
  // leg succeeds, the job fails and the error joins both legs' texts.
  const Case cases[] = {
      {"overlay only", overlay_done, direct_missing, MeasurementJobState::CompleteFresh, OverlayOutcome::Complete,
       false, 40, ""},
      {"direct only", overlay_unavailable, direct_done, MeasurementJobState::CompleteFresh,
       OverlayOutcome::NotServiceable, true, 0, ""},
      {"neither", overlay_partial, direct_silent, MeasurementJobState::Failed, OverlayOutcome::Failed, true, 0,
       "measurement unavailable: overlay: overlay text; direct: direct probe did not complete"},
  };
  for (const Case& c : cases) {
    Fixture f;
    // A stale sample count of 77 is planted, so each case shows that composing replaces it.
    f.job->channel.send_modify([](MeasurementJobSnapshot& r) { r.sample_count = 77; });
    const MeasurementJobSnapshot r = compose_measurement_result(*f.job, settings, c.overlay, c.direct, explanation);
    EXPECT_EQ(r.state, c.state) << c.what;
    EXPECT_EQ(r.overlay_outcome, c.outcome) << c.what;
    EXPECT_EQ(r.direct.has_value(), c.direct_section) << c.what;
    EXPECT_EQ(r.sample_count, c.samples) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
    EXPECT_EQ(r.weird_event_pct, 0.0) << c.what;
    if (c.state == MeasurementJobState::CompleteFresh) {
      EXPECT_EQ(r.expires_at_ms, r.completed_at_ms + 300'000) << c.what;
      EXPECT_EQ(r.selected_transport, 2u) << c.what;
    }
    EXPECT_EQ(f.job->channel.borrow().state, c.state) << "published: " << c.what;
  }
  // The time to live saturates.
  Fixture f;
  // A TTL of max/1000 seconds is about max milliseconds, so adding it to completed_at would
  // overflow; the expiry is clamped to the maximum instead.
  state::MeasurementSettings forever = settings;
  forever.cache_ttl = util::Duration::from_secs(std::numeric_limits<std::uint64_t>::max() / 1000);
  EXPECT_EQ(compose_measurement_result(*f.job, forever, overlay_done, direct_missing, explanation).expires_at_ms,
            std::numeric_limits<std::uint64_t>::max());
}

// Halves round away from zero in both directions. Results that round to zero, even from -0.04,
// carry a positive sign, so no "-0.0" appears.
TEST(JobRecord, TenthsRoundHalvesAwayAndZeroIsPositive) {
  EXPECT_EQ(round_tenth(12.345), 12.3);
  EXPECT_EQ(round_tenth(0.25), 0.3);
  EXPECT_EQ(round_tenth(-0.25), -0.3);
  EXPECT_FALSE(std::signbit(round_tenth(0.04)));
  EXPECT_FALSE(std::signbit(round_tenth(-0.04)));
}

}  // namespace
}  // namespace tolv::probe_runners
