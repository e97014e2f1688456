#pragma once

// The finite-run driver: starts the planned logical probes on the schedule's
// cadence grid, drains the transport until every attempt is answered or
// expired, records every send and event, and can be cancelled at any wait.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "networking/probe-runtime/probe_transport.hpp"
#include "networking/probe-runtime/run_recorder.hpp"
#include "networking/probe-runtime/schedule.hpp"
#include "rt/cancellation.hpp"
#include "rt/clock.hpp"

namespace tolv::probe_runtime {

enum class FiniteRunOutcome { Completed, Cancelled };

struct ProbeCorrelationError {
  enum class Kind { Flow, CorrelationStalled, SequenceExhausted, TimingMismatch, Schedule };
  Kind kind = Kind::TimingMismatch;
  ProbeFlowError flow{};                                    // Flow
  LogicalSequence sequence = 0;                             // CorrelationStalled
  ProbeScheduleError schedule = ProbeScheduleError::ZeroDuration;  // Schedule
  friend bool operator==(const ProbeCorrelationError&, const ProbeCorrelationError&) = default;
};
std::string display_text(const ProbeCorrelationError& e);
std::string debug_text(const ProbeCorrelationError& e);

// Runs one finite probe run on `transport`, which it closes (destroys) however
// the run ends. The schedule's cadence, timeout and rate must equal the
// transport's; a zero report interval is refused as ZeroProgressInterval.
// `recorder` must outlive the run. Timers follow `clock`.
boost::asio::awaitable<std::expected<FiniteRunOutcome, ProbeCorrelationError>> run_finite_probe(
    std::unique_ptr<ProbeTransport> transport, ProbeSchedule schedule, rt::CancellationToken token,
    ProbeRunRecorder& recorder, std::shared_ptr<const rt::Clock> clock);

}  // namespace tolv::probe_runtime
