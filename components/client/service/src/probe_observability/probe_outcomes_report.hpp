#pragma once

// The periodic "probe outcomes" report: every 60 s (the first at once) one
// INFO line per surface that has ever counted something, with the totals so
// far. Runs until its token is cancelled.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "probe_observability/probe_outcome_counters.hpp"
#include "rt/cancellation.hpp"
#include "rt/clock.hpp"

namespace tolv::probe_observability {

inline constexpr auto kProbeOutcomeReportPeriod = std::chrono::seconds(60);

// One report: the lines of every surface with a non-zero counter, in surface order.
void log_probe_outcomes(const ProbeOutcomeCounters& counters);

boost::asio::awaitable<void> report_probe_outcomes(rt::CancellationToken token,
                                                   std::shared_ptr<const ProbeOutcomeCounters> counters,
                                                   std::shared_ptr<const rt::Clock> clock);

}  // namespace tolv::probe_observability
