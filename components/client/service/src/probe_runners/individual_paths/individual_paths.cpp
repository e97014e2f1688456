/*
 * Picks and runs the alternative-route probes of the active route and builds the per-path quality
 * list. reconcile_alternative_path_probes is the entry point: it checks the plan against the
 * probed route and clears everything on a new revision. It then takes up to kMaxAlternatives
 * routes from the stored bundle candidates, merges them with the kept entries, and lets
 * sync_individual_path_probes start or stop one task per route id. Each task drives a probe loop
 * that fills its entry's record. individual_paths_changed and build_individual_paths read those
 * records in the same order, sharing published_availability and paths_reset to tell when the list
 * must be rebuilt.
 */
#include "probe_runners/individual_paths/individual_paths.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "logging/log.hpp"
#include "probe_runners/active_route_quality/probe_loop/probe_loop.hpp"
#include "route_analytics/route_topology.hpp"
#include "rt/clock.hpp"
#include "state/client_core_state.hpp"
#include "util/saturating.hpp"

namespace tolv::probe_runners::active_route_quality::individual_paths {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "tolv_service::probe_runners::active_route_quality::individual_paths";

// The opening has one overlay target and uses kAlternativeProbeRate both as its cadence and its
// rate limit, with a 200 ms reply timeout. The dereference takes for granted that this rate has a
// cadence, which run_alternative_path_probe also checks.
runtime_transport::OverlayOpening alternative_opening(const OverlayProbeTarget& target) {
  runtime_transport::OverlayOpening opening;
  opening.targets.push_back(runtime_transport::OverlayTarget{target.addr, target.node, {}});
  opening.cadence = *cadence_for_rate(kAlternativeProbeRate);
  opening.response_timeout = util::Duration::from_millis(200);
  opening.rate_limit = kAlternativeProbeRate;
  return opening;
}

// Whatever queued goes in one batch; the loop's end closes the channel.
asio::awaitable<void> discard_in_batches(rt::mpsc::Receiver<ActiveProbeEvent> received,
                                        std::shared_ptr<const rt::Clock> clock, std::optional<Instant> tick_grid,
                                        std::chrono::nanoseconds cadence) {
  // try_recv is repeated until it fails. The task returns only when the failure is closed; an
  // empty queue instead sleeps until the point next_on_grid gives for now plus kEventBatch, so the
  // queue is emptied in batches rather than per event.
  for (;;) {
    auto taken = received.try_recv();
    while (taken) taken = received.try_recv();
    if (taken.error() == rt::mpsc::TryRecvError::closed) co_return;
    auto nap = clock->sleep_until(next_on_grid(clock->now() + kEventBatch, tick_grid, cadence));
    co_await std::move(nap);
  }
}

// Node id and city come from the endpoint, while the POP is whatever the caller passes, which is
// empty for an egress.
CandidateNode candidate_node(const routing::pb::CorvanNodeEndpoint& endpoint, std::string pop_id) {
  return CandidateNode{endpoint.node_id(), std::move(pop_id), endpoint.city()};
}

}  // namespace

// Reads one snapshot of the store's candidate map. Routes without info are skipped, so a bundle
// may come out with no routes and still be listed. Hops keep only their node id, POP and city.
std::vector<BundleCandidate> stored_bundle_candidates(const destination_route_store::DestinationRouteStore& store,
                                                      state::Ipv4Bits game_server) {
  std::vector<BundleCandidate> out;
  const auto map = store.candidates();
  const destination_route_store::SharedCandidateEntry entry = map->find(game_server);
  if (!entry) return out;
  out.reserve(entry->set.bundles.size());
  for (const routing::OverlayBundle& bundle : entry->set.bundles) {
    BundleCandidate candidate;
    candidate.egress_addr = bundle.egress_addr;
    candidate.egress_node_id = bundle.egress_node_id;
    candidate.egress = candidate_node(bundle.egress, "");
    candidate.routes.reserve(bundle.routes.size());
    for (const routing::OverlayRoute& route : bundle.routes) {
      if (!route.info) continue;
      const routing::RouteInfo& info = *route.info;
      CandidateRoute described;
      described.route_id = info.route_id;
      described.hop_count = info.hop_count;
      // The entry's POP is the first hop's, as the installed route has it.
      described.entry = candidate_node(info.entry, info.hops.empty() ? std::string() : info.hops.front().pop_id());
      // The route info's entry node id replaces the endpoint's id that candidate_node set just
      // above.
      described.entry.node_id = info.entry_node_id;
      described.entry_addr = info.entry_addr;
      described.hops.reserve(info.hops.size());
      for (const auto& hop : info.hops) {
        pb::TransportDecisionHop copy;
        copy.set_node_id(hop.node_id());
        copy.set_pop_id(hop.pop_id());
        copy.set_city(hop.city());
        described.hops.push_back(std::move(copy));
      }
      candidate.routes.push_back(std::move(described));
    }
    out.push_back(std::move(candidate));
  }
  return out;
}

// A null store gives an empty function, which reconcile_alternative_path_probes treats as having
// no candidates. The lambda shares ownership of the store.
CandidateLookup store_candidate_lookup(std::shared_ptr<const destination_route_store::DestinationRouteStore> store) {
  if (!store) return {};
  return [store = std::move(store)](state::Ipv4Bits game_server) { return stored_bundle_candidates(*store, game_server); };
}

pb::TransportDecisionPath describe_alternative_route(const CandidateRoute& route, const CandidateNode& egress) {
  pb::TransportDecisionPath path;
  path.set_route_id(std::to_string(route.route_id));
  path.set_entry_node_id(route.entry.node_id);
  path.set_entry_pop_id(route.entry.pop_id);
  path.set_entry_city(route.entry.city);
  path.set_entry_addr(route.entry_addr.to_string());
  path.set_hop_count(route.hop_count);
  path.set_egress_city(egress.city);
  // With hops, completeness is route_topology_complete's verdict. Without hops both node ids must
  // be set: a single node is complete at hop count 0 or 1, and two distinct nodes only at exactly
  // 2, so entry A, egress C with count 3 is incomplete.
  bool complete = false;
  if (!route.hops.empty()) {
    complete = route_analytics::route_topology_complete(route.hops, route.hop_count, route.entry.node_id,
                                                        egress.node_id);
  } else if (!route.entry.node_id.empty() && !egress.node_id.empty()) {
    complete = route.entry.node_id == egress.node_id ? route.hop_count <= 1 : route.hop_count == 2;
  }
  path.set_topology_complete(complete);
  // Hops are published only for a complete topology, so an incomplete path carries none.
  if (complete) {
    for (const auto& hop : route.hops) *path.add_hops() = hop;
  }
  return path;
}

std::vector<std::pair<pb::TransportDecisionPath, OverlayProbeTarget>> select_alternatives(
    const ActiveRouteProbePlan& plan, const pb::ActiveRoute& active, const std::vector<BundleCandidate>& candidates,
    const state::RoutingTestOverrides& overrides) {
  std::vector<std::pair<pb::TransportDecisionPath, OverlayProbeTarget>> out;
  // Without plan hops there is no server to probe toward.
  if (plan.hops.empty()) return out;
  // Only the first candidate whose egress address is the plan's and whose egress node id is the
  // active route's is used. A candidate with the same address but another node id is passed over.
  const auto found = std::find_if(candidates.begin(), candidates.end(), [&](const BundleCandidate& c) {
    return c.egress_addr == plan.route_addr && c.egress_node_id == active.egress_node_id();
  });
  if (found == candidates.end()) return out;
  // Every alternative probes toward the first plan hop's destination.
  const state::Ipv4Bits server = plan.hops.front().destination;
  for (const CandidateRoute& route : found->routes) {
    // Route id 0 is skipped, and the single-hop override keeps only routes that enter at the
    // egress node itself.
    if (route.route_id == 0) continue;
    if (overrides.require_single_hop &&
        (route.entry.node_id.empty() || route.entry.node_id != found->egress_node_id)) {
      continue;
    }
    if (overrides.require_three_or_four_hops && route.hop_count != 3 && route.hop_count != 4) continue;
    // An exact_route_hops of 0 means no filter on the hop count.
    if (overrides.exact_route_hops != 0 && route.hop_count != overrides.exact_route_hops) continue;
    // Routes the plan already probes are never alternatives. With plan routes 1 and 2 and
    // candidates 1 to 5, the first two left are 3 and 4.
    if (std::any_of(plan.hops.begin(), plan.hops.end(), [&](const auto& h) { return h.node == route.route_id; })) {
      continue;
    }
    out.emplace_back(describe_alternative_route(route, found->egress),
                     OverlayProbeTarget{route.entry_addr, route.route_id, server});
    // Filters run in candidate order, and the scan stops at kMaxAlternatives.
    if (out.size() == kMaxAlternatives) break;
  }
  return out;
}

std::vector<RoutePathEntry> merge_individual_path_entries(
    std::vector<std::pair<pb::TransportDecisionPath, OverlayProbeTarget>> paths, std::vector<RoutePathEntry> old,
    const std::shared_ptr<const rt::Clock>& clock) {
  std::vector<RoutePathEntry> merged;
  merged.reserve(paths.size());
  for (auto& [path, target] : paths) {
    // Only an old entry with a record can be taken over. Erasing it after the move means a second
    // path with the same target finds no match and gets a fresh record.
    const auto match = std::find_if(old.begin(), old.end(), [&](const RoutePathEntry& e) { return e.record && e.target == target; });
    if (match != old.end()) {
      RoutePathEntry entry = std::move(*match);
      old.erase(match);
      // The kept entry takes the new description but keeps its record and selected flag. Old
      // entries matched by no path are dropped together with the old vector.
      entry.path = std::move(path);
      merged.push_back(std::move(entry));
    } else {
      // A newly created entry is never selected.
      merged.push_back(RoutePathEntry{std::move(path), target, std::make_shared<RouteProbeRecord>(clock), false});
    }
  }
  return merged;
}

void sync_individual_path_probes(IndividualPathState& paths, const rt::CancellationToken& parent, bool restart,
                                 const OverlayProbeHandles& handles, const asio::any_io_executor& executor) {
  auto& flows = paths.individual_flows;
  std::map<std::uint64_t, OverlayProbeTarget> wanted;
  // Flows are keyed by route id, and if two entries share one, emplace keeps the first.
  for (const auto& entry : paths.running_probes) wanted.emplace(entry.target.node, entry.target);

  for (auto it = flows.begin(); it != flows.end();) {
    const bool is_wanted = wanted.contains(it->first);
    // A finished task is removed if its route is no longer wanted or a restart is asked for.
    // Otherwise a finished wanted task stays, so it is not respawned.
    if (it->second.task.is_finished() && (!is_wanted || restart)) {
      it = flows.erase(it);
    } else {
      ++it;
    }
  }
  // Erasing destroys the IndividualFlow, which cancels its token and aborts a running task. The
  // second pass may call wanted.at because the first pass already removed every unwanted route.
  std::erase_if(flows, [&](const auto& kv) { return !wanted.contains(kv.first); });
  std::erase_if(flows, [&](const auto& kv) { return !(wanted.at(kv.first) == kv.second.target); });

  for (const auto& [route_id, target] : wanted) {
    if (flows.contains(route_id)) continue;
    // A matching entry always exists, since wanted was built from running_probes.
    auto entry = std::find_if(paths.running_probes.begin(), paths.running_probes.end(),
                              [&](const RoutePathEntry& e) { return e.target.node == route_id; });
    // Every new task starts on a fresh record, even where the merge kept an old one, and
    // paths_reset forces the next list to be rebuilt.
    entry->record = std::make_shared<RouteProbeRecord>(handles.clock);
    paths.paths_reset = true;
    rt::CancellationToken child = parent.child();
    // The transport is opened here. A failure travels in the task's flow and is reported by the
    // task, not by this call.
    AlternativePathProbeTask task{
        runtime_transport::open_overlay_probe_transport(handles.registry, handles.socket, handles.state,
                                                        alternative_opening(target), handles.clock),
        kAlternativeProbeRate, entry->record, child.clone(), route_id, paths.warnings, handles.clock,
        handles.tick_grid, handles.alarms};
    auto handle = rt::spawn(executor, "alternative_path_probe", run_alternative_path_probe(std::move(task)));
    flows.try_emplace(route_id, target, std::move(child), std::move(handle));
  }
}

void reconcile_alternative_path_probes(IndividualPathState& paths, const ActiveRouteProbePlan& plan,
                                       const OverlayProbeHandles& handles, const rt::CancellationToken& parent,
                                       bool restart, const CandidateLookup& candidates,
                                       const asio::any_io_executor& executor) {
  // Nothing happens once the parent is cancelled, while no route is probed, or when the plan is
  // not the target of the currently probed route.
  if (parent.is_cancelled()) return;
  auto& sessions = handles.state->sessions();
  const auto probed = sessions.quality_probed_route().load();
  if (!*probed) return;
  auto current = state::active_route_probe_target(**probed);
  if (!current || !(*current == plan)) return;
  const std::uint64_t revision = sessions.alternative_route_probe_revision();
  // A new revision clears the flows, stopping their tasks, and the entries, so a toggle off and on
  // gives every route a fresh record.
  if (revision != paths.applied_revision) {
    paths.individual_flows.clear();
    paths.running_probes.clear();
    paths.applied_revision = revision;
    paths.paths_reset = true;
  }
  std::vector<std::pair<pb::TransportDecisionPath, OverlayProbeTarget>> alternatives;
  // Alternatives are selected only for an odd revision (the tests toggle on to 1, off to 2, on to
  // 3), a plan in state 2 with hops, and a set lookup. In every other case the empty list merges
  // to no entries and the sync stops every flow.
  if ((revision & 1) != 0 && plan.state == 2 && !plan.hops.empty() && candidates) {
    const auto active = sessions.active_route().load();
    alternatives = select_alternatives(plan, *active, candidates(plan.hops.front().destination),
                                       handles.state->routes().routing_test_overrides());
  }
  paths.running_probes =
      merge_individual_path_entries(std::move(alternatives), std::move(paths.running_probes), handles.clock);
  sync_individual_path_probes(paths, parent, restart, handles, executor);
}

bool individual_paths_changed(std::span<const RoutePathEntry> plan_entries, const IndividualPathState& paths) {
  if (paths.paths_reset) return true;
  std::size_t position = 0;
  bool changed = false;
  // Visits plan entries, then alternatives, in the order build_individual_paths lists them, so
  // position i compares against the i-th published availability. Each record is read under its
  // lock.
  auto visit = [&](const RoutePathEntry& entry) {
    std::lock_guard hold(entry.record->lock);
    const auto& g = entry.record->guarded;
    // kEvaluationOutcomes updates of one path mark a change; the tests find 63 too few and 64
    // enough.
    if (g.update_count >= kEvaluationOutcomes) changed = true;
    if (position >= paths.published_availability.size() || paths.published_availability[position] != g.active) {
      changed = true;
    }
    ++position;
  };
  for (const auto& e : plan_entries) visit(e);
  for (const auto& e : paths.running_probes) visit(e);
  // A different number of paths also counts as a change, for example two entries against an empty
  // published list before the first build.
  return changed || position != paths.published_availability.size();
}

std::vector<pb::IndividualPathQuality> build_individual_paths(std::span<const RoutePathEntry> plan_entries,
                                                              IndividualPathState& paths,
                                                              const ActiveRouteProbePlan& plan,
                                                              const rt::Clock& clock) {
  std::vector<pb::IndividualPathQuality> list;
  list.reserve(plan_entries.size() + paths.running_probes.size());
  const Instant now = clock.now();
  auto visit = [&](const RoutePathEntry& entry) {
    pb::IndividualPathQuality item;
    std::lock_guard hold(entry.record->lock);
    auto& g = entry.record->guarded;
    const bool updated = g.last_update.has_value();
    // A metric is given only once the record has been updated at all.
    if (updated) {
      *item.mutable_metric() =
          g.state.summarize_probe_path(plan.destination_kind, plan.target_process, g.last_update_ms, now);
    }
    // Resetting the count here restarts the update threshold used by individual_paths_changed.
    g.update_count = 0;
    *item.mutable_path() = entry.path;
    item.set_selected(entry.selected);
    item.set_available(g.active);
    // A path is stale when inactive or last updated more than kPathStaleAfter ago. The comparison
    // is strict, so exactly 3 s is still fresh, and an active path that was never updated is not
    // stale.
    item.set_stale(!g.active || (updated && now - *g.last_update > kPathStaleAfter));
    list.push_back(std::move(item));
  };
  for (const auto& e : plan_entries) visit(e);
  for (const auto& e : paths.running_probes) visit(e);
  // The published availability and the cleared reset are what individual_paths_changed compares
  // against next.
  paths.published_availability.clear();
  for (const auto& item : list) paths.published_availability.push_back(item.available());
  paths.paths_reset = false;
  return list;
}

asio::awaitable<void> run_alternative_path_probe(AlternativePathProbeTask task) {
  // When the flow could not be opened, the task only warns and ends.
  if (!task.flow) {
    std::optional<std::uint64_t> held;
    if (task.warnings) {
      std::lock_guard hold(task.warnings->lock);
      auto [it, fresh] = task.warnings->per_route.try_emplace(task.route_id);
      // The limiter's interval is set only when the route is first seen, and from then on it lets
      // one warning through per kUnavailableWarnInterval.
      if (fresh) it->second.interval = util::Duration::from_secs(kUnavailableWarnInterval.count());
      // A held count comes back when the warning may go out. Without shared warnings every failure
      // warns with a burst of 1.
      held = measurement::allow_event_at(it->second, task.clock->now());
    } else {
      held = 0;
    }
    if (held) {
      // The lines this one stands for: itself and the ones held back.
      const std::uint64_t burst = util::saturating_add(*held, 1);
      TOLV_WARN(kTarget, "alternative path probe unavailable",
                {{"route_id", task.route_id},
                 {"error", probe_runtime::display_text(task.flow.error())},
                 {"burst", burst}});
    }
    co_return;
  }
  // Activating the record makes the path count as available. Every copy outcome of the flow then
  // reaches the record through the recorder.
  auto recorder = activate_route_records({task.record});
  (*task.flow)->set_copy_observer([recorder](const probe_runtime::CopyOutcome& o) { (*recorder)(o); });
  (*task.flow)->wake_deadlines_through(task.alarms);
  auto [events, received] = rt::mpsc::channel<ActiveProbeEvent>(kProbeEventCapacity);
  const auto cadence = cadence_for_rate(task.rate);
  // A rate without a cadence breaks the loop's timing invariant and throws.
  if (!cadence) throw ProbeLoopInvariant("active probe timing is valid");
  ActiveProbeProfile profile{ActiveProbeProfile::Kind::FixedCadence, cadence, 0, task.tick_grid, task.alarms};
  // The loop's events carry nothing this task keeps: the recorder fills the record.
  // The loop runs beside the drain on this task's strand: no hand-off between threads.
  rt::CancellationToken loop_token = task.token.child();
  // The loop gets a child token, so it can be cancelled without touching the task's own token.
  auto loop = run_route_probe_loop(profile, loop_transport(std::move(*task.flow)), std::move(events),
                                   loop_token.clone(), std::nullopt, task.clock);
  auto drain = discard_in_batches(std::move(received), task.clock, task.tick_grid, cadence->to_chrono());
  using namespace boost::asio::experimental::awaitable_operators;
  // Both coroutines run together, and the await ends once both have finished.
  auto both = std::move(loop) && std::move(drain);
  co_await std::move(both);
  // The loop's token is cancelled after both coroutines are done.
  loop_token.cancel();
}

}  // namespace tolv::probe_runners::active_route_quality::individual_paths
