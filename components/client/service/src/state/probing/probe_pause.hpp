#pragma once

// The foreground side of probe arbitration (probe_permits.hpp): a coroutine
// of the run-time, so in a header of its own.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "state/probing/probe_permits.hpp"

namespace tolv::state {

// Starts a pause and waits until no background permit is outstanding, or
// until `deadline` (the caller's budget) passes; the pause is in force either
// way and ends when the returned guard is dropped.
boost::asio::awaitable<BackgroundProbePause> pause_background_probing(std::shared_ptr<ClientCoreState> state,
                                                                      std::chrono::steady_clock::time_point deadline);

// Pauses background probing (bounded by `pause_deadline`, as above), then
// waits for the exclusive hold of the measurement gate, so that destination
// probes measure one at a time. Manual jobs take only the pause. Dropping the
// wait at any point undoes what it took.
boost::asio::awaitable<MeasurementGateGuard> enter_measurement_gate(std::shared_ptr<ClientCoreState> state,
                                                                    std::chrono::steady_clock::time_point pause_deadline);

}  // namespace tolv::state
