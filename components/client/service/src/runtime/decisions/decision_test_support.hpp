/*
 * Builds fixtures for the decision tests: candidate_info and candidate make an overlay candidate
 * whose route points at the given destination, and ScriptedRoutes is a route candidate backend
 * whose every reply comes from public fields the test sets beforehand. The test then reads the
 * counters and the recorded requests to see what the code under test asked for. Route requests may
 * run concurrently, so the recorded id and request lists sit behind a mutex and the counters are
 * atomic.
 */
#pragma once
// What the decision tests and the benchmark share: a route provider and destination
// route store played from a script, a state on a manual clock with a pending
// destination, and a candidate with a route.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "routing/route_answer.hpp"
#include "rt/cancellation.hpp"
#include "runtime/decisions/decision_task.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"

namespace tolv::runtime::testing {

// The route record and the info carry the same pop id, so anything comparing them sees a match;
// the candidate address is a fixed IPv4 endpoint independent of the destination.
inline std::shared_ptr<const OverlayCandidateInfo> candidate_info(std::uint32_t kind,
                                                                  const util::SocketAddress& destination) {
  auto route = std::make_shared<state::OverlayRouteRecord>();
  route->destination = destination;
  route->destination_pop_id = "fra";
  auto info = std::make_shared<OverlayCandidateInfo>();
  info->destination_kind = kind;
  info->destination_pop_id = "fra";
  info->candidate_address = util::SocketAddress::v4({198, 51, 100, 7}, 4000);
  info->route = std::move(route);
  // These counts equal the 2 and 3 in ScriptedRoutes::picked's default, so a candidate and a
  // scripted pick agree unless a test changes one.
  info->bundle_count = 2;
  info->route_count = 3;
  return info;
}

// Leaves the second member empty and marks the candidate as coming from the local inventory; only
// the strategy varies, defaulting to Steamworks SDR.
inline OverlayCandidate candidate(std::uint32_t kind, const util::SocketAddress& destination,
                                  DirectMeasurementStrategy strategy = DirectMeasurementStrategy::SteamworksSdr) {
  return OverlayCandidate{strategy, std::nullopt, candidate_info(kind, destination), CandidateSource::LocalInventory};
}

// Answers from a script. A request waits for `release` (never, unless fired) when
// `hold` is set.
class ScriptedRoutes final : public RouteCandidateBackend {
 public:
  // Returned for any address asked.
  std::optional<StoredAnswerSelection> stored;
  // Defaults to a default-constructed answer, so requests succeed until a test stores an error
  // here.
  std::expected<std::shared_ptr<const routing::RouteAnswer>, routing::RouteRequestError> answer =
      std::make_shared<const routing::RouteAnswer>();
  std::expected<PickedRouteGroup, routing::RouteRequestError> picked = PickedRouteGroup{nullptr, 2, 3};
  std::optional<DestinationIdentity> identity;
  StoredSelection store_result = StoredCandidateNoBundle{};
  bool hold = false;
  // Firing this wakes every request parked on `hold`; while it stays unfired those requests end
  // only when their coroutine is destroyed.
  rt::CancellationToken release;
  std::atomic<int> requests{0};
  std::atomic<int> stores{0};
  // Counts requests whose coroutine was destroyed before returning, for example a held request
  // dropped when the caller's budget ended.
  std::atomic<int> abandoned{0};
  std::mutex ids_mutex;
  std::vector<std::string> request_ids;
  std::vector<routing::RouteRequest> requests_sent;

  std::optional<StoredAnswerSelection> select_stored_bundle_for_request(const util::SocketAddress&) override {
    return stored;
  }
  boost::asio::awaitable<std::expected<std::shared_ptr<const routing::RouteAnswer>, routing::RouteRequestError>>
  route_by_destination_addr(const routing::RouteRequest& request, const std::string& id) override {
    {
      // The lock covers only the recording, never the wait below, so a held request does not block
      // others from being recorded.
      std::lock_guard lock(ids_mutex);
      request_ids.push_back(id);
      requests_sent.push_back(request);
    }
    ++requests;
    // Its destructor runs whenever the coroutine frame goes away; if that happens while suspended
    // on `release`, `done` is still false and `abandoned` grows, e.g. hold set, release never
    // fired, request dropped: abandoned becomes 1.
    struct Abandon {
      std::atomic<int>& count;
      bool done = false;
      ~Abandon() {
        if (!done) ++count;
      }
    } abandon{abandoned};
    // Without `hold` the request answers at once.
    if (hold) co_await release.cancelled();
    abandon.done = true;
    co_return answer;
  }
  std::expected<PickedRouteGroup, routing::RouteRequestError> pick_route_for_ip(const routing::RouteAnswer&,
                                                                              const util::SocketAddress&) override {
    return picked;
  }
  std::optional<DestinationIdentity> single_destination_identity(const routing::RouteAnswer&) override {
    return identity;
  }
  StoredSelection store_route_answer(std::uint64_t, const PickedRouteGroup&, const RouteResponseContext&,
                                     const util::SocketAddress&) override {
    ++stores;
    return store_result;
  }
};

}  // namespace tolv::runtime::testing
