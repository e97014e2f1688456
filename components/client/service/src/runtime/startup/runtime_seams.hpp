#pragma once
// What the start-up phase and the forwarding decisions call in modules built beside
// the runtime (route requests, the first-mile bootstrap, the destination probe, the
// periodic reports), each as a small interface or function object. The run's services
// fill them from the real objects; tests script them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "routing/route_fallback.hpp"
#include "routing/route_request.hpp"
#include "rt/cancellation.hpp"
#include "runtime/decisions/forwarding_decision.hpp"
#include "runtime/decisions/overlay_candidate.hpp"
#include "state/probing/first_mile.hpp"
#include "state/routes/routes.hpp"

namespace tolv::routing {
struct RouteAnswer;
}  // namespace tolv::routing

namespace tolv::state {
class ClientCoreState;
}  // namespace tolv::state

namespace tolv::runtime {

// ---- sleeping --------------------------------------------------------------

// Sleeps `delay` racing `token`; true when the token was cancelled first.
using RuntimeSleep =
    std::function<boost::asio::awaitable<bool>(std::chrono::milliseconds delay, const rt::CancellationToken& token)>;
// The real one, on a steady timer.
RuntimeSleep steady_sleep();

// ---- destination probe -----------------------------------------------------

// The run's overlay probe registry and socket (destination_probe_compare.hpp).
struct OverlayProbeHandles;

struct DestinationProbeRequest {
  DestinationProbeRequest(util::SocketAddress destination_, OverlayCandidate candidate_,
                          std::shared_ptr<state::ClientCoreState> state_, ForwardingDecisionSettings settings_)
      : destination(destination_), candidate(std::move(candidate_)), state(std::move(state_)), settings(settings_) {}

  util::SocketAddress destination;
  OverlayCandidate candidate;
  std::shared_ptr<state::ClientCoreState> state;
  ForwardingDecisionSettings settings;
  // Added for each decision by the run (destination_probe_for_decision).
  std::uint64_t decision_id = 0;
  std::chrono::steady_clock::time_point budget_deadline{};
  std::shared_ptr<const OverlayProbeHandles> overlay;
};

struct DestinationProbeResult {
  std::shared_ptr<const DestinationProbeSummary> probe_summary;
  std::shared_ptr<const ForwardingCqsEvidence> cqs_evidence;
  std::uint8_t decision_reason = 0;
  // kSelectionOverlay, or the direct reason that made it direct.
  std::uint8_t selection = kSelectionOverlay;
};

// Measures the direct path against the candidate's; dropping the wait cancels it.
using DestinationProbe = std::function<boost::asio::awaitable<DestinationProbeResult>(DestinationProbeRequest)>;

// ---- route requests by destination address --------------------------------

// A destination group of an answer, turned into what the destination route store keeps.
struct PickedRouteGroup {
  std::shared_ptr<const void> group;  // the store's own form, opaque here
  std::uint64_t bundle_count = 0;
  std::uint64_t route_count = 0;
};

// What the destination route store makes of a stored or fresh answer.
struct StoredCandidateResolved {
  OverlayCandidate candidate;
};
struct StoredCandidateFiltered {  // every bundle refused by the routing test overrides
  std::optional<DestinationIdentity> identity;
};
struct StoredCandidateNoBundle {};
struct StoredCandidateStale {};  // the routing policy moved on: nothing stored
using StoredSelection =
    std::variant<StoredCandidateResolved, StoredCandidateFiltered, StoredCandidateNoBundle, StoredCandidateStale>;

struct StoredAnswerSelection {
  StoredSelection selection;
  std::uint64_t bundle_count = 0;
  std::uint64_t route_count = 0;
};

// A route request by destination address with what it was built under: the
// first-mile snapshot's target key set and generation, and the forwarding-policy
// generation read together with the request's exact hop count.
struct DestinationRouteRequestRecord {
  routing::RouteRequest request;
  state::FirstMileTargetKeys target_key_set;
  std::uint64_t first_mile_generation = 0;
  std::uint64_t policy_generation = 0;
  // By entry node id, how old its first-mile figures in the request are.
  std::map<std::string, std::uint64_t> first_mile_age_ms;
};

// The route provider and the destination route store as a decision sees them.
class RouteCandidateBackend {
 public:
  virtual ~RouteCandidateBackend() = default;
  // The store's answer for the destination; none without one.
  virtual std::optional<StoredAnswerSelection> select_stored_bundle_for_request(
      const util::SocketAddress& destination) = 0;
  // Dropping the wait abandons the request.
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<const routing::RouteAnswer>, routing::RouteRequestError>>
  route_by_destination_addr(const routing::RouteRequest& request, const std::string& client_request_id) = 0;
  virtual std::expected<PickedRouteGroup, routing::RouteRequestError> pick_route_for_ip(
      const routing::RouteAnswer& answer, const util::SocketAddress& destination) = 0;
  virtual std::optional<DestinationIdentity> single_destination_identity(const routing::RouteAnswer& answer) = 0;
  // Stores the group only while `policy_generation` is current.
  virtual StoredSelection store_route_answer(std::uint64_t policy_generation, const PickedRouteGroup& group,
                                             const RouteResponseContext& context,
                                             const util::SocketAddress& destination) = 0;
};

// ---- Valve SDR bulk request -------------------------------------------------

enum class ValveSdrFailureKind : std::uint8_t {
  EmptyBundle = 0,
  EmptyCandidateSet = 1,
  RateLimited = 2,
  ProtocolUnsupported = 3,
  Transport = 4,
  Decode = 5,
};

struct ValveSdrRouteFailure {
  ValveSdrFailureKind kind = ValveSdrFailureKind::Transport;
  std::string display;  // the route requests' display text
};

struct ValveSdrBulkRequest {
  std::uint64_t client_instance_id = 0;
  std::vector<std::string> candidate_pop_ids;
  std::vector<std::string> entry_pop_ids;
  std::map<std::string, state::FirstMileTargetMetrics> first_mile_metrics;
  std::uint32_t exact_route_hops = 0;
  std::string request_id;
};

struct FirstMilePopScore {
  double rtt_ms = 0.0;
  double jitter_ms = 0.0;
  double loss_pct = 0.0;
  double score = 0.0;
};
using FirstMilePopScores = std::map<std::string, FirstMilePopScore>;

class ValveSdrRouteBackend {
 public:
  virtual ~ValveSdrRouteBackend() = default;
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<const routing::RouteAnswer>, ValveSdrRouteFailure>>
  route_by_valve_sdr(const ValveSdrBulkRequest& request) = 0;
  // Turns the answer into destination routes; a failure text when none is usable,
  // none when the routing policy moved on from `policy_generation`.
  virtual std::optional<std::expected<void, std::string>> record_valve_sdr_routes(
      std::uint64_t policy_generation, const routing::RouteAnswer& answer, const FirstMilePopScores& scores,
      std::uint64_t elapsed_ms, std::uint64_t candidate_count) = 0;
};

// ---- first-mile bootstrap and periodic reports ---------------------------

struct FirstMileServices {
  // Publishes the first-mile probe targets (with its own retries).
  std::function<boost::asio::awaitable<std::expected<void, std::string>>()> run_startup_first_mile_discovery;
  // The 300 s refresh; runs until its task is cancelled. Empty: not started.
  std::function<boost::asio::awaitable<void>()> refresh_first_mile_targets;
  // The periodic first-mile metrics report. Empty: not started.
  std::function<boost::asio::awaitable<void>(rt::CancellationToken)> report_first_mile_metrics;
};

}  // namespace tolv::runtime
