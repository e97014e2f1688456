/*
 * Logs the probe outcome counters: `log_probe_outcomes` writes one INFO line per surface with any
 * non-zero counter, in enum order. `report_probe_outcomes` calls it on a fixed 60 s schedule until
 * its token is cancelled. Each wait races the cancellation against the clock's sleep.
 */
#include "probe_observability/probe_outcomes_report.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "logging/log.hpp"

namespace tolv::probe_observability {

namespace {
// The log target that every report line is tagged with; tests match on it.
constexpr std::string_view kTarget = "tolv_service::probe_observability";
}  // namespace

void log_probe_outcomes(const ProbeOutcomeCounters& counters) {
  // Goes by index from 0 to `kProbeSurfaceCount` - 1, so lines come out in surface enum order.
  for (std::size_t i = 0; i < kProbeSurfaceCount; ++i) {
    const auto surface = static_cast<ProbeSurface>(i);
    const ProbeOutcomeSnapshot s = counters.read(surface);
    if (s.all_zero()) continue;
    TOLV_INFO(kTarget, "probe outcomes",
              {{"probe_surface", probe_surface_name(surface)},
               {"completed_attempts", s.completed_attempts()},
               {"successes", s.replies},
               {"timeouts", s.timeouts},
               {"send_failures", s.send_failures},
               {"unavailable", s.unavailable}});
  }
}

boost::asio::awaitable<void> report_probe_outcomes(rt::CancellationToken token,
                                                   std::shared_ptr<const ProbeOutcomeCounters> counters,
                                                   std::shared_ptr<const rt::Clock> clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The first wait is for the start instant itself, so the first report comes at once.
  auto next = clock->now();
  for (;;) {
    // A suspended process does not catch up on the ticks it missed.
    const auto now = clock->now();
    // After a 5-minute suspension, `next` is reset to now, which gives one report and then 60 s
    // steps instead of five reports back to back.
    if (next + kProbeOutcomeReportPeriod <= now) next = now;
    auto woke = co_await (token.cancelled() || clock->sleep_until(next));
    // Index 0 is the cancellation branch; a cancelled token ends the task without a final report.
    if (woke.index() == 0) co_return;
    log_probe_outcomes(*counters);
    // Steps from the planned instant, not from the wake-up instant, so late wake-ups do not push
    // the schedule later.
    next += kProbeOutcomeReportPeriod;
  }
}

}  // namespace tolv::probe_observability
