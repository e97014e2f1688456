#pragma once

// Individual paths of the active route: the routes of the probe plan and up
// to two alternative routes of the same bundle candidate, each alternative
// probed by a task of its own at 64 probes per second. Keeps the set of
// alternative probes in line with the plan, the candidates and the
// alternative-route probe switch, and builds the list of paths published
// with the route's quality.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/measurement/event_rate_limiter.hpp"
#include "destination_route_store/destination_route_store.hpp"
#include "networking/probe-runtime/flow_error.hpp"
#include "probe_runners/active_route_quality/probe_loop/probe_path_state.hpp"
#include "rt/cancellation.hpp"
#include "rt/spawn.hpp"
#include "state/route_lookups.hpp"
#include "state/routes/routes.hpp"
#include "transport/probe/runtime_transport/overlay_transport.hpp"

namespace tolv::rt {
class AlarmHub;
}  // namespace tolv::rt

namespace tolv::probe_runners::active_route_quality::individual_paths {

inline constexpr std::size_t kMaxAlternatives = 2;
inline constexpr std::uint32_t kAlternativeProbeRate = 64;
inline constexpr std::chrono::seconds kPathStaleAfter{3};
inline constexpr std::chrono::seconds kUnavailableWarnInterval{30};

using ActiveRouteProbePlan = state::ActiveRouteProbeTarget;
// Entry socket address, route id and game server of a probed route.
using OverlayProbeTarget = state::ActiveRouteProbeHop;

// What every overlay probe flow of the prober shares with the data plane.
struct OverlayProbeHandles {
  std::shared_ptr<overlay_probe::OverlayProbeRegistry> registry;
  runtime_transport::SharedUdpSocket socket;
  std::shared_ptr<state::ClientCoreState> state;
  std::shared_ptr<const rt::Clock> clock;
  // The generation's tick grid and its alarm hub, shared by its alternative probes.
  std::optional<Instant> tick_grid;
  std::shared_ptr<rt::AlarmHub> alarms;
};

struct RoutePathEntry {
  pb::TransportDecisionPath path;
  OverlayProbeTarget target;
  RouteProbeRecordRef record;
  bool selected = false;
};

// A running alternative probe; dropping it cancels and aborts the task.
struct IndividualFlow {
  OverlayProbeTarget target;
  rt::CancellationToken token;
  rt::JoinHandle<void> task;
  IndividualFlow(OverlayProbeTarget t, rt::CancellationToken k, rt::JoinHandle<void> h)
      : target(t), token(std::move(k)), task(std::move(h)) {}
  IndividualFlow(const IndividualFlow&) = delete;
  IndividualFlow& operator=(const IndividualFlow&) = delete;
  ~IndividualFlow() { stop(); }
  void stop() {
    token.cancel();
    if (task.valid() && !task.is_finished()) task.abort();
  }
};

// The warning of a route whose flow cannot be opened, held to one per 30 s
// per route (the starter retries every second).
struct UnavailableWarnings {
  std::mutex lock;
  std::map<std::uint64_t, measurement::EventRateLimiter> per_route;
};

struct IndividualPathState {
  std::uint64_t applied_revision = 0;
  std::vector<RoutePathEntry> running_probes;
  std::map<std::uint64_t, IndividualFlow> individual_flows;
  std::vector<bool> published_availability;
  bool paths_reset = false;
  std::shared_ptr<UnavailableWarnings> warnings = std::make_shared<UnavailableWarnings>();
};

// The bundle candidates the route provider answered for a game server, as
// the destination route store keeps them.
struct CandidateNode {
  std::string node_id;
  std::string pop_id;
  std::string city;
};
struct CandidateRoute {
  std::uint64_t route_id = 0;
  std::uint32_t hop_count = 0;
  CandidateNode entry;
  util::SocketAddress entry_addr;
  std::vector<pb::TransportDecisionHop> hops;
};
struct BundleCandidate {
  util::SocketAddress egress_addr;
  std::string egress_node_id;
  CandidateNode egress;
  std::vector<CandidateRoute> routes;
};
using CandidateLookup = std::function<std::vector<BundleCandidate>(state::Ipv4Bits game_server)>;

// The candidates of the store's last answer for a game server, bundles in the
// answer's order; none for an address it holds nothing for.
std::vector<BundleCandidate> stored_bundle_candidates(const destination_route_store::DestinationRouteStore& store,
                                                      state::Ipv4Bits game_server);
// The lookup over a store that outlives the prober.
CandidateLookup store_candidate_lookup(std::shared_ptr<const destination_route_store::DestinationRouteStore> store);

pb::TransportDecisionPath describe_alternative_route(const CandidateRoute& route, const CandidateNode& egress);

// The alternatives of the plan: up to two routes of the first candidate
// whose egress matches the plan and the active route, filtered in order.
std::vector<std::pair<pb::TransportDecisionPath, OverlayProbeTarget>> select_alternatives(
    const ActiveRouteProbePlan& plan, const pb::ActiveRoute& active, const std::vector<BundleCandidate>& candidates,
    const state::RoutingTestOverrides& overrides);

// The new entries in the new paths' order: an old entry of the same target
// is taken over with its record (first match first), others get a fresh one.
std::vector<RoutePathEntry> merge_individual_path_entries(
    std::vector<std::pair<pb::TransportDecisionPath, OverlayProbeTarget>> paths, std::vector<RoutePathEntry> old,
    const std::shared_ptr<const rt::Clock>& clock);

// Brings the running flows in line with the wanted ones: finished (when not
// wanted or `restart`), unwanted and retargeted flows go; every wanted route
// without a flow gets a fresh record and a new probe task.
void sync_individual_path_probes(IndividualPathState& paths, const rt::CancellationToken& parent, bool restart,
                                 const OverlayProbeHandles& handles, const boost::asio::any_io_executor& executor);

// Everything above, against the store's current plan and revision.
void reconcile_alternative_path_probes(IndividualPathState& paths, const ActiveRouteProbePlan& plan,
                                       const OverlayProbeHandles& handles, const rt::CancellationToken& parent,
                                       bool restart, const CandidateLookup& candidates,
                                       const boost::asio::any_io_executor& executor);

// Whether the published list is out of date: 64 updates of a path, a reset,
// or another availability.
bool individual_paths_changed(std::span<const RoutePathEntry> plan_entries, const IndividualPathState& paths);
// The list, plan routes first; resets the update counts and the change marks.
std::vector<pb::IndividualPathQuality> build_individual_paths(std::span<const RoutePathEntry> plan_entries,
                                                              IndividualPathState& paths,
                                                              const ActiveRouteProbePlan& plan, const rt::Clock& clock);

struct AlternativePathProbeTask {
  std::expected<std::unique_ptr<runtime_transport::OverlayTransport>, probe_runtime::ProbeFlowError> flow;
  std::uint32_t rate = kAlternativeProbeRate;
  RouteProbeRecordRef record;
  rt::CancellationToken token;
  std::uint64_t route_id = 0;
  std::shared_ptr<UnavailableWarnings> warnings;
  std::shared_ptr<const rt::Clock> clock;
  std::optional<Instant> tick_grid;
  std::shared_ptr<rt::AlarmHub> alarms;
};
boost::asio::awaitable<void> run_alternative_path_probe(AlternativePathProbeTask task);

}  // namespace tolv::probe_runners::active_route_quality::individual_paths
