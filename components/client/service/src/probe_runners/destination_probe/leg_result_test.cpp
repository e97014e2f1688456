/*
 * Tests the destination-leg helpers in the order they are used. plan_destination_schedule turns
 * duration, rate, attempt limit and response timeout into a PlannedLegSchedule.
 * validated_destination_schedule turns that plan into a runtime ProbeSchedule, throwing
 * logic_error on a broken plan, and validated_finite_attempt_count reads a plan summary back from
 * the runtime schedule. probe_leg_result combines a plan with a store filled by store_of, and
 * add_terminal_leg applies to a result the verdict that evaluate_terminal_leg gave for that same
 * result.
 */
#include "probe_runners/destination_probe/leg_result.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tolv::probe_runners {
namespace {

using measurement::ProbeMeasurementStore;

// Each row's cadence splits the planned duration over the gaps between attempts. In the defaults
// row, 256 attempts in 2000 ms give 2,000,000,000 ns / 255 = 7,843,137 ns and an effective 128 per
// second. With a cap of 100 samples it is 2,000,000,000 / 99 = 20,202,020 ns and 50 per second,
// while the rate limit keeps the requested 128.
TEST(DestinationSchedule, PlansFromTheFourTuningValues) {
  struct Case {
    const char* what;
    std::uint64_t duration_ms;
    std::uint32_t rate, limit;
    std::uint64_t attempts, cadence_ns;
    std::uint32_t effective, rate_limit;
    std::uint64_t planned_duration_ms;
  };
  // In the edge rows, zero duration and zero rate become 1 ms, 1 attempt and 1 per second. A zero
  // attempt limit still plans one attempt whose cadence is the whole 2 s. A rate of 4,000,000,000
  // is held to a limit of 1,000,000,000 without changing the 256 attempts.
  const std::vector<Case> cases = {
      {"defaults", 2000, 128, 256, 256, 7'843'137, 128, 128, 2000},
      {"rate below the sample count", 1000, 10, 256, 10, 111'111'111, 10, 10, 1000},
      {"one attempt spans the duration", 1000, 1, 256, 1, 1'000'000'000, 1, 1, 1000},
      {"sample count caps", 2000, 128, 100, 100, 20'202'020, 50, 128, 2000},
      {"effective rate below the limit", 2000, 50, 64, 64, 31'746'031, 32, 50, 2000},
      {"zero duration, zero rate", 0, 0, 256, 1, 1'000'000, 1, 1, 1},
      {"zero attempt limit plans one", 2000, 128, 0, 1, 2'000'000'000, 1, 128, 2000},
      {"rate held at a billion", 2000, 4'000'000'000u, 256, 256, 7'843'137, 128, 1'000'000'000, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const PlannedLegSchedule p = plan_destination_schedule(c.duration_ms, c.rate, c.limit, 200);
    EXPECT_EQ(p.attempt_count, c.attempts);
    EXPECT_EQ(p.cadence.total_nanos(), c.cadence_ns);
    EXPECT_EQ(p.effective_rate_pps, c.effective);
    EXPECT_EQ(p.rate_limit_pps, c.rate_limit);
    EXPECT_EQ(p.duration_ms, c.planned_duration_ms);
    // The attempt field echoes the requested limit even where the planned count differs, as in the
    // zero-limit row (field 0, one attempt).
    EXPECT_EQ(p.attempt_field, c.limit);
    EXPECT_EQ(p.response_timeout, util::Duration::from_millis(200));
    // Every planned schedule passes the checks and keeps its cadence and count.
    const probe_runtime::ProbeSchedule s = validated_destination_schedule(p);
    EXPECT_EQ(*probe_runtime::finite_attempt_count(s), c.attempts);
    if (c.attempts > 1) {
      EXPECT_EQ(s.cadence, p.cadence);
    }
    // The summary read back from the runtime schedule keeps the rate limit, which in the capped
    // rows differs from the effective rate (128 against 50).
    const PlannedLegSchedule summary = validated_finite_attempt_count(s);
    EXPECT_EQ(summary.attempt_count, c.attempts);
    EXPECT_EQ(summary.rate_limit_pps, c.rate_limit);
  }
  // A zero response timeout is planned as 1 ms, not zero.
  EXPECT_EQ(plan_destination_schedule(2000, 128, 256, 0).response_timeout, util::Duration::from_millis(1));
}

// Each plan breaks one invariant after planning. Validation must throw logic_error whose what() is
// exactly the paired text, and a call that returns falls through to ADD_FAILURE.
TEST(DestinationSchedule, BrokenInvariantsStopWithTheirTexts) {
  PlannedLegSchedule zero_rate = plan_destination_schedule(2000, 128, 256, 200);
  zero_rate.rate_limit_pps = 0;
  PlannedLegSchedule zero_attempts = plan_destination_schedule(2000, 128, 256, 200);
  zero_attempts.attempt_count = 0;
  PlannedLegSchedule too_fast = plan_destination_schedule(2000, 128, 256, 200);
  // 10 µs between attempts is 100,000 per second, far above this plan's limit of 128 per second.
  too_fast.cadence = util::Duration::from_micros(10);
  const std::vector<std::pair<PlannedLegSchedule, std::string>> cases = {
      {zero_rate, "maximum destination rate is non-zero"},
      {zero_attempts, "effective destination attempt count is non-zero"},
      {too_fast, "destination cadence does not exceed its rate limit"},
  };
  for (const auto& [planned, text] : cases) {
    try {
      (void)validated_destination_schedule(planned);
      ADD_FAILURE() << text;
    } catch (const std::logic_error& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
}

// 10 s at 50 per second gives an attempt limit of 500. The bad rows use a rate of 2^33 (too big
// for u32), a zero rate, zero seconds or a default-constructed interval, each with its own text.
TEST(MeasurementSchedule, RateAndCountChecks) {
  const auto timeout = util::Duration::from_millis(200);
  const auto s = validated_measurement_schedule(10, 50, timeout, util::Duration::from_secs(1));
  EXPECT_EQ(s.attempt_limit, 500u);
  EXPECT_EQ(s.report_interval, util::Duration::from_secs(1));
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, util::Duration, std::string>> bad = {
      {10, 1ull << 33, util::Duration::from_secs(1), "validated measurement probe rate fits u32"},
      {10, 0, util::Duration::from_secs(1), "validated measurement probe rate is non-zero"},
      {0, 50, util::Duration::from_secs(1), "validated measurement probe count is non-zero"},
      {10, 50, util::Duration{}, "validated measurement progress interval is valid"},
  };
  for (const auto& [secs, rate, interval, text] : bad) {
    // The inner catch compares the text and then rethrows, so EXPECT_THROW still sees a
    // logic_error; a call that does not throw fails EXPECT_THROW.
    EXPECT_THROW(
        {
          try {
            (void)validated_measurement_schedule(secs, rate, timeout, interval);
          } catch (const std::logic_error& e) {
            EXPECT_EQ(e.what(), text);
            throw;
          }
        },
        std::logic_error);
  }
}

// A store with attempt n answered after rtts[n - 1] ms, or timed out (negative).
ProbeMeasurementStore store_of(const std::vector<double>& rtts) {
  // Attempt numbers start at 1 and attempt i+1 is sent at i ms. A timeout is always recorded at
  // 200 ms, and a reply carries its own RTT.
  auto store = measurement::new_probe_measurement_store(rtts.size()).value();
  for (std::size_t i = 0; i < rtts.size(); ++i) {
    store.record_attempt_sent(i + 1, std::chrono::milliseconds(static_cast<std::int64_t>(i)));
    if (rtts[i] >= 0) {
      store.record_reply(i + 1, rtts[i], false);
    } else {
      store.record_timeout(i + 1, std::chrono::milliseconds(200));
    }
  }
  return store;
}

// The 1..20 ms ramp gives a p95 of 19.0. One reply among 20 gives 19/20 = 95% loss yet stays
// Complete. All timeouts give NoSamples, 100% loss and no p95. Cancelled and failed runs keep p95
// and loss but get their own reason. Features appear only when asked for on a completed run,
// including the all-timeout one.
TEST(LegResult, StatusReasonAndFiguresFromTheStore) {
  std::vector<double> ramp;
  for (int i = 1; i <= 20; ++i) ramp.push_back(i);
  std::vector<double> one_reply(20, -1.0);
  one_reply[7] = 12.5;
  const std::vector<double> silent(20, -1.0);
  struct Case {
    const char* what;
    std::vector<double> rtts;
    RunEnd end;
    bool features;
    MeasurementStatus status;
    InsufficientReason reason;
    std::optional<double> p95;
    double loss;
    bool has_features;
  };
  const std::vector<Case> cases = {
      {"p95 of 1..20 ms", ramp, RunEnd::Completed, true, MeasurementStatus::Complete, InsufficientReason::None, 19.0,
       0.0, true},
      {"one reply in twenty", one_reply, RunEnd::Completed, false, MeasurementStatus::Complete,
       InsufficientReason::None, 12.5, 95.0, false},
      {"every attempt timed out", silent, RunEnd::Completed, true, MeasurementStatus::InsufficientEvidence,
       InsufficientReason::NoSamples, std::nullopt, 100.0, true},
      {"cancelled: no features even when asked", ramp, RunEnd::Cancelled, true,
       MeasurementStatus::InsufficientEvidence, InsufficientReason::RunCancelled, 19.0, 0.0, false},
      {"failed", ramp, RunEnd::Failed, false, MeasurementStatus::InsufficientEvidence, InsufficientReason::RunFailed,
       19.0, 0.0, false},
  };
  // 64 attempts over 2000 ms give an effective 32 per second under a limit of 50 per second.
  const PlannedLegSchedule planned = plan_destination_schedule(2000, 50, 64, 200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto store = store_of(c.rtts);
    const ProbeLegResult r = probe_leg_result(planned, store, c.features, 15.625, std::nullopt, c.end);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.rtt_p95_ms, c.p95);
    EXPECT_DOUBLE_EQ(r.loss_percent, c.loss);
    EXPECT_EQ(r.quality_features.has_value(), c.has_features);
    EXPECT_EQ(r.rtt_basis, RttBasis::Packet);
    EXPECT_FALSE(r.loss_mitigation_revisions);
    EXPECT_FALSE(r.terminal_addition);
    ASSERT_TRUE(r.probe_statistics);
    EXPECT_EQ(r.probe_statistics->measurement_duration_ms, 2000u);
    EXPECT_EQ(r.probe_statistics->timeout_ms, 200u);
    EXPECT_EQ(r.probe_statistics->probe_rate_pps, 32u) << "the effective rate, not the limit";
    EXPECT_EQ(r.planned_schedule, planned);
  }
}

// An unknown value such as 100 falls back to "none", and None itself is 255 as a byte. A packet
// basis reads "packet_p95" until terminal_addition is set, and the Steamworks basis gives its own
// text even with terminal_addition set.
TEST(LegResult, Texts) {
  EXPECT_EQ(insufficient_reason_text(InsufficientReason::None), "none");
  EXPECT_EQ(insufficient_reason_text(InsufficientReason::NoTargets), "no_targets");
  EXPECT_EQ(insufficient_reason_text(InsufficientReason::RunFailed), "run_failed");
  EXPECT_EQ(insufficient_reason_text(static_cast<InsufficientReason>(100)), "none");
  EXPECT_EQ(static_cast<std::uint8_t>(InsufficientReason::None), 255) << "255 as a byte";
  EXPECT_EQ(measurement_status_text(MeasurementStatus::Unavailable), "unavailable");
  ProbeLegResult r;
  EXPECT_EQ(rtt_basis_text(r), "packet_p95");
  r.terminal_addition = std::pair(41.0, 12.5);
  EXPECT_EQ(rtt_basis_text(r), "packet_p95_plus_terminal");
  r.rtt_basis = RttBasis::SteamworksSnapshot;
  EXPECT_EQ(rtt_basis_text(r), "steamworks_snapshot");
}

// Capacity is 100. After 250 pushes, next is 250 mod 100 = 50, value 250 sits at index 49, and
// index 50 holds 151, the oldest of the kept values 151..250.
TEST(SampleWindowRing, KeepsTheLastEntries) {
  WaitingSampleWindow window;
  std::size_t filled = 0;
  for (std::uint64_t v = 1; v <= 250; ++v) filled = sample_window_push(window, v, v % 2 == 0, false);
  EXPECT_EQ(filled, 100u);
  EXPECT_EQ(window.next, 50u);
  EXPECT_EQ(window.entries[49].value, 250u);
  EXPECT_EQ(window.entries[50].value, 151u) << "the oldest kept value";
  ActiveRouteSampleWindow wide;
  sample_window_push(wide, 7, true, true);
  EXPECT_EQ(wide.filled, 1u);
  EXPECT_TRUE(wide.entries[0].second_flag);
}

}  // namespace
}  // namespace tolv::probe_runners

namespace tolv::probe_runners {
namespace {

// Adding the terminal leg raises every RTT figure by 12.5: p95 from 41 to 53.5, ewma from 38.5 to
// 51, p50 from 30 to 42.5 and p99 from 50 to 62.5. The packet p95 and the addition are kept as
// terminal_addition (41, 12.5).
TEST(TerminalLeg, SteamworksOverlayReachesTheGameServer) {
  const auto now = std::chrono::steady_clock::now();
  ProbeLegResult fresh;
  fresh.status = MeasurementStatus::Complete;
  fresh.rtt_p95_ms = 41.0;
  fresh.rtt_ewma_ms = 38.5;
  fresh.quality_features = measurement::LegQualityFeatures{
      .rtt_p50_ms = 30.0, .rtt_p95_ms = 41.0, .rtt_p99_ms = 50.0, .max_packet_gap_ms = {}, .ongoing_packet_gap_ms = {}};
  fresh.terminal_leg = TerminalLegObservation{125, now + std::chrono::seconds(1)};

  ProbeLegResult added = fresh;
  add_terminal_leg(added, evaluate_terminal_leg(added, now));
  EXPECT_EQ(added.status, MeasurementStatus::Complete);
  EXPECT_DOUBLE_EQ(*added.rtt_p95_ms, 53.5);
  EXPECT_DOUBLE_EQ(*added.rtt_ewma_ms, 51.0);
  EXPECT_DOUBLE_EQ(*added.quality_features->rtt_p50_ms, 42.5);
  EXPECT_DOUBLE_EQ(*added.quality_features->rtt_p99_ms, 62.5);
  EXPECT_EQ(added.terminal_addition, std::pair(41.0, 12.5));
  EXPECT_EQ(rtt_basis_text(added), "packet_p95_plus_terminal");

  // An absent average stays absent while the other figures are still raised.
  ProbeLegResult no_average = fresh;
  no_average.rtt_ewma_ms.reset();
  add_terminal_leg(no_average, evaluate_terminal_leg(no_average, now));
  EXPECT_FALSE(no_average.rtt_ewma_ms);
  EXPECT_DOUBLE_EQ(*no_average.rtt_p95_ms, 53.5);

  // Expiring exactly now is expired: the strict comparison.
  ProbeLegResult expired = fresh;
  expired.terminal_leg->valid_until = now;
  const TerminalLegEvaluation judged = evaluate_terminal_leg(expired, now);
  EXPECT_EQ(judged.status, TerminalLegStatus::Expired);
  // An expired leg turns a complete result into InsufficientEvidence with TerminalLegUnavailable
  // and clears its RTT figures and features.
  add_terminal_leg(expired, judged);
  EXPECT_EQ(expired.status, MeasurementStatus::InsufficientEvidence);
  EXPECT_EQ(expired.reason, InsufficientReason::TerminalLegUnavailable);
  EXPECT_FALSE(expired.rtt_p95_ms);
  EXPECT_FALSE(expired.rtt_ewma_ms);
  EXPECT_FALSE(expired.quality_features);

  // A result already short of evidence keeps its reason and its unraised p95, but its quality
  // features are dropped.
  ProbeLegResult no_samples = fresh;
  no_samples.status = MeasurementStatus::InsufficientEvidence;
  no_samples.reason = InsufficientReason::NoSamples;
  add_terminal_leg(no_samples, evaluate_terminal_leg(no_samples, now));
  EXPECT_EQ(no_samples.reason, InsufficientReason::NoSamples);
  EXPECT_FALSE(no_samples.quality_features);
  EXPECT_EQ(no_samples.rtt_p95_ms, 41.0);
}

}  // namespace
}  // namespace tolv::probe_runners
