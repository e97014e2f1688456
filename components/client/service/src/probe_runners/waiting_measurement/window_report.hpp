#pragma once
// What one arm's probe stream hands its generation loop: the report of its
// current quality window.

#include <cstdint>
#include <optional>

#include "corvan_client_session_telemetry_v1.pb.h"

namespace tolv::probe_runners {

// A summary of the arm's last outcomes. Counts saturate at the 32-bit maximum.
struct WaitingWindowReport {
  std::optional<double> rtt_ewma_ms;
  std::optional<double> jitter_ewma_ms;
  // Only in a scored report of at least 20 samples for a game with a profile.
  std::optional<::corvan::client::session_telemetry::v1::ProbeCqsInputs> features;
  std::optional<::corvan::client::session_telemetry::v1::ProbeCqsResult> score;
  double loss_pct = 0.0;
  double weird_pct = 0.0;
  std::uint64_t sampled_at_unix_ms = 0;
  std::uint32_t received = 0;
  std::uint32_t samples = 0;
  std::uint32_t lost = 0;
  std::uint32_t weird = 0;
};

}  // namespace tolv::probe_runners
