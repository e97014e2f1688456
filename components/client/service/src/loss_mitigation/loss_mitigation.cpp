/*
 * Builds copy plans for overlay packets and probe flows from the bundle's routes (at most two) and
 * the order route selection chose. plan_overlay_copies and order_mitigation_routes both reduce
 * their inputs to a single-route flag, a selected index and two route ids. They then share
 * fill_plan, which fills all three entries and sets count to how many apply.
 * order_mitigation_routes also builds an explanation when the delayed copy is allowed.
 * plan_probe_copies marks flows as copy targets under each flow's lock and swaps the prober's sink
 * under the holder's lock; copy_targets_changed compares those flags with an earlier observation.
 */
#include "loss_mitigation/loss_mitigation.hpp"

#include "state/client_core_state.hpp"

namespace tolv::loss_mitigation {

namespace {

std::uint8_t checked_selected(const MitigationRouteOrder& order) {
  // A selected value above 1 would index past the two-entry id array, so it throws instead of
  // being clamped.
  if (order.selected > 1) throw MitigationInvariantViolation("index out of range for 2");
  return static_cast<std::uint8_t>(order.selected);
}

// The fixed three entries, of which the first `count` are used.
CopyPlan fill_plan(bool single, std::uint8_t selected, const std::array<std::uint64_t, 2>& ids,
                   std::chrono::nanoseconds spacing, bool allow_delayed) {
  // A selected of 0 gives 1 and a selected of 1 gives 0.
  const auto other = static_cast<std::uint8_t>(1 - selected);
  CopyPlan plan;
  plan.copies[0] = {selected, ids[selected], std::chrono::nanoseconds(0), false};
  // For a single route the entries are the immediate copy and then the delayed copy on the same
  // route; for two routes they are immediate on the selected route, immediate on the other, then
  // delayed on the selected.
  plan.copies[1] = single ? MitigationCopy{selected, ids[selected], spacing, true}
                          : MitigationCopy{other, ids[other], std::chrono::nanoseconds(0), false};
  plan.copies[2] = {selected, ids[selected], spacing, true};
  // Two routes with the delayed copy give count 3, and without it 2, leaving copies[2] unused; a
  // single route gives 2 or 1.
  plan.count = static_cast<std::uint8_t>((single ? 1 : 2) + (allow_delayed ? 1 : 0));
  return plan;
}

std::chrono::nanoseconds spacing_of(std::optional<std::uint32_t> manual_delay_ms) {
  // A manual delay of 25 gives 25,000,000 ns; none gives kDefaultSpacing, 10 ms.
  return manual_delay_ms ? std::chrono::nanoseconds(std::chrono::milliseconds(*manual_delay_ms))
                         : std::chrono::nanoseconds(kDefaultSpacing);
}

}  // namespace

CopyPlan plan_overlay_copies(std::span<const CandidateRoute> routes, const MitigationRouteOrder& order,
                             const state::LossMitigationView& settings) {
  // The default CopyPlan has count 0, so view() is empty.
  if (routes.empty() || !routes[0].has_address) return {};
  const bool single = routes.size() == 1 || !routes[1].has_address || routes[0].route_id == routes[1].route_id;
  const std::array<std::uint64_t, 2> ids{routes[0].route_id, single ? routes[0].route_id : routes[1].route_id};
  // checked_selected runs only when there are two usable routes, so a bad index throws only then.
  const std::uint8_t selected = single ? 0 : checked_selected(order);
  // order.single_route forces the single-route shape but keeps the checked index, so the copies go
  // to the selected route of the two.
  return fill_plan(single || order.single_route, single ? 0 : selected, ids, spacing_of(settings.manual_delay_ms),
                   !settings.delayed_copy_disabled);
}

CopyPlan plan_overlay_copies(const state::ClientCoreState& state, std::span<const CandidateRoute> routes,
                             const MitigationRouteOrder& order) {
  // Reads the setting word once, so the spacing and the switch in one plan come from the same
  // load.
  return plan_overlay_copies(routes, order, state::loss_mitigation_view(state.sessions().loss_mitigation_word()));
}

std::optional<MitigationOrdering> order_mitigation_routes(const MitigationRouteOrder& order,
                                                          std::span<const std::uint64_t> route_ids,
                                                          std::optional<std::uint32_t> manual_delay_ms,
                                                          bool allow_delayed_copy) {
  if (route_ids.size() != 1 && route_ids.size() != 2) return std::nullopt;
  // With only one id, back() is that same id, so same becomes true.
  const std::array<std::uint64_t, 2> ids{route_ids[0], route_ids.back()};
  const bool same = ids[0] == ids[1];
  const bool single = same || order.single_route;
  // When the ids are the same, selected is 0 without a check; with single_route and distinct ids,
  // selected must still be 0 or 1.
  const std::uint8_t selected = same ? 0 : checked_selected(order);

  MitigationOrdering out;
  if (allow_delayed_copy) {
    MitigationExplanation explanation;
    if (!single) {
      // Per-route RTTs are listed only for a two-route plan; a single or forced-single plan leaves
      // route_rtts empty.
      explanation.route_rtts = {{ids[0], order.first_full_rtt}, {ids[1], order.second_full_rtt}};
    }
    if (single) {
      explanation.ordering_reason = "single_route";
    } else if (order.first_full_rtt && order.second_full_rtt && !(*order.first_full_rtt == *order.second_full_rtt)) {
      explanation.ordering_reason = "faster_route";
    } else {
      explanation.ordering_reason = "selected_order";
    }
    explanation.manual_delay_ms = manual_delay_ms;
    out.explanation = std::move(explanation);
  }
  // The same allow_delayed_copy decides both whether there is an explanation and whether the third
  // copy is counted.
  out.plan = fill_plan(single, selected, ids, spacing_of(manual_delay_ms), allow_delayed_copy);
  return out;
}

void plan_probe_copies(std::span<const ProbeRouteFlowRef> flows, const MitigationRouteOrder& order,
                       ProbeCopySinkHolder& holder) {
  if (flows.empty()) return;
  // The sink is held as a shared_ptr to const, so it is replaced whole by a fresh vector rather
  // than changed in place.
  auto sink = std::make_shared<ProbeCopySink>();
  if (flows.size() == 1) {
    sink->push_back(flows[0]);
  } else {
    const std::uint8_t selected = checked_selected(order);
    // With two flows and selected 1, flow 1 goes first, then flow 0 unless single_route; flows
    // past the second are ignored.
    sink->push_back(flows[selected]);
    if (!order.single_route) sink->push_back(flows[1 - selected]);
  }
  // Flags are set before the new sink is published; this code does not clear copy_target on flows
  // that are not chosen.
  for (const ProbeRouteFlowRef& flow : *sink) {
    std::lock_guard lock(flow->lock);
    flow->copy_target = true;
  }
  std::shared_ptr<const ProbeCopySink> replaced;
  {
    std::lock_guard lock(holder.lock);
    replaced = std::exchange(holder.sink, std::move(sink));
  }
  // `replaced` is released here, outside the holder's lock.
}

bool copy_targets_changed(std::span<const ProbeRouteFlowRef> first, std::span<const ProbeRouteFlowRef> second,
                          const CopyTargetObservation& previous) {
  // Without a previous observation the result is always true.
  bool changed = !previous.has_value();
  bool counter_high = false;
  std::size_t at = 0;
  for (const auto list : {first, second}) {
    for (const ProbeRouteFlowRef& flow : list) {
      std::lock_guard lock(flow->lock);
      // Any counter above 63 makes the result true, whatever the flags are.
      counter_high = counter_high || flow->counter > 63;
      // Flags are compared by position across both lists taken in order; a flow beyond the
      // previous length counts as a change.
      if (previous && (at >= previous->size() || (*previous)[at] != static_cast<std::uint8_t>(flow->copy_target))) {
        changed = true;
      }
      ++at;
    }
  }
  // Fewer flows also count as a change: with 3 recorded flags and 2 flows now, at is 2, not 3.
  if (previous && at != previous->size()) changed = true;
  return changed || counter_high;
}

}  // namespace tolv::loss_mitigation
