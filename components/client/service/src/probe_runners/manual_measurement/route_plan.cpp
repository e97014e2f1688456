/*
 * Converts a leg's quality block into connection-quality telemetry inputs, and provides two
 * saturating integer helpers: whole milliseconds from a duration, and a 64-bit product.
 */
#include "probe_runners/manual_measurement/route_plan.hpp"

#include <algorithm>
#include <limits>

namespace tolv::probe_runners {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

}  // namespace

::corvan::client::session_telemetry::v1::ProbeCqsInputs quality_inputs_of(const QualityBlock& q,
                                                                          std::optional<double> reference_interval_ms) {
  ::corvan::client::session_telemetry::v1::ProbeCqsInputs out;
  // Each percentile is set only when present, so an absent figure stays unset in the message
  // instead of reading as zero.
  if (q.rtt_p50_ms) out.set_rtt_p50_ms(*q.rtt_p50_ms);
  if (q.rtt_p95_ms) out.set_rtt_p95_ms(*q.rtt_p95_ms);
  if (q.rtt_p99_ms) out.set_rtt_p99_ms(*q.rtt_p99_ms);
  out.set_logical_round_trip_loss_fraction(q.loss_fraction);
  out.set_max_consecutive_missing_probes(
      static_cast<std::uint32_t>(std::min<std::uint64_t>(q.max_consecutive_missing, kU32Max)));
  if (q.max_packet_gap_ms) out.set_max_completed_delivery_gap_ms(*q.max_packet_gap_ms);
  if (q.ongoing_packet_gap_ms) out.set_ongoing_delivery_gap_ms(*q.ongoing_packet_gap_ms);
  if (reference_interval_ms) out.set_reference_interval_ms(*reference_interval_ms);
  return out;
}

std::uint64_t whole_millis(const util::Duration& d) {
  // Integer division truncates, so 1,999,999 ns gives 1 ms; anything above the 64-bit maximum
  // saturates to that maximum.
  const util::Nanos128 ms = d.total_nanos() / 1'000'000;
  return ms > static_cast<util::Nanos128>(kU64Max) ? kU64Max : static_cast<std::uint64_t>(ms);
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // b > max / a is exactly when a * b would overflow; a == 0 skips the test, which avoids dividing
  // by zero and returns 0. With a = b = 2^32, max / a is 2^32 - 1, so the result saturates.
  if (a != 0 && b > kU64Max / a) return kU64Max;
  return a * b;
}

}  // namespace tolv::probe_runners
