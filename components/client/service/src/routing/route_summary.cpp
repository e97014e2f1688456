/*
 * Condenses a route answer into counts and bounded samples for logging, then renders that summary
 * as compact JSON or as debug text. All three route_response_summary overloads share the summarize
 * template, which counts every group, bundle and route but walks groups in byte order of POP id,
 * so the samples do not depend on the answer map's iteration order. destination_group_summary
 * builds each sampled group's entry and can also be called on its own. Node samples pass through
 * std::set, so they come out sorted and deduplicated before first_of trims them.
 */
#include "routing/route_summary.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "proto/json/json_writer.hpp"
#include "state/state_routines.hpp"
#include "util/debug_quoted.hpp"

namespace tolv::routing {
namespace {

// Takes the first limit ids in the set's ascending order. The size check runs before each push, so
// a limit of zero yields an empty vector.
std::vector<std::string> first_of(const std::set<std::string>& ids, std::size_t limit) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    if (out.size() == limit) break;
    out.push_back(id);
  }
  return out;
}

template <class Answer>
TolvApiRouteResponseSummary summarize(const Answer& answer) {
  TolvApiRouteResponseSummary summary;
  // groups is a protobuf map, whose iteration order is unspecified; the counts below do not care,
  // but the samples need the sort that follows.
  const auto& groups = answer.bundle_candidates_by_destination_pop();
  summary.destination_group_count = static_cast<std::uint64_t>(groups.size());
  summary.non_routable_destination_ip_count = static_cast<std::uint64_t>(answer.non_routable_destination_ips_size());
  if (answer.has_routing_snapshot()) summary.routing_snapshot = routing_snapshot_summary(answer.routing_snapshot());

  // These pointers refer into answer's map and are used only within this call, while answer is
  // unchanged.
  std::vector<std::pair<const std::string*, const pb::BundleCandidates*>> ordered;
  ordered.reserve(groups.size());
  for (const auto& [pop_id, group] : groups) {
    ordered.emplace_back(&pop_id, &group);
    summary.bundle_count += static_cast<std::uint64_t>(group.bundle_candidates_size());
    for (const pb::BundleCandidate& bundle : group.bundle_candidates()) {
      summary.route_count += static_cast<std::uint64_t>(bundle.routes_size());
    }
  }
  // std::string comparison is byte order, so upper-case ids sort before lower-case ones: "A10"
  // comes before "g12".
  std::ranges::sort(ordered, {}, [](const auto& entry) -> const std::string& { return *entry.first; });

  // These sets gather across all groups, so the top-level node samples are the smallest ids
  // overall, not the first ones met.
  std::set<std::string> entries;
  std::set<std::string> egresses;
  for (const auto& [pop_id, group] : ordered) {
    // Runs for every group, including those past the group sample limit, so node and route samples
    // cover the whole answer.
    state::collect_route_samples(group->bundle_candidates(), entries, egresses, summary.route_id_sample);
    // Only the first kGroupSampleLimit (8) groups in POP-id order get a detailed entry.
    if (summary.destination_group_sample.size() < kGroupSampleLimit) {
      summary.destination_group_sample.push_back(destination_group_summary(*pop_id, *group));
    }
  }
  summary.ingress_node_sample = first_of(entries, kNodeSampleLimit);
  summary.egress_node_sample = first_of(egresses, kNodeSampleLimit);
  return summary;
}

void write_optional_double(proto_json::JsonWriter& json, const std::optional<double>& value) {
  if (value) {
    json.double_number(*value);
  } else {
    json.null();
  }
}

void write_texts(proto_json::JsonWriter& json, const std::vector<std::string>& texts) {
  json.begin_array();
  for (const std::string& text : texts) {
    json.element();
    json.string(text);
  }
  json.end_array();
}

void write_ids(proto_json::JsonWriter& json, const std::vector<std::uint64_t>& ids) {
  json.begin_array();
  for (std::uint64_t id : ids) {
    json.element();
    json.unsigned_number(id);
  }
  json.end_array();
}

// Joins the quoted texts with ", " inside brackets; an empty vector gives "[]".
std::string debug_texts(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    util::append_debug_quoted(out, texts[i]);
  }
  return out + "]";
}

// fmt prints 2.0 as "2", so ".0" is appended to give "2.0". "1.5" and "1e+20" already contain '.'
// or 'e' and are left as they are.
std::string debug_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

TolvApiRouteResponseSummary route_response_summary(const pb::RouteByValveSdrResponse& answer) {
  return summarize(answer);
}
TolvApiRouteResponseSummary route_response_summary(const pb::RouteByDestinationPopResponse& answer) {
  return summarize(answer);
}
TolvApiRouteResponseSummary route_response_summary(const pb::RouteByDestinationAddrResponse& answer) {
  return summarize(answer);
}

// Each call starts with empty sets, so a group's samples come only from its own bundles.
TolvApiDestinationGroupSummary destination_group_summary(std::string_view pop_id, const pb::BundleCandidates& group) {
  TolvApiDestinationGroupSummary summary;
  summary.destination_group = std::string(pop_id);
  summary.bundle_count = static_cast<std::uint64_t>(group.bundle_candidates_size());
  for (const pb::BundleCandidate& bundle : group.bundle_candidates()) {
    summary.route_count += static_cast<std::uint64_t>(bundle.routes_size());
  }
  // The cost is set only when the group has at least one bundle; with none it stays nullopt and
  // prints as null in JSON and None in debug text.
  if (group.bundle_candidates_size() > 0) summary.best_bundle_cost = group.bundle_candidates(0).cost();
  std::set<std::string> entries;
  std::set<std::string> egresses;
  state::collect_route_samples(group.bundle_candidates(), entries, egresses, summary.route_id_sample);
  summary.egress_node_sample = first_of(egresses, kNodeSampleLimit);
  summary.ingress_node_sample = first_of(entries, kNodeSampleLimit);
  return summary;
}

// Member names and order are written out by hand, and the test compares an exact prefix, so any
// change here must be matched there. Group entries put egress before ingress, while the top level
// puts ingress before egress.
std::string route_response_summary_json(const TolvApiRouteResponseSummary& summary) {
  std::string out;
  proto_json::JsonWriter json(out);
  json.begin_object();
  json.member("destination_group_count");
  json.unsigned_number(summary.destination_group_count);
  json.member("bundle_count");
  json.unsigned_number(summary.bundle_count);
  json.member("route_count");
  json.unsigned_number(summary.route_count);
  json.member("non_routable_destination_ip_count");
  json.unsigned_number(summary.non_routable_destination_ip_count);
  json.member("routing_snapshot");
  if (const auto& s = summary.routing_snapshot) {
    json.begin_object();
    // The eight snapshot sequence numbers are written in this fixed order. An absent snapshot
    // writes null, not an empty object.
    for (const auto& [name, value] : {std::pair<std::string_view, std::uint64_t>{"corvan_pop_matrix_seq", s->corvan_pop_matrix_seq},
                                      {"terminal_pop_matrix_seq", s->terminal_pop_matrix_seq},
                                      {"corvan_node_registry_seq", s->corvan_node_registry_seq},
                                      {"destination_pops_seq", s->destination_pops_seq},
                                      {"destination_nodes_seq", s->destination_nodes_seq},
                                      {"destination_endpoints_seq", s->destination_endpoints_seq},
                                      {"node_cordon_seq", s->node_cordon_seq},
                                      {"pop_cordon_seq", s->pop_cordon_seq}}) {
      json.member(name);
      json.unsigned_number(value);
    }
    json.end_object();
  } else {
    json.null();
  }
  // Holds at most the eight sampled groups, each as a nested object; an empty sample writes [].
  json.member("destination_group_sample");
  json.begin_array();
  for (const TolvApiDestinationGroupSummary& g : summary.destination_group_sample) {
    json.element();
    json.begin_object();
    json.member("destination_group");
    json.string(g.destination_group);
    json.member("bundle_count");
    json.unsigned_number(g.bundle_count);
    json.member("route_count");
    json.unsigned_number(g.route_count);
    json.member("best_bundle_cost");
    write_optional_double(json, g.best_bundle_cost);
    json.member("egress_node_sample");
    write_texts(json, g.egress_node_sample);
    json.member("ingress_node_sample");
    write_texts(json, g.ingress_node_sample);
    json.member("route_id_sample");
    write_ids(json, g.route_id_sample);
    json.end_object();
  }
  json.end_array();
  json.member("ingress_node_sample");
  write_texts(json, summary.ingress_node_sample);
  json.member("egress_node_sample");
  write_texts(json, summary.egress_node_sample);
  json.member("route_id_sample");
  write_ids(json, summary.route_id_sample);
  json.end_object();
  return out;
}

std::string debug_text(const std::optional<TolvApiRoutingSnapshotSummary>& snapshot) {
  if (!snapshot) return "None";
  const TolvApiRoutingSnapshotSummary& s = *snapshot;
  // In a fmt format string, "{{" and "}}" are escapes that produce literal braces.
  return fmt::format(
      "Some(TolvApiRoutingSnapshotSummary {{ corvan_pop_matrix_seq: {}, terminal_pop_matrix_seq: {}, "
      "corvan_node_registry_seq: {}, destination_pops_seq: {}, destination_nodes_seq: {}, "
      "destination_endpoints_seq: {}, node_cordon_seq: {}, pop_cordon_seq: {} }})",
      s.corvan_pop_matrix_seq, s.terminal_pop_matrix_seq, s.corvan_node_registry_seq, s.destination_pops_seq,
      s.destination_nodes_seq, s.destination_endpoints_seq, s.node_cordon_seq, s.pop_cordon_seq);
}

std::string debug_text(const std::vector<TolvApiDestinationGroupSummary>& groups) {
  std::string out = "[";
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const TolvApiDestinationGroupSummary& g = groups[i];
    if (i > 0) out += ", ";
    out += fmt::format(
        "TolvApiDestinationGroupSummary {{ destination_group: {}, bundle_count: {}, route_count: {}, "
        "best_bundle_cost: {}, egress_node_sample: {}, ingress_node_sample: {}, route_id_sample: [{}] }}",
        util::debug_quoted(g.destination_group), g.bundle_count, g.route_count,
        g.best_bundle_cost ? "Some(" + debug_float(*g.best_bundle_cost) + ")" : std::string("None"),
        debug_texts(g.egress_node_sample), debug_texts(g.ingress_node_sample), fmt::join(g.route_id_sample, ", "));
  }
  return out + "]";
}

// ---- route selection -------------------------------------------------------------

std::string_view destination_kind_text(std::int32_t kind) {
  // 1, 2 and 3 have names; every other value, including 0 and negatives, reads "unspecified".
  switch (kind) {
    case 1:
      return "sdr";
    case 2:
      return "pendra";
    case 3:
      return "generic";
    default:
      return "unspecified";
  }
}

}  // namespace tolv::routing
