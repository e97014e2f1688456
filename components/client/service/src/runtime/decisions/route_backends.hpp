#pragma once
// What a run's forwarding decisions and its start-up Valve relay request call for
// routes: the run's route provider and the destination route store, which is one
// per process and outlives the runs.
//
//   RoutingSlotParts parts;
//   parts.route_candidates = route_candidate_backends(store);
//   parts.valve_sdr_routes = valve_sdr_route_backends(store);

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "destination_route_store/destination_route_store.hpp"
#include "routing/route_provider.hpp"
#include "routing/valve_sdr_routes.hpp"
#include "runtime/startup/runtime_seams.hpp"

namespace tolv::runtime {

struct RunResources;

class RouteCandidateAdapter final : public RouteCandidateBackend {
 public:
  // `runtime_identity`: the run whose answers the state accepts.
  RouteCandidateAdapter(std::shared_ptr<state::ClientCoreState> state, std::shared_ptr<routing::RouteProvider> provider,
                        std::shared_ptr<destination_route_store::DestinationRouteStore> store,
                        std::uint64_t runtime_identity);

  std::optional<StoredAnswerSelection> select_stored_bundle_for_request(const util::SocketAddress& destination) override;
  boost::asio::awaitable<std::expected<std::shared_ptr<const routing::RouteAnswer>, routing::RouteRequestError>>
  route_by_destination_addr(const routing::RouteRequest& request, const std::string& client_request_id) override;
  std::expected<PickedRouteGroup, routing::RouteRequestError> pick_route_for_ip(
      const routing::RouteAnswer& answer, const util::SocketAddress& destination) override;
  std::optional<DestinationIdentity> single_destination_identity(const routing::RouteAnswer& answer) override;
  StoredSelection store_route_answer(std::uint64_t policy_generation, const PickedRouteGroup& group,
                                     const RouteResponseContext& context,
                                     const util::SocketAddress& destination) override;

 private:
  std::shared_ptr<state::ClientCoreState> state_;
  std::shared_ptr<routing::RouteProvider> provider_;
  std::shared_ptr<destination_route_store::DestinationRouteStore> store_;
  std::uint64_t runtime_identity_;
};

class ValveSdrRouteAdapter final : public ValveSdrRouteBackend {
 public:
  ValveSdrRouteAdapter(std::shared_ptr<state::ClientCoreState> state, std::shared_ptr<routing::RouteProvider> provider,
                       std::shared_ptr<destination_route_store::DestinationRouteStore> store,
                       std::uint64_t runtime_identity);

  boost::asio::awaitable<std::expected<std::shared_ptr<const routing::RouteAnswer>, ValveSdrRouteFailure>>
  route_by_valve_sdr(const ValveSdrBulkRequest& request) override;
  // A replaced run records nothing and answers success: its start-up is being dropped.
  std::optional<std::expected<void, std::string>> record_valve_sdr_routes(std::uint64_t policy_generation,
                                                                          const routing::RouteAnswer& answer,
                                                                          const FirstMilePopScores& scores,
                                                                          std::uint64_t elapsed_ms,
                                                                          std::uint64_t candidate_count) override;

 private:
  std::shared_ptr<state::ClientCoreState> state_;
  std::shared_ptr<routing::RouteProvider> provider_;
  std::shared_ptr<destination_route_store::DestinationRouteStore> store_;
  std::uint64_t runtime_identity_;
};

// A candidate of the store in the decision's form.
OverlayCandidate overlay_candidate(const destination_route_store::ResolvedCandidate& resolved,
                                   std::optional<RouteResponseContext> context);

// The request by destination address (the client id, the first-mile inputs, the
// destination and the exact hop count), its hop count and policy generation read
// together under the forwarding-policy lock, so that a request never pairs one
// policy's overrides with another's generation.
DestinationRouteRequestRecord snapshot_destination_route_request(const state::ClientCoreState& state,
                                                                 const util::SocketAddress& destination);
routing::RouteRequest valve_sdr_route_request(const ValveSdrBulkRequest& request);

// The bulk request's failure for a provider error, and for an answer that refuses.
ValveSdrRouteFailure valve_sdr_failure(const routing::RouteProviderError& error);
std::optional<ValveSdrRouteFailure> valve_sdr_answer_failure(const routing::RouteAnswer& answer);

// The POP scores keyed by the entry node measured for each POP.
routing::ValveSdrFirstMileTable valve_sdr_first_mile_table(const state::ClientCoreState& state,
                                                           const FirstMilePopScores& scores);

// Factories for RoutingSlotParts: null while the run has no route provider.
std::function<std::shared_ptr<RouteCandidateBackend>(RunResources&)> route_candidate_backends(
    std::shared_ptr<destination_route_store::DestinationRouteStore> store);
std::function<std::shared_ptr<ValveSdrRouteBackend>(RunResources&)> valve_sdr_route_backends(
    std::shared_ptr<destination_route_store::DestinationRouteStore> store);

}  // namespace tolv::runtime
