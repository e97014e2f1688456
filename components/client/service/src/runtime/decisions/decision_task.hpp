#pragma once
// The forwarding decision of one new game destination: the task that races the
// decision against its budget, the decision itself, and the search for an overlay
// route candidate (stored answer, first-mile refusal, then a route request).

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "destination_route_store/route_store_events.hpp"
#include "runtime/decisions/decision_acceptance.hpp"
#include "runtime/decisions/forwarding_decision.hpp"
#include "runtime/decisions/overlay_candidate.hpp"
#include "runtime/startup/runtime_seams.hpp"

namespace tolv::state {
class ClientCoreState;
}  // namespace tolv::state

namespace tolv::runtime {

inline constexpr std::string_view kDestinationRouteStoreTarget = destination_route_store::kTarget;

// What every decision task of a run shares.
struct DecisionServices {
  std::shared_ptr<state::ClientCoreState> state;
  std::shared_ptr<RouteCandidateBackend> routes;
  // Empty: measured comparisons are not available and the candidate policy decides.
  DestinationProbe probe;
  ForwardingDecisionSettings settings;
};

// The task body: delivers at most one decision on the request's channel; nothing
// after its token is cancelled.
boost::asio::awaitable<void> run_forwarding_decision(ForwardingDecisionRequest request, DecisionServices services);

// The outcome a decision forms, before acceptance; none when there is nothing to decide.
boost::asio::awaitable<std::optional<ForwardingDecisionOutcome>> decide_forwarding_outcome(
    DecisionKey key, DecisionServices services);

// The same, accepted.
boost::asio::awaitable<std::optional<ForwardingDecision>> decide_forwarding(DecisionKey key, DecisionServices services);

// The direct outcome of an elapsed budget.
ForwardingDecisionOutcome budget_elapsed_outcome(state::ClientCoreState& state, const util::SocketAddress& destination);

boost::asio::awaitable<OverlayCandidateOutcome> resolve_route_candidate(util::SocketAddress destination,
                                                                        std::shared_ptr<RouteCandidateBackend> routes,
                                                                        state::ClientCoreState& state,
                                                                        std::uint64_t request_timeout_ms);

}  // namespace tolv::runtime
