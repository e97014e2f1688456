#pragma once

// The active-route quality prober: one long-lived task that measures the
// route the store exposes for probing, one probe generation at a time (the
// direct path to the egress node on a socket of its own, the overlay path
// along every route of the plan on one overlay flow), and publishes the
// route's quality; a stale record while nothing can be probed.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "destination_route_store/destination_route_store.hpp"
#include "probe_runners/individual_paths/individual_paths.hpp"
#include "probe_runners/active_route_quality/probe_loop/probe_path_state.hpp"
#include "rt/cancellation.hpp"
#include "rt/spawn.hpp"
#include "rt/watch.hpp"

namespace tolv::probe_runners::active_route_quality {

using individual_paths::ActiveRouteProbePlan;
using individual_paths::RoutePathEntry;

inline constexpr std::chrono::seconds kPublicationTick{1};
inline constexpr std::chrono::milliseconds kStopDrain{200};
inline constexpr std::chrono::milliseconds kRefusedRetry{100};

// The per-route context of one generation; dropping it stops every
// alternative probe.
struct RouteQualityContext {
  std::vector<RoutePathEntry> route_entries;
  individual_paths::IndividualPathState individual;
};

// What the prober is started with.
struct ProberInputs {
  std::shared_ptr<state::ClientCoreState> state;
  runtime_transport::SharedUdpSocket overlay_socket;
  std::shared_ptr<overlay_probe::OverlayProbeRegistry> registry;
  std::shared_ptr<const rt::Clock> clock;
  // The bundle candidates of a game server; none: no alternatives.
  individual_paths::CandidateLookup candidates;
  // Generation identities; the process-wide counter unless a test gives one.
  std::shared_ptr<std::atomic<std::uint64_t>> generations;
  // The route answers kept per destination; none: their RTTs order no copies.
  std::shared_ptr<const destination_route_store::DestinationRouteStore> route_store{};
};

// Thrown for the prober's invariants; ends only its task.
class ProberInvariant : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The plan of the probing route, with an empty decision id taken as none.
std::optional<ActiveRouteProbePlan> current_probe_plan(const state::ClientCoreState& state);

pb::ActiveRouteQuality build_stale_quality(const pb::ActiveRoute& route, std::uint64_t now_ms);
// "<egress ip>|<route id>@<entry ip>><server ip>,..."
std::string overlay_probe_path(const ActiveRouteProbePlan& plan);
pb::ActiveRouteQuality build_active_route_quality(const ActiveRouteProbePlan& plan,
                                                  std::optional<pb::ActiveRouteQualityMetric> direct,
                                                  std::optional<pb::ActiveRouteQualityMetric> overlay, bool stale,
                                                  std::uint64_t now_ms);
// Uniformity of the overlay window's send settings, and the shared setting.
void apply_window_uniformity(pb::ActiveRouteQuality& record, const ActiveRouteProbeState& overlay);

// The primary route (0 or 1) and the single-route flag of the plan's copies.
struct CopyChoice {
  std::uint8_t primary_index = 0;
  bool single_route = true;
  friend bool operator==(const CopyChoice&, const CopyChoice&) = default;
};
// Two routes the installed decision does not carry go first on the one the stored
// answer knows to be faster (`store` may be null: the first).
CopyChoice copy_plan_for_routes(const state::ClientCoreState& state,
                                const destination_route_store::DestinationRouteStore* store,
                                state::Ipv4Bits game_server, const std::vector<std::uint64_t>& route_ids);

// One entry per distinct route id of the plan, described from the active route.
std::vector<RoutePathEntry> build_route_quality_records(const ActiveRouteProbePlan& plan,
                                                        const pb::ActiveRoute& active,
                                                        const std::shared_ptr<const rt::Clock>& clock);
// The records that receive copy 0, 1, ... of every attempt (marked active).
std::vector<RouteProbeRecordRef> recorded_routes(const RouteQualityContext& context, const CopyChoice& choice);
// A flow without a copy plan sends copy i to route entry i.
std::vector<RouteProbeRecordRef> every_route(const RouteQualityContext& context);

// Expires overdue attempts; publishes a measured record when 64 outcomes
// were settled on a path, else the path list alone when it changed.
void evaluate_and_publish_quality(state::ClientCoreState& state, const ActiveRouteProbePlan& plan, bool direct_leg,
                                  ActiveRouteProbeState& direct, ActiveRouteProbeState& overlay,
                                  RouteQualityContext& context, std::uint64_t generation, const rt::Clock& clock);

// The next identity of `counter` (1, 2, ...).
std::uint64_t next_generation_id(std::atomic<std::uint64_t>& counter);

enum class GenerationEnd : std::uint8_t { Stopped, Refused };

boost::asio::awaitable<GenerationEnd> run_active_route_quality(ActiveRouteProbePlan plan, ProberInputs inputs,
                                                               rt::watch::Receiver<std::uint64_t>& changes,
                                                               const rt::CancellationToken& cancel, std::uint32_t rate);

boost::asio::awaitable<void> active_route_quality_task(ProberInputs inputs, rt::CancellationToken cancel);

struct NamedTask {
  std::string name;
  rt::CancellationToken token;
  rt::JoinHandle<void> handle;
};
// Starts "active_route_quality" under a child of `cancel`.
NamedTask spawn_active_route_quality(const boost::asio::any_io_executor& executor, ProberInputs inputs,
                                     const rt::CancellationToken& cancel);

}  // namespace tolv::probe_runners::active_route_quality
