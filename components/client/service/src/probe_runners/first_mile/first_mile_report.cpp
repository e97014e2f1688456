/*
 * Logs first-mile generations. report_first_mile_generation counts the Measured POPs and writes
 * one trace line per POP through report_entry, but only when trace is on for the first-mile
 * target. It warns when no POP is Measured. report_first_mile_metrics races the token's
 * cancellation against the next tick of the state's clock, and on each tick it reports the
 * generation currently loaded from the state's probing data.
 */
#include "probe_runners/first_mile/first_mile_report.hpp"

#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "logging/log.hpp"
#include "main/routines/routines.hpp"
#include "probe_runners/first_mile/log_target.hpp"
#include "rt/clock.hpp"
#include "state/client_core_state.hpp"
#include "util/number_text.hpp"

namespace tolv::probe_runners {

namespace {

// The line is chosen by outcome. A result without an RTT is reported as unresponsive, with its
// backoff level, when it has consecutive timeouts, and as warming otherwise.
void report_entry(const std::string& pop_id, const state::FirstMileResult& r) {
  using state::FirstMileOutcome;
  const std::string addr = r.node_addr.to_string();
  switch (r.outcome) {
    case FirstMileOutcome::Unavailable:
      TOLV_TRACE(kFirstMileTarget, "first-mile measurement unavailable",
                 {{"probe_name", "node_echo"},
                  {"probe_use", "first_mile"},
                  {"addr", addr},
                  {"node_id", r.node_id},
                  {"pop_id", pop_id}});
      return;
    case FirstMileOutcome::Measured:
      TOLV_TRACE(kFirstMileTarget, "first-mile metrics",
                 {{"probe_name", "node_echo"},
                  {"probe_use", "first_mile"},
                  {"addr", addr},
                  {"node_id", r.node_id},
                  {"pop_id", pop_id},
                  {"rtt_ewma_ms", util::format_trimmed_float(r.rtt_ewma_ms)},
                  {"jitter_ewma_ms", main::format_optional_trimmed_float(r.jitter_ewma_ms)},
                  {"loss_pct", util::format_trimmed_float(r.loss_pct)},
                  {"samples", r.samples},
                  {"consecutive_timeouts", r.consecutive_timeouts}});
      return;
    case FirstMileOutcome::MeasuredWithoutRtt:
      if (r.consecutive_timeouts != 0) {
        TOLV_TRACE(kFirstMileTarget, "first-mile edge target unresponsive",
                   {{"probe_name", "node_echo"},
                    {"probe_use", "first_mile"},
                    {"addr", addr},
                    {"node_id", r.node_id},
                    {"pop_id", pop_id},
                    {"consecutive_timeouts", r.consecutive_timeouts},
                    {"backoff_level", r.backoff_level}});
      } else {
        TOLV_TRACE(kFirstMileTarget, "first-mile metrics warming",
                   {{"probe_name", "node_echo"},
                    {"probe_use", "first_mile"},
                    {"addr", addr},
                    {"node_id", r.node_id},
                    {"pop_id", pop_id}});
      }
      return;
  }
}

}  // namespace

void report_first_mile_generation(const state::FirstMileMeasurements& generation) {
  const auto& entries = generation.results;
  if (entries.empty()) {
    TOLV_TRACE(kFirstMileTarget, "first-mile metrics empty",
               {{"probe_name", "node_echo"}, {"probe_use", "first_mile"}});
    return;
  }
  std::uint64_t viable = 0;
  // Only Measured counts as viable, so a generation of warming or unresponsive entries still gets
  // the warning.
  for (const auto& [pop, r] : entries) viable += r.outcome == state::FirstMileOutcome::Measured;
  // The walk costs nothing more when trace is off.
  if (logging::enabled(logging::Level::kTrace, kFirstMileTarget)) {
    for (const auto& [pop, r] : entries) report_entry(pop, r);
  }
  // The warning is logged at warn level whether or not the trace lines were written.
  if (viable == 0) {
    TOLV_WARN(kFirstMileTarget, "first-mile no viable pops",
              {{"probe_name", "node_echo"},
               {"probe_use", "first_mile"},
               {"total_tracked", static_cast<std::uint64_t>(entries.size())}});
  }
}

boost::asio::awaitable<void> report_first_mile_metrics(std::shared_ptr<state::ClientCoreState> state,
                                                       rt::CancellationToken token) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto clock = state->shared_clock();
  std::minstd_rand coin(std::random_device{}());
  // Starting at the current time makes the first sleep end at once, which is how the first report
  // comes immediately.
  auto next_tick = clock->now();
  for (;;) {
    // Neither branch is favoured when both are ready.
    const bool cancel_first = (coin() & 1) != 0;
    auto cancel_wait = token.cancelled();
    auto tick_wait = clock->sleep_until(next_tick);
    bool cancelled = false;
    if (cancel_first) {
      auto race = std::move(cancel_wait) || std::move(tick_wait);
      // The || operator yields a variant in operand order, so cancellation is index 0 when placed
      // first and index 1 otherwise.
      cancelled = (co_await std::move(race)).index() == 0;
    } else {
      auto race = std::move(tick_wait) || std::move(cancel_wait);
      cancelled = (co_await std::move(race)).index() == 1;
    }
    if (cancelled) co_return;
    report_first_mile_generation(*state->probing().first_mile_measurements().load());
    // Advancing in whole intervals until past now keeps ticks on the starting grid and skips
    // missed ones. A loop started at 0 s and woken late at 35 s next ticks at 40 s, not 10 s.
    const auto now = clock->now();
    while (next_tick <= now) next_tick += kFirstMileReportInterval;
  }
}

}  // namespace tolv::probe_runners
