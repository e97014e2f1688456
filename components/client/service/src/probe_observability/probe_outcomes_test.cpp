/*
 * Tests for the probe outcome counters and their report. The tests capture INFO log lines and turn
 * each into a `Line` of the six text fields. They check saturation, which surfaces are skipped and
 * in what order lines come, and the report's timing under a `ManualClock`, which the test advances
 * by hand.
 */
#include "probe_observability/probe_outcomes_report.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "logging/capture.hpp"
#include "rt/spawn.hpp"
#include "rt/test_support.hpp"
#include "state/clock.hpp"
#include "state/state_test_support.hpp"

namespace tolv::probe_observability {
namespace {

using namespace std::chrono_literals;

struct Line {
  std::string surface, completed, successes, timeouts, send_failures, unavailable;
  friend bool operator==(const Line&, const Line&) = default;
};

// Also checks that every captured "probe outcomes" entry is at INFO level and has the report's
// target.
std::vector<Line> lines(const logging::CaptureSink& capture) {
  std::vector<Line> out;
  for (const auto& e : capture.find("probe outcomes")) {
    EXPECT_EQ(e.level, logging::Level::kInfo);
    EXPECT_EQ(e.target, "tolv_service::probe_observability");
    out.push_back({*e.field("probe_surface"), *e.field("completed_attempts"), *e.field("successes"),
                   *e.field("timeouts"), *e.field("send_failures"), *e.field("unavailable")});
  }
  return out;
}

// Replies reach max-1 and then add 5, so they stop at the maximum. Completed attempts are max + 2
// and stop there too.
TEST(ProbeOutcomeCounters, SaturateInsteadOfWrapping) {
  ProbeOutcomeCounters c;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  c.add_replies(ProbeSurface::FirstMile, kMax - 1);
  c.add_replies(ProbeSurface::FirstMile, 5);
  c.add_timeouts(ProbeSurface::FirstMile, 2);
  const auto s = c.read(ProbeSurface::FirstMile);
  EXPECT_EQ(s.replies, kMax);
  EXPECT_EQ(s.completed_attempts(), kMax);
  EXPECT_TRUE(c.read(ProbeSurface::ManualDirect).all_zero());
}

TEST(ProbeOutcomesReport, SkipsSilentSurfacesAndWritesTotalsInSurfaceOrder) {
  ProbeOutcomeCounters c;
  logging::CaptureSink capture(logging::Level::kInfo);
  log_probe_outcomes(c);
  EXPECT_TRUE(lines(capture).empty()) << "nothing counted: nothing written";

  c.add_send_failures(ProbeSurface::DirectVsOverlayDirect, 3);
  c.add_unavailable(ProbeSurface::ManualOverlay, 1);
  // FirstMile replies at the maximum plus 4 timeouts gives completed attempts of exactly the
  // maximum.
  c.add_replies(ProbeSurface::FirstMile, std::numeric_limits<std::uint64_t>::max());
  c.add_timeouts(ProbeSurface::FirstMile, 4);
  c.add_replies(ProbeSurface::ActiveRouteDirect, 10);
  c.add_timeouts(ProbeSurface::ActiveRouteDirect, 2);
  log_probe_outcomes(c);
  // Surfaces 1 and 6, which counted nothing, are left out; the rest follow enum order 0, 2, 3, 6.
  const std::vector<Line> want = {
      {"first_mile", "18446744073709551615", "18446744073709551615", "4", "0", "0"},
      {"active_route_direct", "12", "10", "2", "0", "0"},
      {"manual_overlay", "0", "0", "0", "0", "1"},
      {"direct_vs_overlay_direct", "0", "0", "0", "3", "0"},
  };
  EXPECT_EQ(lines(capture), want);
}

// Uses a hand-advanced clock: the first report at start, none after 59.999 s, and the second at
// exactly 60 s.
TEST(ProbeOutcomesReport, TicksAtOnceThenEverySixtySecondsUntilCancelled) {
  rt::test::TestRuntime runtime;
  auto clock = std::make_shared<state::ManualClock>();
  auto counters = std::make_shared<ProbeOutcomeCounters>();
  counters->add_replies(ProbeSurface::ActiveRouteOverlay, 1);
  logging::CaptureSink capture(logging::Level::kInfo);
  rt::CancellationToken token;
  auto task = rt::spawn(runtime.ex(), "probe outcomes", report_probe_outcomes(token.clone(), counters, clock));

  // The first report has run, and the task is asleep on the clock for the next one.
  state::test::wait_until([&] { return clock->sleepers() == 1 && lines(capture).size() == 1; }, "first tick");
  counters->add_timeouts(ProbeSurface::ActiveRouteOverlay, 1);
  clock->advance(59s);
  clock->advance(999ms);
  EXPECT_EQ(lines(capture).size(), 1u) << "no tick before 60 s";
  clock->advance(1ms);
  state::test::wait_until([&] { return lines(capture).size() == 2; }, "second tick");
  // The second line shows 1 reply and 1 timeout, completed 2, which are totals since the start.
  EXPECT_EQ(lines(capture)[1], (Line{"active_route_overlay", "2", "1", "1", "0", "0"})) << "totals, not differences";

  // Cancelling while the task sleeps must end it and let the join succeed.
  token.cancel();
  state::test::wait_until([&] { return task.is_finished(); }, "report ends on cancellation");
  EXPECT_TRUE(task.blocking_join());
}

}  // namespace
}  // namespace tolv::probe_observability
