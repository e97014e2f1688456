/*
 * Checks the first-mile report through a CaptureSink. It covers which messages one generation
 * produces and in what order, the fields of the metrics and unresponsive lines, and that above
 * trace level only the warning remains. It also checks that the loop ticks on a ManualClock and
 * stops once cancelled. entry() builds a result of a given outcome with fixed figures, and
 * messages() keeps only first-mile events.
 */
#include "probe_runners/first_mile/first_mile_report.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "logging/capture.hpp"
#include "rt/spawn.hpp"
#include "rt/test_support.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"

namespace tolv::probe_runners {
namespace {

using state::FirstMileOutcome;
using state::FirstMileResult;

// The backoff level is the timeouts beyond 5, so 256 timeouts give 251; the node id carries the
// outcome's enum value.
FirstMileResult entry(FirstMileOutcome outcome, std::uint32_t timeouts = 0, std::optional<double> jitter = 1.25) {
  FirstMileResult r;
  r.outcome = outcome;
  r.rtt_ewma_ms = 12.5;
  r.jitter_ewma_ms = jitter;
  r.loss_pct = 0.004;
  r.samples = 256;
  r.consecutive_timeouts = timeouts;
  r.backoff_level = timeouts > 5 ? timeouts - 5 : 0;
  r.node_id = "node-" + std::to_string(static_cast<int>(outcome));
  r.node_addr = util::SocketAddress::v4({10, 0, 0, 1}, 7000);
  return r;
}

// Events from other targets are dropped; capture order is kept.
std::vector<std::string> messages(const logging::CaptureSink& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    if (e.target == "tolv_service::probe_runners::first_mile") out.push_back(e.message);
  }
  return out;
}

TEST(FirstMileReport, OneLinePerPopAndTheWarning) {
  struct Case {
    const char* what;
    state::FirstMileResultMap entries;
    std::vector<std::string> lines;
  };
  // The warning follows the per-POP lines and appears whenever no entry is Measured, even with
  // three warming entries.
  const std::vector<Case> cases = {
      {"empty generation", {}, {"first-mile metrics empty"}},
      {"measured and unavailable",
       {{"P", entry(FirstMileOutcome::Measured)}, {"Q", entry(FirstMileOutcome::Unavailable)}},
       {"first-mile metrics", "first-mile measurement unavailable"}},
      {"unresponsive and unavailable",
       {{"P", entry(FirstMileOutcome::MeasuredWithoutRtt, 256)}, {"Q", entry(FirstMileOutcome::Unavailable)}},
       {"first-mile edge target unresponsive", "first-mile measurement unavailable", "first-mile no viable pops"}},
      {"three warming",
       {{"A", entry(FirstMileOutcome::MeasuredWithoutRtt)},
        {"B", entry(FirstMileOutcome::MeasuredWithoutRtt)},
        {"C", entry(FirstMileOutcome::MeasuredWithoutRtt)}},
       {"first-mile metrics warming", "first-mile metrics warming", "first-mile metrics warming",
        "first-mile no viable pops"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logging::CaptureSink capture;
    report_first_mile_generation(state::FirstMileMeasurements(1, {}, c.entries));
    EXPECT_EQ(messages(capture), c.lines);
    // total_tracked counts every entry in the generation, not only the entries without a
    // measurement.
    for (const auto& e : capture.find("first-mile no viable pops")) {
      EXPECT_EQ(e.level, logging::Level::kWarn);
      EXPECT_EQ(e.field("total_tracked"), std::to_string(c.entries.size()));
    }
  }
}

TEST(FirstMileReport, FieldsOfTheLines) {
  logging::CaptureSink capture;
  report_first_mile_generation(state::FirstMileMeasurements(
      3, {},
      {{"P", entry(FirstMileOutcome::Measured, 0, std::nullopt)},
       {"Q", entry(FirstMileOutcome::MeasuredWithoutRtt, 256)}}));
  // Figures are printed trimmed: a loss of 0.004 prints as 0, and an absent jitter prints as none.
  const auto measured = capture.find("first-mile metrics").at(0);
  EXPECT_EQ(measured.field("probe_name"), "node_echo");
  EXPECT_EQ(measured.field("probe_use"), "first_mile");
  EXPECT_EQ(measured.field("addr"), "10.0.0.1:7000");
  EXPECT_EQ(measured.field("pop_id"), "P");
  EXPECT_EQ(measured.field("rtt_ewma_ms"), "12.5");
  EXPECT_EQ(measured.field("jitter_ewma_ms"), "none");
  EXPECT_EQ(measured.field("loss_pct"), "0");
  EXPECT_EQ(measured.field("samples"), "256");
  const auto stuck = capture.find("first-mile edge target unresponsive").at(0);
  EXPECT_EQ(stuck.field("consecutive_timeouts"), "256");
  EXPECT_EQ(stuck.field("backoff_level"), "251");
}

TEST(FirstMileReport, AboveTraceOnlyTheWarning) {
  // A warn-level sink gets no trace lines, so one unavailable POP leaves only the no-viable
  // warning.
  logging::CaptureSink capture(logging::Level::kWarn);
  report_first_mile_generation(
      state::FirstMileMeasurements(1, {}, {{"P", entry(FirstMileOutcome::Unavailable)}}));
  EXPECT_EQ(messages(capture), std::vector<std::string>{"first-mile no viable pops"});
}

TEST(FirstMileReport, TicksEveryTenSecondsUntilCancelled) {
  rt::test::TestRuntime runtime;
  auto clock = std::make_shared<state::ManualClock>();
  auto state = state::new_client_core_state(1, clock);
  logging::CaptureSink capture;
  rt::CancellationToken token;
  auto task = rt::spawn(runtime.ex(), "first-mile report", report_first_mile_metrics(state, token.clone()));
  const auto reports = [&] { return capture.find("first-mile metrics empty").size(); };
  // Polls in real time, for up to 10 s, until n reports exist and the loop is parked in its next
  // sleep, so each advance reaches a waiting task.
  const auto wait_for = [&](std::size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((reports() < n || clock->sleepers() == 0) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
  };
  wait_for(1);
  EXPECT_EQ(reports(), 1u) << "the first tick is immediate";
  // The 10 s tick is reached in two steps, 9 s then 1 s, which gives the second report.
  clock->advance(std::chrono::seconds(9));
  clock->advance(std::chrono::seconds(1));
  wait_for(2);
  EXPECT_EQ(reports(), 2u);
  token.cancel();
  (void)task.blocking_join();
  // Three more intervals of clock time pass after the join without a report.
  clock->advance(std::chrono::seconds(30));
  EXPECT_EQ(reports(), 2u) << "no report after cancellation";
}

}  // namespace
}  // namespace tolv::probe_runners
