#pragma once

// Hands route changes to the route-analytics pipeline. The telemetry side
// attaches its queue; the traffic-session store keeps the signed-in user id
// current in it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "client/measurement/event_rate_limiter.hpp"
#include "rt/mpsc.hpp"
#include "state/sessions/route_events.hpp"

namespace tolv::state {

// Between two "route analytics queue full" lines: a signed-out game session fills the
// queue and would otherwise write one line per event.
inline constexpr util::Duration kQueueFullLogInterval = util::Duration::from_secs(30);

class RouteAnalyticsRecorder {
 public:
  // Without a queue every event counts as refused by a closed queue.
  RouteAnalyticsRecorder() = default;
  explicit RouteAnalyticsRecorder(rt::mpsc::Sender<RouteEvent> queue) : queue_(std::move(queue)) {}

  void set_route_analytics_user(std::optional<std::string> user_id);
  std::optional<std::string> route_analytics_user() const;

  // Stamps the event with the wall-clock time and the user id and queues it
  // without waiting; a full or closed queue drops it with a WARN (a full one's
  // rate-limited, with the drops it stands for in `burst`).
  bool record_route_event(RouteEvent event, std::uint64_t now_ms);
  // The same for an event its producer has stamped already.
  bool enqueue_route_event(RouteEvent event);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> user_id_;
  std::optional<rt::mpsc::Sender<RouteEvent>> queue_;
  std::mutex full_log_mutex_;
  measurement::EventRateLimiter full_log_{std::nullopt, 0, kQueueFullLogInterval};
};

}  // namespace tolv::state
