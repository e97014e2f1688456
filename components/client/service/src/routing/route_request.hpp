#pragma once
// What a caller asks of the route provider in one route request.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolv::routing {

struct FirstMileMetrics {
  std::optional<double> rtt_ewma_ms;
  std::optional<double> jitter_ewma_ms;
  std::optional<double> loss_pct;
  std::uint32_t sample_count = 0;
  std::uint32_t warmup_probes_sent = 0;
  friend bool operator==(const FirstMileMetrics&, const FirstMileMetrics&) = default;
};

struct ProtoVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  friend bool operator==(const ProtoVersion&, const ProtoVersion&) = default;
};

struct ByDestinationPop {
  std::string destination_pop_id;
};

struct ByDestinationAddr {
  std::string dest_ip;
  std::uint32_t dest_port = 0;
};

struct RouteRequest {
  std::string client_id_hex;
  std::vector<std::string> candidate_ingress_pop_ids;
  std::vector<std::string> candidate_entry_pop_ids;
  std::map<std::string, FirstMileMetrics> first_mile_metrics_by_pop_id;
  std::optional<ProtoVersion> proto_version;
  std::uint32_t exact_route_hops = 0;  // 0: not asked
  std::variant<std::monostate, ByDestinationPop, ByDestinationAddr> payload;
};

// The members every route request shares: the client instance id as 16 upper-case
// hexadecimal digits (the X-Corvan-Client-Instance-ID text), the candidate POPs and
// first-mile metrics as given, protocol version 1.1. No payload, no exact hop count:
// the caller adds what its kind of request asks.
[[nodiscard]] RouteRequest new_route_request(const std::uint64_t& client_instance_id,
                                             std::vector<std::string> candidate_entry_pop_ids,
                                             std::vector<std::string> candidate_ingress_pop_ids,
                                             std::map<std::string, FirstMileMetrics> first_mile_metrics);

// "{pop}:rtt={} jitter={} loss={} samples={} warmup={}" per entry, in map order.
[[nodiscard]] std::vector<std::string> first_mile_metric_labels(
    const std::map<std::string, FirstMileMetrics>& metrics);

}  // namespace tolv::routing
