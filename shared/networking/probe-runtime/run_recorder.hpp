#pragma once

// What a finite probe run records into as it goes: every send, every flow
// event with the time since the run started, and its report ticks. The measurement store and the
// first-mile statistics take runs this way.

#include <chrono>

#include "networking/probe-runtime/flow.hpp"

namespace tolv::probe_runtime {

class ProbeRunRecorder {
 public:
  virtual void record_attempt_sent(LogicalSequence sequence, std::chrono::nanoseconds send_offset) = 0;
  virtual void record_outcome(const FlowEvent& event, std::chrono::nanoseconds now_offset) = 0;
  // At each report tick (none without a report interval); the first comes one
  // interval after the start.
  virtual void record_report_tick() {}

 protected:
  ProbeRunRecorder() = default;
  ProbeRunRecorder(const ProbeRunRecorder&) = default;
  ProbeRunRecorder& operator=(const ProbeRunRecorder&) = default;
  ~ProbeRunRecorder() = default;
};

}  // namespace tolv::probe_runtime
