/*
 * Connects a run's route provider and the process-wide destination route store to the runtime's
 * route-candidate and Valve relay backends. For a forwarding decision, the adapter can resolve a
 * stored bundle, send a request by destination address, pick the bundle group for an IPv4
 * destination, and store that group only if the run and policy generation are still current. Store
 * resolutions become OverlayCandidate values tagged with their source. The Valve relay path builds
 * a bulk request from first-mile POP data and turns provider errors and refusing answers into
 * ValveSdrRouteFailure. It records routes with a table keyed by entry node. The factories build
 * one adapter per run.
 */
#include "runtime/decisions/route_backends.hpp"

#include <array>
#include <chrono>


#include "runtime/controller/supervisor.hpp"
#include "runtime/startup/valve_sdr_record.hpp"
#include "state/client_core_state.hpp"
#include "state/probing/first_mile.hpp"

namespace tolv::runtime {

namespace asio = boost::asio;
namespace drs = destination_route_store;

namespace {

// Copies each POP's first-mile figures field by field into the routing form, under the same key.
std::map<std::string, routing::FirstMileMetrics> request_metrics(
    const std::map<std::string, state::FirstMileTargetMetrics>& metrics) {
  std::map<std::string, routing::FirstMileMetrics> out;
  for (const auto& [pop, m] : metrics) {
    out.emplace(pop, routing::FirstMileMetrics{m.rtt_ewma_ms, m.jitter_ewma_ms, m.loss_pct, m.samples, m.status});
  }
  return out;
}

// Turns a store resolution into the decision's form: a resolved candidate, a filtered one known
// only by its destination identity, or no bundle. The given source replaces the one
// overlay_candidate derived, so stored lookups report LocalInventory and freshly stored answers
// report RouteProvider.
StoredSelection stored_selection(drs::StoredBundleResolution resolution, std::optional<RouteResponseContext> context,
                                 CandidateSource source) {
  if (auto* resolved = std::get_if<std::shared_ptr<const drs::ResolvedCandidate>>(&resolution)) {
    OverlayCandidate candidate = overlay_candidate(**resolved, std::move(context));
    candidate.source = source;
    return StoredCandidateResolved{std::move(candidate)};
  }
  if (auto* filtered = std::get_if<drs::FilteredCandidate>(&resolution)) {
    return StoredCandidateFiltered{DestinationIdentity{filtered->destination_pop_id, filtered->destination_kind}};
  }
  return StoredCandidateNoBundle{};
}

ValveSdrRouteFailure failure_of(ValveSdrFailureKind kind, routing::ValveSdrRouteError::Kind error_kind,
                                std::string text = {}) {
  // The failure carries the routing error's display text, built from its kind and any provider
  // text.
  return ValveSdrRouteFailure{kind, routing::ValveSdrRouteError(error_kind, std::move(text)).display()};
}

using AddrAnswer = std::expected<std::shared_ptr<const routing::RouteAnswer>, routing::RouteRequestError>;

// Out of line: inlined into the coroutine, GCC 12 takes the error's variant for
// uninitialized (-Wmaybe-uninitialized).
[[gnu::noinline]] AddrAnswer failed_request(routing::RouteProviderError error) {
  return AddrAnswer(std::unexpect, routing::to_route_request_error(std::move(error)));
}

}  // namespace

// Packs the store's candidate into a shared info block for the candidate. resolved.route is
// dereferenced for the candidate address, so it must be non-null.
OverlayCandidate overlay_candidate(const drs::ResolvedCandidate& resolved, std::optional<RouteResponseContext> context) {
  auto info = std::make_shared<OverlayCandidateInfo>();
  info->destination_kind = resolved.destination_kind;
  info->destination_pop_id = resolved.destination_pop_id;
  info->candidate_address = resolved.route->destination;
  info->route = resolved.route;
  info->bundle_count = resolved.bundle_count;
  info->route_count = resolved.route_count;
  info->direct_measurement_context = resolved.context;
  OverlayCandidate candidate;
  // The cast keeps the number that direct_strategy returns, so those numbers must match this
  // enum's 0 to 2. Without a measurement context the strategy is Unavailable.
  candidate.strategy = resolved.context ? static_cast<DirectMeasurementStrategy>(routing::direct_strategy(*resolved.context))
                                        : DirectMeasurementStrategy::Unavailable;
  candidate.route_response_context = std::move(context);
  candidate.info = std::move(info);
  candidate.source = resolved.source == drs::BundleCandidateSource::LocalInventory ? CandidateSource::LocalInventory
                                                                                   : CandidateSource::RouteProvider;
  return candidate;
}

DestinationRouteRequestRecord snapshot_destination_route_request(const state::ClientCoreState& state,
                                                                 const util::SocketAddress& destination) {
  const state::ForwardingPolicySnapshot policy = state.routes().forwarding_policy_snapshot();
  auto inputs = state::first_mile_route_request_metrics(state);
  DestinationRouteRequestRecord record;
  record.request = routing::new_route_request(state.client_instance_id(), inputs.snapshot_target_keys,
                                              inputs.target_keys, request_metrics(inputs.metrics));
  routing::RouteRequest& request = record.request;
  request.exact_route_hops = policy.overrides.exact_route_hops;
  const auto bits = destination.v4_bits();
  // An IPv6 destination is rendered in full. The port after its last colon is then cut, leaving
  // the bracketed address, e.g. "[2001:db8::1]:27015" becomes "[2001:db8::1]".
  std::string ip = bits ? routing::ipv4_text(*bits) : destination.to_string();
  if (const auto colon = ip.rfind(':'); !bits && colon != std::string::npos) ip.resize(colon);  // "[v6]:port"
  request.payload = routing::ByDestinationAddr{std::move(ip), destination.port()};
  record.target_key_set = std::move(inputs.target_key_set);
  record.first_mile_generation = inputs.generation;
  record.policy_generation = policy.generation;
  // Ages are taken against steady_clock, not the state's clock. A reply stamped at or after this
  // moment gets age 0 rather than a negative value.
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [node, replied_at] : inputs.last_reply_by_node) {
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - replied_at).count();
    record.first_mile_age_ms.emplace(node, age > 0 ? static_cast<std::uint64_t>(age) : 0);
  }
  return record;
}

// Passes the bulk request's entry POP ids and candidate POP ids in the places where the
// destination request passes the snapshot and live target keys.
routing::RouteRequest valve_sdr_route_request(const ValveSdrBulkRequest& bulk) {
  routing::RouteRequest request = routing::new_route_request(bulk.client_instance_id, bulk.entry_pop_ids,
                                                             bulk.candidate_pop_ids, request_metrics(bulk.first_mile_metrics));
  request.exact_route_hops = bulk.exact_route_hops;
  return request;
}

ValveSdrRouteFailure valve_sdr_failure(const routing::RouteProviderError& error) {
  using K = routing::RouteProviderError::Kind;
  using E = routing::ValveSdrRouteError::Kind;
  // Retryable fallbacks with any other reason, and timeouts, fall through to a Transport failure
  // that carries the error's full display text.
  switch (error.kind()) {
    case K::InvalidResponse:
      return failure_of(ValveSdrFailureKind::Decode, E::Decode, error.text());
    case K::ProtocolUnsupported:
      return failure_of(ValveSdrFailureKind::ProtocolUnsupported, E::ProtoVersionUnsupported);
    case K::RetryableFallback:
      if (error.reason() == routing::kFallbackClientCandidateSetEmpty) {
        return failure_of(ValveSdrFailureKind::EmptyCandidateSet, E::CandidateIngressSetEmpty);
      }
      if (error.reason() == routing::kFallbackRateLimited) {
        return failure_of(ValveSdrFailureKind::RateLimited, E::RateLimited);
      }
      break;
    case K::NoRoutes:
      return failure_of(ValveSdrFailureKind::EmptyBundle, E::EmptyBundle);
    case K::Transport:
      return failure_of(ValveSdrFailureKind::Transport, E::Transport, error.text());
    case K::Timeout:
      break;
  }
  return failure_of(ValveSdrFailureKind::Transport, E::Transport, error.display());
}

// An answer the provider delivered can still refuse. The fallback reason is checked first, so a
// rate-limited answer with no groups reports RateLimited, not EmptyBundle. Any other reason with
// at least one group is accepted.
std::optional<ValveSdrRouteFailure> valve_sdr_answer_failure(const routing::RouteAnswer& answer) {
  using E = routing::ValveSdrRouteError::Kind;
  switch (answer.fallback_reason) {
    case routing::kFallbackClientCandidateSetEmpty:
      return failure_of(ValveSdrFailureKind::EmptyCandidateSet, E::CandidateIngressSetEmpty);
    case routing::kFallbackRateLimited:
      return failure_of(ValveSdrFailureKind::RateLimited, E::RateLimited);
    case routing::kFallbackProtoVersionUnsupported:
      return failure_of(ValveSdrFailureKind::ProtocolUnsupported, E::ProtoVersionUnsupported);
    default:
      break;
  }
  if (answer.destination_groups.empty()) return failure_of(ValveSdrFailureKind::EmptyBundle, E::EmptyBundle);
  return std::nullopt;
}

// POPs with no score or no measured node id are skipped. insert_or_assign means that when two POPs
// share a node id, the one iterated later wins. Each value is ordered rtt, jitter, loss, score.
routing::ValveSdrFirstMileTable valve_sdr_first_mile_table(const state::ClientCoreState& state,
                                                           const FirstMilePopScores& scores) {
  routing::ValveSdrFirstMileTable table;
  const auto snapshot = state.probing().first_mile_measurements().load();
  for (const auto& [pop, result] : snapshot->results) {
    const auto score = scores.find(pop);
    if (score == scores.end() || result.node_id.empty()) continue;
    const FirstMilePopScore& s = score->second;
    table.insert_or_assign(result.node_id, std::array<double, 4>{s.rtt_ms, s.jitter_ms, s.loss_pct, s.score});
  }
  return table;
}

// ---- route candidates -------------------------------------------------------------

RouteCandidateAdapter::RouteCandidateAdapter(std::shared_ptr<state::ClientCoreState> state,
                                             std::shared_ptr<routing::RouteProvider> provider,
                                             std::shared_ptr<drs::DestinationRouteStore> store,
                                             std::uint64_t runtime_identity)
    : state_(std::move(state)),
      provider_(std::move(provider)),
      store_(std::move(store)),
      runtime_identity_(runtime_identity) {}

std::optional<StoredAnswerSelection> RouteCandidateAdapter::select_stored_bundle_for_request(
    const util::SocketAddress& destination) {
  // No resolution from the store means nothing is stored for this destination, and the caller gets
  // nullopt.
  auto resolution = store_->select_stored_bundle_for_request(*state_, destination);
  if (!resolution) return std::nullopt;
  // Bundle and route counts are looked up in the store by the destination's IPv4 bits.
  const drs::BundleCounts counts = store_->stored_bundle_counts(*destination.v4_bits());
  return StoredAnswerSelection{stored_selection(std::move(*resolution), std::nullopt, CandidateSource::LocalInventory),
                               counts.bundle_count, counts.route_count};
}

asio::awaitable<std::expected<std::shared_ptr<const routing::RouteAnswer>, routing::RouteRequestError>>
RouteCandidateAdapter::route_by_destination_addr(const routing::RouteRequest& route_request,
                                                 const std::string& client_request_id) {
  // The provider pointer, request and id are copied into the coroutine frame before the first
  // suspension. This way the caller's references may end while the request is in flight.
  const std::shared_ptr<routing::RouteProvider> provider = provider_;
  const routing::RouteRequest request = route_request;
  const std::string request_id = client_request_id;
  auto sending = provider->route_by_destination_addr(request, request_id);
  routing::RouteResult result = co_await std::move(sending);
  if (!result) co_return failed_request(std::move(result.error()));
  co_return std::make_shared<const routing::RouteAnswer>(std::move(*result));
}

std::expected<PickedRouteGroup, routing::RouteRequestError> RouteCandidateAdapter::pick_route_for_ip(
    const routing::RouteAnswer& answer, const util::SocketAddress& destination) {
  const auto bits = destination.v4_bits();
  // A destination that is not IPv4 gets NoRoutes without asking the provider.
  if (!bits) return std::unexpected(routing::route_request_error::NoRoutes{0});
  auto picked = provider_->pick_route_for_ip(answer, *bits);
  if (!picked) {
    return std::expected<PickedRouteGroup, routing::RouteRequestError>(
        std::unexpect, routing::to_route_request_error(std::move(picked.error())));
  }
  PickedRouteGroup group;
  // Counts are taken before the set is moved into the shared group. For example, bundles with 3
  // and 1 routes give bundle_count 2 and route_count 4.
  group.bundle_count = picked->set.bundles.size();
  for (const auto& bundle : picked->set.bundles) group.route_count += bundle.routes.size();
  group.group = std::make_shared<const routing::DestinationBundleSet>(std::move(picked->set));
  return group;
}

std::optional<DestinationIdentity> RouteCandidateAdapter::single_destination_identity(
    const routing::RouteAnswer& answer) {
  // nullopt unless the answer names a single destination POP.
  const auto single = routing::single_destination_pop(answer);
  if (!single) return std::nullopt;
  return DestinationIdentity{single->pop_id, static_cast<std::uint32_t>(single->destination_kind)};
}

StoredSelection RouteCandidateAdapter::store_route_answer(std::uint64_t policy_generation, const PickedRouteGroup& group,
                                                          const RouteResponseContext& context,
                                                          const util::SocketAddress& destination) {
  if (!group.group) return StoredCandidateNoBundle{};
  // The group is cast back to the set type that pick_route_for_ip stored in it.
  const auto& set = *std::static_pointer_cast<const routing::DestinationBundleSet>(group.group);
  auto applied =
      drs::apply_route_answer_if_current(*state_, runtime_identity_, policy_generation, *store_, set, destination);
  // An empty result means the run identity or policy generation no longer matches, so nothing was
  // applied and the answer is reported stale.
  if (!applied) return StoredCandidateStale{};
  return stored_selection(std::move(*applied), context, CandidateSource::RouteProvider);
}

// ---- Valve relay routes ----------------------------------------------------------

ValveSdrRouteAdapter::ValveSdrRouteAdapter(std::shared_ptr<state::ClientCoreState> state,
                                           std::shared_ptr<routing::RouteProvider> provider,
                                           std::shared_ptr<drs::DestinationRouteStore> store,
                                           std::uint64_t runtime_identity)
    : state_(std::move(state)),
      provider_(std::move(provider)),
      store_(std::move(store)),
      runtime_identity_(runtime_identity) {}

asio::awaitable<std::expected<std::shared_ptr<const routing::RouteAnswer>, ValveSdrRouteFailure>>
ValveSdrRouteAdapter::route_by_valve_sdr(const ValveSdrBulkRequest& bulk) {
  // Copied into the frame for the same reason as in route_by_destination_addr. A successful reply
  // can still fail below if the answer itself refuses.
  const std::shared_ptr<routing::RouteProvider> provider = provider_;
  const routing::RouteRequest request = valve_sdr_route_request(bulk);
  const std::string request_id = bulk.request_id;
  auto sending = provider->route_by_valve_sdr(request, request_id);
  routing::RouteResult result = co_await std::move(sending);
  if (!result) co_return std::unexpected(valve_sdr_failure(result.error()));
  if (auto refused = valve_sdr_answer_failure(*result)) co_return std::unexpected(std::move(*refused));
  co_return std::make_shared<const routing::RouteAnswer>(std::move(*result));
}

std::optional<std::expected<void, std::string>> ValveSdrRouteAdapter::record_valve_sdr_routes(
    std::uint64_t policy_generation, const routing::RouteAnswer& answer, const FirstMilePopScores& scores,
    std::uint64_t elapsed_ms, std::uint64_t candidate_count) {
  // Both returns give an engaged optional. Only an actual recording can carry an error string.
  const auto table = valve_sdr_first_mile_table(*state_, scores);
  auto recorded = record_valve_sdr_routes_if_current(*state_, runtime_identity_, policy_generation, *store_, answer,
                                                     table, elapsed_ms, candidate_count);
  if (!recorded) return std::expected<void, std::string>{};
  return std::move(*recorded);
}

// ---- factories ------------------------------------------------------------------

std::function<std::shared_ptr<RouteCandidateBackend>(RunResources&)> route_candidate_backends(
    std::shared_ptr<drs::DestinationRouteStore> store) {
  // The store is moved into the factory and shared by every adapter it makes. A run missing its
  // provider or state gets no backend.
  return [store = std::move(store)](RunResources& run) -> std::shared_ptr<RouteCandidateBackend> {
    if (!run.route_provider || !run.state) return nullptr;
    // Asked while the run's loop is live, so the current identity is this run's.
    return std::make_shared<RouteCandidateAdapter>(run.state, run.route_provider, store,
                                                   run.state->control().current_runtime_identity());
  };
}

std::function<std::shared_ptr<ValveSdrRouteBackend>(RunResources&)> valve_sdr_route_backends(
    std::shared_ptr<drs::DestinationRouteStore> store) {
  return [store = std::move(store)](RunResources& run) -> std::shared_ptr<ValveSdrRouteBackend> {
    if (!run.route_provider || !run.state) return nullptr;
    // Like the candidate adapter, it is tied to the identity current when the factory is called.
    return std::make_shared<ValveSdrRouteAdapter>(run.state, run.route_provider, store,
                                                  run.state->control().current_runtime_identity());
  };
}

}  // namespace tolv::runtime
