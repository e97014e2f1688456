/*
 * Takes route events off the recorder's queue, gives each a user, converts it and stores it in the
 * client event outbox, then wakes the upload. `run_route_analytics` builds two selections once and
 * waits on one of them each turn. While nobody is signed in, only cancellation and the status
 * watch can wake it, so queued events stay unread. While a user is signed in, it checks
 * cancellation, then status, then the queue. The signed-in user is read again at the top of every
 * turn, and on cancellation the queue is closed and drained under the last user read.
 */
#include "session_telemetry/route_analytics_worker.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "logging/log.hpp"
#include "route_analytics/route_event_conversion.hpp"
#include "rt/select.hpp"
#include "session_telemetry_db/telemetry_db_request.hpp"

namespace tolv::session_telemetry {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "tolv_service::route_analytics";

// Route requests and selections belong to whoever is signed in; the session's own
// events only to the user they were recorded for.
bool takes_current_user(const state::RouteEvent& event) {
  return std::holds_alternative<state::RouteRequestRecord>(event.body) ||
         std::holds_alternative<state::RouteSelectionDecided>(event.body);
}

// Only overlay-detail events carry a session start, widened here to a signed 64-bit value; every
// other kind gives none.
std::optional<std::int64_t> session_started_at(const state::RouteEvent& event) {
  if (const auto* detail = std::get_if<state::OverlayDetailRouteEvent>(&event.body)) {
    return static_cast<std::int64_t>(detail->session_started_at_ms);
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> write_route_event(state::RouteEvent event, const std::optional<std::string>& current_user,
                                        const session_telemetry_db::SessionTelemetryDb& db,
                                        UploadKickSender& upload_kick) {
  std::optional<std::string> user = event.user_id;
  // The event's own user always wins; the current user fills in only for route requests and
  // selections, and only when the event has none.
  if (!user && takes_current_user(event)) user = current_user;
  if (!user) {
    TOLV_WARN(kTarget, "route analytics event has no user");
    co_return;
  }
  // Read before `event` is moved into the conversion, which leaves it unusable.
  const std::optional<std::int64_t> started_at = session_started_at(event);
  auto converted = co_await route_analytics::convert_route_analytics_event_blocking(std::move(event));
  if (!converted) {
    TOLV_WARN(kTarget, "route analytics event conversion failed", {{"error", converted.error().reason}});
    co_return;
  }
  session_telemetry_db::SessionEvent request{
      .session_started_at_ms = started_at,
      .user_id = std::move(*user),
      .event = std::make_unique<::tolv::api::v1::AnalyticsEvent>(std::move(*converted))};
  // A write goes through the database call; any failure is logged and the event is lost, with no
  // retry.
  auto stored = co_await session_telemetry_db::telemetry_db_call(db, std::move(request));
  if (!stored) {
    TOLV_WARN(kTarget, "route event outbox write failed", {{"error", stored.error().display()}});
    co_return;
  }
  // The upload is woken only after a successful write, never for a dropped event.
  signal_upload(upload_kick);
}

asio::awaitable<void> run_route_analytics(RouteAnalyticsInputs in) {
  const auto ex = co_await asio::this_coro::executor;
  // Signed out: the queue stays unread, so cancellation and sign-in come in any order.
  rt::Select waiting(ex, rt::Select::Order::random);
  const std::size_t kWaitCancelled = waiting.add(in.token);
  waiting.add(in.auth_status);
  // Signed in: cancellation first, then a change of user, then the next event.
  rt::Select reading(ex, rt::Select::Order::biased);
  const std::size_t kCancelled = reading.add(in.token);
  const std::size_t kStatus = reading.add(in.auth_status);
  reading.add(in.events);

  for (;;) {
    // Re-read each turn, so a change of user woken by either selection applies to the next event
    // taken.
    const std::optional<std::string> user = signed_in_user_id(in.auth_status.borrow_and_update());
    if (in.token.is_cancelled()) {
      // Closing first makes any further send fail, so the drain below ends; drained events without
      // a user of their own are dropped when nobody is signed in.
      in.events.close();
      while (auto event = in.events.try_recv()) co_await write_route_event(std::move(*event), user, in.db, in.upload_kick);
      co_return;
    }
    if (!user) {
      // Cancellation loops back to the check above, which closes and drains the queue.
      if (co_await waiting.wait() == kWaitCancelled) continue;
      if (in.auth_status.is_closed()) co_return;
      continue;
    }
    const std::size_t ready = co_await reading.wait();
    // Loops back so the cancellation branch at the top closes and drains the queue.
    if (ready == kCancelled) continue;
    if (ready == kStatus) {
      if (in.auth_status.is_closed()) co_return;
      continue;
    }
    // The queue arm can wake with nothing to take; only a closed queue ends the task, and an empty
    // one just loops.
    auto event = in.events.try_recv();
    if (!event) {
      if (event.error() == rt::mpsc::TryRecvError::closed) co_return;
      continue;
    }
    co_await write_route_event(std::move(*event), user, in.db, in.upload_kick);
  }
}

}  // namespace tolv::session_telemetry
