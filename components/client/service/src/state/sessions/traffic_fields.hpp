#pragma once

// The traffic-session store's fields around traffic sessions: the session
// registry and the cells and channels published beside it. Shared by
// reference count so that a deferred session outcome owns what it publishes
// into. Included only by the store's own sources.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "rt/broadcast.hpp"
#include "rt/notify.hpp"
#include "session_report/session_report_store.hpp"
#include "state/sessions/active_route.hpp"
#include "state/clock.hpp"
#include "state/swap_cell.hpp"
#include "state/sessions/traffic_session_store.hpp"
#include "state/watch_channel.hpp"

namespace tolv::state {

struct TrafficSessionStore::Fields {
  explicit Fields(std::shared_ptr<const StateClock> time_source)
      : clock(std::move(time_source)),
        traffic_session_ended(rt::broadcast::channel<TrafficSessionSnapshotRef>(kTrafficSessionEndedCapacity).first) {}

  std::shared_ptr<const StateClock> clock;
  PoisonMutex<session_report::SessionReportStore> registry;
  SwapCell<std::optional<ActiveRoute>> quality_probed_route{std::optional<ActiveRoute>()};
  SwapCell<ActiveRouteQuality> active_route_quality;
  SwapCell<std::optional<SessionOriginContext>> active_route_origin_context{std::optional<SessionOriginContext>()};
  SwapCell<PacketMetrics> packet_metrics;
  SwapCell<PacketMetrics>::Recycler packet_metrics_recycler;  // guarded by registry
  SwapCell<LatenessRecorderRef> lateness_recorder{LatenessRecorderRef()};
  SwapCell<TrafficSessionSnapshot> last_ended_traffic_session;
  rt::broadcast::Sender<TrafficSessionSnapshotRef> traffic_session_ended;
  CounterWatch active_route_generation = new_watch<std::uint64_t>(0);
  CounterWatch active_route_activation_epoch = new_watch<std::uint64_t>(0);
  CounterWatch state_revision = new_watch<std::uint64_t>(0);
  CounterWatch traffic_session_ended_generation = new_watch<std::uint64_t>(0);
  CounterWatch packet_metrics_generation = new_watch<std::uint64_t>(0);
  CounterWatch active_route_quality_generation = new_watch<std::uint64_t>(0);
  CounterWatch alternative_route_probe_generation = new_watch<std::uint64_t>(0);
  // Lowest bit: alternative-route probing enabled. Changed under the registry mutex.
  std::atomic<std::uint64_t> alternative_route_probe_revision{0};

  rt::Notify packet_analysis_changed;

  std::mutex hooks_mutex;
  DeferredSpawner spawner;                   // guarded by hooks_mutex
  LatenessRecorderFactory lateness_factory;  // guarded by hooks_mutex
};

// The reset of everything that belongs to the signed-in desktop user's
// evidence (reports, lateness recorder, published summaries); the caller
// holds the registry mutex.
void reset_user_bound_state(TrafficSessionStore::Fields& fields, session_report::SessionReportStore& registry);

}  // namespace tolv::state
