#pragma once

// Which transport a destination would get, stated the way a real forwarding
// decision explains itself, but installed nowhere: the measurement runners log
// it and keep it with their results. Never fails: missing inputs become the
// unavailable cases.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loss_mitigation/loss_mitigation.hpp"
#include "probe_runners/decision_measurement.hpp"
#include "probe_runners/destination_probe/leg_result.hpp"
#include "routing/forwarding_policy/decision_codes.hpp"
#include "routing/forwarding_policy/forwarding_policy.hpp"
#include "state/routes/routes.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::state {
class ClientCoreState;
}  // namespace tolv::state

namespace tolv::probe_runners {

// One route as route analytics describe it.
struct RouteAnalyticsDescription {
  std::string route_id;  // decimal
  std::string entry_node;
  std::string second_node;  // the second hop's node; empty without one
  std::string display;
  std::vector<std::string> hops;
  std::uint32_t hop_count = 0;  // as declared; 0: none declared
  std::string egress;
  // The hops run from the entry node to the bundle's egress, each once (and as
  // many as declared); without hops, entry and egress agree with the hop count.
  bool consistent = false;
  friend bool operator==(const RouteAnalyticsDescription&, const RouteAnalyticsDescription&) = default;
};

// Describes a route of a bundle with the given egress; the route activation owns
// the rule, the prediction is handed it.
using RouteDescriber = RouteAnalyticsDescription (*)(const state::OverlayIngressRoute& route, std::string_view egress);

struct PredictionRoute {
  std::uint64_t route_id = 0;
  std::string label;
  std::optional<state::OverlayIngressRoute> route{};  // none: the answer gave no route
};

// A destination's overlay candidate as far as a prediction reads it.
struct TransportCandidate {
  std::string destination;  // the destination as text
  std::string destination_pop_id;
  std::string egress_node_id;
  // The direct-measurement strategy of the answer, as the forwarding policy
  // numbers its measurement sources.
  std::int32_t direct_strategy = forwarding_policy::kSourceNone;
  std::optional<double> estimated_rtt_ms;  // the route provider's, for the first route
  std::vector<PredictionRoute> routes;     // bundle order
  loss_mitigation::MitigationRouteOrder route_order;
  std::optional<forwarding_policy::ForwardingCqsEvidence> cqs_evidence;
};

struct PredictedRouteSelection {
  std::vector<std::uint64_t> route_ids;  // bundle order
  std::optional<loss_mitigation::MitigationOrdering> ordering;
  std::vector<RouteAnalyticsDescription> routes;  // the candidate's routes that have one, in bundle order
};

struct PredictedRoute {
  tolv::api::v1::OverlayEstimateComparison estimate;
  std::optional<forwarding_policy::ForwardingCqsEvidence> cqs_evidence;
  std::string label;  // empty when the route is not in the candidate's list
};

struct TransportPrediction {
  std::string selection_decision_id;  // UUID v4
  std::uint64_t decided_at_ms = 0;
  std::uint32_t selected_transport = 1;  // 1 direct, 2 overlay
  state::ForwardingDecisionReason decision_reason = state::ForwardingDecisionReason::None;
  std::uint8_t selection_reason = 0;
  std::uint8_t decision_source = 0;
  forwarding_policy::ForwardingCqsEvidence cqs_evidence;
  std::string destination;
  std::string destination_pop_id;
  std::string egress_node_id;
  std::optional<PredictedRouteSelection> route_selection;  // only with a candidate
  std::optional<PredictedRoute> predicted_route;
};

// Source of a pre-measurement reason: 0 and 7 give 1, 8 gives 2, 9 gives 3. Other
// reasons are no pre-measurement plan: none.
std::optional<std::uint8_t> pre_measurement_decision_source(std::uint8_t decision_reason);
// Source of any reason: the pre-measurement sources, 10 gives 4, the comparison
// reasons 1 to 6 (and anything else) 0.
std::uint8_t decision_source_of(std::uint8_t decision_reason);

// The route provider's estimate against the measured overlay: none unless the
// estimate is positive and finite, the overlay complete, and a measured p50
// (plus the terminal RTT it was extended by) or moving average exists.
std::optional<tolv::api::v1::OverlayEstimateComparison> estimate_route_from_measurement(
    std::optional<double> estimated_rtt_ms, std::uint64_t primary_route_id, const ProbeLegResult& overlay);

// What only the route request knows: when it was made, its id, and the age of the
// first-mile measurement of each entry node (by entry key).
struct RouteRequestContext {
  std::optional<std::uint64_t> requested_at_ms;
  std::string request_id;
  std::map<std::string, std::uint64_t> first_mile_age_ms;
};

// Adds the request's id and time and the first-mile age of `entry_key`; nothing
// without a context.
void fill_route_request_context(tolv::api::v1::OverlayEstimateComparison& comparison,
                                const std::optional<RouteRequestContext>& context, std::string_view entry_key);

// The whole evaluation. With a candidate, automatic mode and a direct side
// measured through a representative node, the comparison of both legs
// decides; otherwise the policy does. Absent legs compare as empty.
TransportPrediction predict_transport_selection(std::string_view game_or_process, const state::ClientCoreState& state,
                                                state::ForwardingSelectionMode mode,
                                                const TransportCandidate* candidate,
                                                const DecisionMeasurement* direct_leg,
                                                const DecisionMeasurement* overlay_leg,
                                                const ProbeLegResult* route_measurement, RouteDescriber describe);

// Builds and logs the prediction record; decided_at_ms is the caller's wall
// clock in Unix ms. A null `describe` describes no route.
TransportPrediction evaluate_transport_prediction(state::ForwardingDecisionReason decision_reason,
                                                  std::uint8_t selection_reason,
                                                  forwarding_policy::ForwardingCqsEvidence evidence,
                                                  const TransportCandidate* candidate,
                                                  const state::LossMitigationView& loss_mitigation,
                                                  std::uint64_t decided_at_ms, RouteDescriber describe);

// None without a candidate, without a route, or when the measurement gives no
// estimate for the first route.
std::optional<PredictedRoute> summarize_predicted_route(const TransportCandidate* candidate,
                                                        const ProbeLegResult& route_measurement);

}  // namespace tolv::probe_runners
