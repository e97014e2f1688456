#pragma once

// Hands route changes to the route-analytics pipeline. The telemetry side
// attaches its queue; the traffic-session store keeps the signed-in user id
// current in it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "rt/mpsc.hpp"
#include "state/sessions/route_events.hpp"

namespace tolv::state {

class RouteAnalyticsRecorder {
 public:
  // Without a queue every event counts as refused by a closed queue.
  RouteAnalyticsRecorder() = default;
  explicit RouteAnalyticsRecorder(rt::mpsc::Sender<RouteEvent> queue) : queue_(std::move(queue)) {}

  void set_route_analytics_user(std::optional<std::string> user_id);
  std::optional<std::string> route_analytics_user() const;

  // Stamps the event with the wall-clock time and the user id and queues it
  // without waiting; a full or closed queue drops it with a WARN.
  bool record_route_event(RouteEvent event, std::uint64_t now_ms);
  // The same for an event its producer has stamped already.
  bool enqueue_route_event(RouteEvent event);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> user_id_;
  std::optional<rt::mpsc::Sender<RouteEvent>> queue_;
};

}  // namespace tolv::state
