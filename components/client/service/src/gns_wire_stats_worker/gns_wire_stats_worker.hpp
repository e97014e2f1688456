#pragma once

// The wire-statistics worker: one operating-system thread, "gns-wire-stats", that takes
// the traffic sessions the data plane starts captures for, one at a time, drains each
// session's blob queue at least once a second while it lasts, and at its end builds the
// report and hands its chunks to route analytics. The data plane only offers messages
// and never waits; everything for a session is dropped without a report once the
// feature switch is off or has been switched since the capture started.
//
//   ctx.spawn_gns_wire_stats_worker = gns_wire_stats_spawner(state);
//   auto capture = worker->start_capture(id, destination);   // null: off or 4 waiting
//   capture->offer(payload, direction, now);                  // packet path
//   capture->finish("TRAFFIC_SESSION_END_REASON_IDLE_TIMEOUT");
//   worker->drain();                                          // at the run's end, <= 1 s

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/data_plane/gns_wire_stats.hpp"
#include "state/control/control_store.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::rt {
class Clock;
}  // namespace tolv::rt

namespace tolv::state {
class ClientCoreState;
class RouteAnalyticsRecorder;
}  // namespace tolv::state

namespace tolv::gns_wire_stats_worker {

// What the data plane knows of route analytics when a session ends: the queue, the
// signed-in user then and the wall-clock time then, which stamp every chunk.
struct GnsRouteAnalyticsRecorder {
  std::shared_ptr<state::RouteAnalyticsRecorder> recorder;
  std::optional<std::string> user_id;
  std::uint64_t ended_at_ms = 0;
};

// Queues one chunk without waiting; false when the queue refused it (full or closed).
bool send_gns_wire_stats_chunk(const GnsRouteAnalyticsRecorder& recorder, ::tolv::api::v1::Cs2GnsWireStats chunk);

struct GnsWireStatsSystem {
  // The feature switch, read under its watch's read lock.
  std::function<state::GnsWireStatsFeature()> feature;
  // Made when a session ends; none when route analytics is unavailable.
  std::function<std::optional<GnsRouteAnalyticsRecorder>()> recorder;
  std::shared_ptr<const rt::Clock> clock;
  // How long the worker waits for a session's end between drains, and the drain for
  // the worker's end.
  std::chrono::milliseconds end_wait{1000};
  std::chrono::milliseconds drain_wait{1000};
};

// The worker on its own detached thread; null (with a WARN) when no thread can start.
[[nodiscard]] std::shared_ptr<runtime::GnsWireStatsWorker> spawn_gns_wire_stats_worker(GnsWireStatsSystem system);

// The feature watch, route-analytics recorder and clocks of the client core state.
[[nodiscard]] GnsWireStatsSystem gns_wire_stats_system(std::shared_ptr<state::ClientCoreState> state);
[[nodiscard]] runtime::GnsWireStatsSpawner gns_wire_stats_spawner(std::shared_ptr<state::ClientCoreState> state);

}  // namespace tolv::gns_wire_stats_worker
