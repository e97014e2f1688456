/*
 * Hands route events to the analytics queue without blocking. record_route_event stamps the time
 * and the current user, then enqueues. enqueue_route_event tries a non-blocking send and returns
 * false when there is no queue, when the queue is full, or when it is closed. The "full" warnings
 * pass through a rate limiter.
 */
#include "state/sessions/route_analytics.hpp"

#include "logging/log.hpp"
#include "util/saturating.hpp"

namespace tolv::state {

namespace {

constexpr std::string_view kAnalyticsTarget = "tolv_service::route_analytics";

}  // namespace

void RouteAnalyticsRecorder::set_route_analytics_user(std::optional<std::string> user_id) {
  std::lock_guard lock(mutex_);
  user_id_ = std::move(user_id);
}

std::optional<std::string> RouteAnalyticsRecorder::route_analytics_user() const {
  std::lock_guard lock(mutex_);
  return user_id_;
}

bool RouteAnalyticsRecorder::record_route_event(RouteEvent event, std::uint64_t now_ms) {
  event.recorded_at_ms = now_ms;
  // The user is read through the locked getter, so it is the id current at this moment.
  event.user_id = route_analytics_user();
  return enqueue_route_event(std::move(event));
}

bool RouteAnalyticsRecorder::enqueue_route_event(RouteEvent event) {
  if (!queue_) {
    TOLV_WARN(kAnalyticsTarget, "route analytics queue closed");
    return false;
  }
  auto sent = queue_->try_send(std::move(event));
  if (sent) return true;
  if (sent.error().kind == rt::mpsc::TrySendErrorKind::full) {
    std::optional<std::uint64_t> held_back;
    {
      std::lock_guard lock(full_log_mutex_);
      // The limiter has its own mutex. A value means a line may be written now, and the value is
      // the number of events held back since the last line.
      held_back = measurement::allow_event_now(full_log_);
    }
    if (held_back) {
      // `burst` counts the held-back drops plus this one. The saturating add keeps a huge count
      // from wrapping.
      TOLV_WARN(kAnalyticsTarget, "route analytics queue full", {{"burst", util::saturating_add(*held_back, 1)}});
    }
  } else {
    // Any send error other than a full queue is reported as a closed queue.
    TOLV_WARN(kAnalyticsTarget, "route analytics queue closed");
  }
  return false;
}

}  // namespace tolv::state
