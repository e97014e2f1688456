/*
 * Builds the members every kind of route request shares and renders first-mile metrics as log
 * labels. The candidate lists and metrics map are moved into the request, not copied, so callers
 * pass them by value or with std::move.
 */
#include "routing/route_request.hpp"

#include <fmt/format.h>

#include "control_plane/api/api_request.hpp"
#include "main/routines/routines.hpp"

namespace tolv::routing {

// Arguments come as entry POPs then ingress POPs, the reverse of RouteRequest's member order; both
// are string vectors, so a swap at a call site still compiles.
RouteRequest new_route_request(const std::uint64_t& client_instance_id, std::vector<std::string> candidate_entry_pop_ids,
                               std::vector<std::string> candidate_ingress_pop_ids,
                               std::map<std::string, FirstMileMetrics> first_mile_metrics) {
  RouteRequest request;
  request.client_id_hex = control_plane::client_instance_id_text(client_instance_id);
  request.candidate_entry_pop_ids = std::move(candidate_entry_pop_ids);
  request.candidate_ingress_pop_ids = std::move(candidate_ingress_pop_ids);
  request.first_mile_metrics_by_pop_id = std::move(first_mile_metrics);
  // Set unconditionally, so even a request with empty candidates and no metrics carries version
  // 1.1, as the test checks.
  request.proto_version = ProtoVersion{1, 1};
  return request;
}

// The tests show an absent figure printing as "none" and whole numbers without a fraction ("12",
// "0"); an empty map yields an empty vector.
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
