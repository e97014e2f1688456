#pragma once
// The first-mile report: every 10 s (the first at once) the current first-mile
// generation goes to the log, one trace line per POP, and a warning when no POP
// has a measured round trip. It only reads; it ends when its token is cancelled.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "rt/cancellation.hpp"
#include "state/probing/first_mile.hpp"

namespace tolv::state {
class ClientCoreState;
}  // namespace tolv::state

namespace tolv::probe_runners {

inline constexpr auto kFirstMileReportInterval = std::chrono::seconds(10);

// One report of a generation; lines below the log level are not formatted.
void report_first_mile_generation(const state::FirstMileMeasurements& generation);

// Ticks follow the state's clock; missed ticks are skipped.
boost::asio::awaitable<void> report_first_mile_metrics(std::shared_ptr<state::ClientCoreState> state,
                                                       rt::CancellationToken token);

}  // namespace tolv::probe_runners
