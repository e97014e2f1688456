/*
 * Applies one bulk relay route answer to the run. It logs the raw answer's counts, stores the
 * overlay nodes it names in the core state, and parses it into per-address bundle sets with
 * first-mile data applied. Those sets are written both to the route store as destination
 * candidates and to the state's own route view. If the store then holds no selectable SDR
 * destination, the call fails with kNoUsableValveSdrRoutes. Otherwise every stored SDR destination
 * is finished together, and the first choice with selected routes for each relay POP is logged.
 */
#include "runtime/startup/valve_sdr_record.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "destination_route_store/destination_route_store.hpp"
#include "logging/log.hpp"
#include "routing/route_summary.hpp"
#include "runtime/log_target.hpp"
#include "state/client_core_state.hpp"
#include "state/control/control_store.hpp"
#include "state/probing/valve_sdr.hpp"

namespace tolv::runtime {

namespace {

namespace drs = destination_route_store;

// Totals taken from the raw answer before parsing, for the debug and warning logs; the totals in
// the later info logs are counted separately from the parsed sets.
struct AnswerCounts {
  std::uint64_t valve_pop_count = 0;
  std::uint64_t total_bundles = 0;
  std::uint64_t total_routes = 0;
};

// Example: POP A has bundles of 3 and 1 routes and POP B one bundle of 2 routes, giving
// valve_pop_count 2, total_bundles 3 and total_routes 6.
AnswerCounts answer_counts(const routing::RouteAnswer& answer) {
  AnswerCounts counts;
  counts.valve_pop_count = answer.destination_groups.size();
  for (const auto& [pop, group] : answer.destination_groups) {
    counts.total_bundles += static_cast<std::uint64_t>(group.bundle_candidates_size());
    for (const auto& bundle : group.bundle_candidates()) counts.total_routes += static_cast<std::uint64_t>(bundle.routes_size());
  }
  return counts;
}

// Always yields an endpoint; the optional return only lets it share a type with the nullopt pushed
// for routes that have no entry endpoint.
std::optional<state::ValveSdrNodeEndpoint> node_endpoint(const routing::pb::CorvanNodeEndpoint& endpoint) {
  return state::ValveSdrNodeEndpoint{endpoint.node_id(), endpoint.addr(), endpoint.city(), endpoint.datacenter()};
}

// Mirrors the answer's POP, bundle and route nesting. route_entries holds one slot per route, in
// route order, so its indexes match bundle.routes(). egress stays unset when the bundle has none.
state::ValveSdrAnswerNodes answer_nodes(const routing::RouteAnswer& answer) {
  state::ValveSdrAnswerNodes nodes;
  for (const auto& [pop, group] : answer.destination_groups) {
    std::vector<state::ValveSdrBundleNodes> bundles;
    for (const auto& bundle : group.bundle_candidates()) {
      state::ValveSdrBundleNodes b;
      if (bundle.has_egress()) b.egress = node_endpoint(bundle.egress());
      for (const auto& route : bundle.routes()) {
        const auto* entry = routing::route_entry_endpoint(route);
        b.route_entries.push_back(entry != nullptr ? node_endpoint(*entry) : std::nullopt);
      }
      bundles.push_back(std::move(b));
    }
    nodes.pops.emplace_back(pop, std::move(bundles));
  }
  // Sorted by POP code so the stored node list has one order, whatever order destination_groups
  // iterates in.
  std::ranges::sort(nodes.pops, {}, [](const auto& p) -> const std::string& { return p.first; });
  return nodes;
}

// "sdr=3,generic=1" ordered by kind text.
std::string inventory_by_kind(const routing::ValveSdrBundleMap& sets) {
  // The std::map keys give alphabetical output by kind text; for example, two sdr sets and one
  // generic set give "generic=1,sdr=2". An empty map gives an empty string.
  std::map<std::string_view, std::uint64_t> counts;
  for (const auto& [addr, set] : sets) ++counts[routing::destination_kind_text(set.destination_kind)];
  std::vector<std::string> parts;
  for (const auto& [kind, count] : counts) parts.push_back(fmt::format("{}={}", kind, count));
  return fmt::format("{}", fmt::join(parts, ","));
}

// The state's own view of the answer, which keeps the route-readiness watch.
state::ValveSdrRouteStore state_route_view(const routing::ValveSdrBundleMap& sets) {
  // Sized up front to one entry per address. Every entry is marked answered in matchmaking mode.
  // Its bundles keep only the egress node, the cost and each route's id, entry node and hop count.
  state::ValveSdrRouteStore view = state::new_ipv4_map<state::ValveSdrRouteEntry>(sets.size());
  for (const auto& [addr, set] : sets) {
    auto bundles = std::make_shared<std::vector<state::RouteBundle>>();
    for (const auto& bundle : set.bundles) {
      state::RouteBundle b{bundle.egress_node_id, static_cast<double>(bundle.cost_f32), {}};
      for (const auto& route : bundle.routes) {
        b.routes.push_back({route.info->route_id, route.info->entry_node_id, route.info->hop_count});
      }
      bundles->push_back(std::move(b));
    }
    state::ValveSdrRouteEntry entry(state::kGameModeMatchmaking);
    entry.kind = state::kValveSdrEntryAnswered;
    entry.bundles = std::move(bundles);
    view.insert_or_assign(addr, std::move(entry));
  }
  return view;
}

// Missing values render as "none" here but as "unknown" inside ms_list; for example, {1.5,
// missing} becomes "1.50,unknown".
std::string optional_ms(const std::optional<double>& value) {
  return value ? fmt::format("{:.2f}", *value) : std::string("none");
}

std::string ms_list(const std::vector<std::optional<double>>& values) {
  std::vector<std::string> parts;
  for (const auto& v : values) parts.push_back(v ? fmt::format("{:.2f}", *v) : std::string("unknown"));
  return fmt::format("{}", fmt::join(parts, ","));
}

}  // namespace

// The string_views point into the answer; they are joined before returning, so none escapes.
// Sorting happens before truncation, so the five alphabetically first codes are kept.
std::string valve_sdr_pop_sample(const routing::RouteAnswer& answer) {
  std::vector<std::string_view> pops;
  pops.reserve(answer.destination_groups.size());
  for (const auto& [pop, group] : answer.destination_groups) pops.push_back(pop);
  std::ranges::sort(pops);
  if (pops.size() > 5) pops.resize(5);
  return fmt::format("{}", fmt::join(pops, ","));
}

std::expected<void, std::string> record_valve_sdr_routes(state::ClientCoreState& state, drs::DestinationRouteStore& store,
                                                         const routing::RouteAnswer& answer,
                                                         const routing::ValveSdrFirstMileTable& first_mile,
                                                         std::uint64_t elapsed_ms, std::uint64_t candidate_count,
                                                         const std::optional<routing::DirectMeasurementContext>& context) {
  const AnswerCounts counts = answer_counts(answer);
  const std::string sample = valve_sdr_pop_sample(answer);
  const std::string_view fallback_reason =
      routing::route_fallback_reason_log_name(static_cast<std::uint32_t>(answer.fallback_reason));
  TOLV_DEBUG(kTarget, "valve sdr bulk rpc succeeded",
             {{"elapsed_ms", elapsed_ms},
              {"valve_pop_count", counts.valve_pop_count},
              {"total_bundles", counts.total_bundles},
              {"total_routes", counts.total_routes},
              {"fallback_reason", fallback_reason},
              {"sample", sample}});

  // Nodes come from the raw answer and are stored before any check, so they stay recorded even
  // when this call later fails for lack of usable routes.
  state::store_valve_sdr_relay_nodes(state, answer_nodes(answer));

  routing::ValveSdrBundleMap sets = routing::parse_valve_sdr_bundles(answer);
  // A given context replaces every parsed set's own. This happens before first-mile data is
  // applied.
  if (context) {
    for (auto& [addr, set] : sets) set.direct_measurement_context = *context;
  }
  routing::apply_valve_sdr_first_mile(sets, first_mile);

  // Counted from the parsed sets, which is what the info logs report, unlike the raw-answer counts
  // above.
  std::uint64_t bundles_total = 0;
  std::uint64_t routes_total = 0;
  for (const auto& [addr, set] : sets) {
    bundles_total += set.bundles.size();
    for (const auto& bundle : set.bundles) routes_total += bundle.routes.size();
  }
  const auto destinations = static_cast<std::uint64_t>(sets.size());
  const std::string inventory = inventory_by_kind(sets);

  std::vector<std::pair<state::Ipv4Bits, drs::SharedCandidateEntry>> entries;
  entries.reserve(sets.size());
  // All entries are built first and then handed to the store in a single
  // store_destination_candidates call; the state view is updated right after.
  for (const auto& [addr, set] : sets) entries.emplace_back(addr, drs::make_candidate_entry(store, set));
  store.store_destination_candidates(entries);
  (void)state::apply_valve_sdr_routes(state, state_route_view(sets));

  // The check covers the whole store after the writes. An answer with no usable routes still
  // succeeds if earlier SDR destinations stay selectable. On failure, the candidates and the state
  // view have already been written.
  if (!store.any_sdr_destination_selectable()) {
    TOLV_WARN(kTarget, "valve sdr route response contained no usable routes",
              {{"elapsed_ms", elapsed_ms},
               {"candidate_count", candidate_count},
               {"valve_pop_count", counts.valve_pop_count},
               {"total_bundles", counts.total_bundles},
               {"fallback_reason", fallback_reason},
               {"sample", sample}});
    return std::unexpected(std::string(kNoUsableValveSdrRoutes));
  }

  // Every stored relay destination competes, not only this answer's.
  routing::ValveSdrBundleMap stored;
  // Copies every stored SDR set, including those from earlier answers; other destination kinds are
  // left out of the finishing step.
  store.candidates()->for_each([&](state::Ipv4Bits addr, const drs::DestinationCandidateEntry& entry) {
    if (entry.set.destination_kind == routing::pb::DESTINATION_KIND_SDR) stored.emplace(addr, entry.set);
  });
  const auto choices = routing::finish_valve_sdr_routes(stored, state.routes().routing_test_overrides());
  TOLV_INFO(kTarget, "valve sdr routes received",
            {{"destination_ips_with_bundles", destinations},
             {"overlay_bundle_inventory_counts_by_kind", inventory},
             {"bundles_total", bundles_total},
             {"routes_total", routes_total}});

  std::vector<std::string_view> logged_pops;
  for (const auto& choice : choices) {
    // Choices without selected routes are skipped before the POP check, so a POP is logged by its
    // first choice that actually has routes.
    if (choice.selected_route_count == 0) continue;
    // Choices come best first: the first of a POP is its best bundle.
    if (std::ranges::find(logged_pops, std::string_view(choice.relay_pop)) != logged_pops.end()) continue;
    logged_pops.push_back(choice.relay_pop);
    TOLV_INFO(kTarget, "valve sdr bundle candidate",
              {{"relay_pop", choice.relay_pop},
               {"destination_kind", "sdr"},
               {"bundle_count", choice.bundle_count},
               {"total_route_count", choice.total_route_count},
               {"selected_route_count", choice.selected_route_count},
               {"selected_ingress_nodes", fmt::format("{}", fmt::join(choice.selected_ingress_nodes, ","))},
               {"selected_route_ids", fmt::format("{}", fmt::join(choice.selected_route_ids, ","))},
               {"selected_egress_node", choice.selected_egress_node.value_or(std::string())},
               {"estimated_rtt_ms", optional_ms(choice.estimated_rtt_ms)},
               {"selected_full_route_rtts_ms", ms_list(choice.selected_full_route_rtts_ms)},
               {"selected_first_mile_rtts_ms", ms_list(choice.selected_first_mile_rtts_ms)},
               {"selected_cost", optional_ms(choice.selected_cost)}});
  }

  TOLV_INFO(kTarget, "sdr bundles ready",
            {{"elapsed_ms", elapsed_ms},
             {"candidate_count", candidate_count},
             {"destination_ips_with_bundles", destinations},
             {"overlay_bundle_inventory_counts_by_kind", inventory},
             {"bundles_total", bundles_total},
             {"routes_total", routes_total}});
  return {};
}

// Calls record_valve_sdr_routes without a context, so each set keeps the answer's own measurement
// context.
std::optional<std::optional<std::expected<void, std::string>>> record_valve_sdr_routes_if_current(
    state::ClientCoreState& state, std::uint64_t runtime_identity, std::uint64_t policy_generation,
    drs::DestinationRouteStore& store, const routing::RouteAnswer& answer,
    const routing::ValveSdrFirstMileTable& first_mile, std::uint64_t elapsed_ms, std::uint64_t candidate_count) {
  // The runtime guard comes first in the lock order, the policy lock under it.
  return state::run_if_current_runtime(state.control(), runtime_identity, [&] {
    return state.routes().apply_valve_sdr_routes_if_current(policy_generation, [&] {
      return record_valve_sdr_routes(state, store, answer, first_mile, elapsed_ms, candidate_count);
    });
  });
}

}  // namespace tolv::runtime
