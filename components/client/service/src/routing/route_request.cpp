#include "routing/route_request.hpp"

#include <fmt/format.h>

#include "main/routines/routines.hpp"

namespace tolv::routing {

std::vector<std::string> first_mile_metric_labels(const std::map<std::string, FirstMileMetrics>& metrics) {
  std::vector<std::string> labels;
  labels.reserve(metrics.size());
  for (const auto& [pop_id, m] : metrics) {
    labels.push_back(fmt::format("{}:rtt={} jitter={} loss={} samples={} warmup={}", pop_id,
                                 main::format_optional_trimmed_float(m.rtt_ewma_ms),
                                 main::format_optional_trimmed_float(m.jitter_ewma_ms),
                                 main::format_optional_trimmed_float(m.loss_pct), m.sample_count,
                                 m.warmup_probes_sent));
  }
  return labels;
}

}  // namespace tolv::routing
