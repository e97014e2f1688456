/*
 * Records interactions for product analytics and delivers each one to the control plane and, when
 * a Mixpanel config loads, to Mixpanel as well. enqueue_interaction_event builds one
 * QueuedInteraction and pushes it onto an unbounded queue per sink without waiting. Each item
 * carries a fresh v4 UUID, the trimmed signed-in user, any live traffic session id and the
 * wall-clock time, so both sinks get the same event id. spawn_interaction_analytics creates the
 * channels, returns the handle holding the senders and spawns one task that drains the receivers
 * through run_analytics_delivery. For the control plane, each attempt builds a one-event batch and
 * maps the session_telemetry outcome onto success, rejection or failure.
 */
#include "interaction_analytics/interaction_analytics.hpp"

#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "logging/log.hpp"
#include "session_telemetry/service.hpp"
#include "state/client_core_state.hpp"
#include "tls/crypto_provider.hpp"
#include "util/text_trim.hpp"
#include "util/uuid.hpp"

namespace tolv::interaction_analytics {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Logged as the error of every failed enqueue, on either queue.
constexpr std::string_view kClosedQueue = "channel closed";
// Per-request timeout for the control-plane HTTP client.
constexpr std::chrono::seconds kRequestTimeout{5};

// Yields a user only when signed in and the id is non-empty after trimming: " u1 " gives "u1",
// while " \t" or a signed-out status gives nullopt.
std::optional<std::string> signed_in_user(const desktop_auth::DesktopIdentity& status) {
  if (!status.signed_in) return std::nullopt;
  const std::string_view user = util::trim_white_space(status.user_id);
  if (user.empty()) return std::nullopt;
  return std::string(user);
}

// Adapts the control-plane delivery to the loop's DeliveryAttempt shape; the closure owns the
// delivery and passes it by reference to each attempt.
DeliveryAttempt control_plane_attempt(ControlPlaneDelivery delivery) {
  return [delivery = std::move(delivery)](const QueuedInteraction& item) {
    return deliver_interaction_event(item, delivery);
  };
}

}  // namespace

// The user and session are read here, at enqueue time, so a later sign-out or session change does
// not alter what the item records.
void enqueue_interaction_event(InteractionAnalytics& analytics, InteractionOutcome outcome) {
  QueuedInteraction item{.outcome = outcome,
                         .event_id = util::new_uuid_v4(),
                         .game_session_id = std::nullopt,
                         .status_user_id = signed_in_user(analytics.status.borrow()),
                         .occurred_at = analytics.state->shared_clock()->wall_now()};
  // Only a traffic session that is active right now is recorded; with none, game_session_id stays
  // nullopt.
  if (auto live = session_telemetry::active_traffic_session(*analytics.state)) {
    item.game_session_id = std::move(live->traffic_session_id);
  }
  // Mixpanel gets a copy first, because the control-plane send below moves the item; with no
  // Mixpanel sender this step is skipped and nothing is logged for it.
  if (analytics.mixpanel && !analytics.mixpanel->try_send(item)) {
    TOLV_WARN(kTarget, "mixpanel interaction enqueue failed", {{"error", kClosedQueue}});
  }
  if (!analytics.analytics.try_send(std::move(item))) {
    TOLV_WARN(kTarget, "interaction analytics enqueue failed", {{"error", kClosedQueue}});
  }
}

// Makes sure the crypto provider is installed before the HTTP client is created. The identity
// reader and the fresh-token reader are both bound to the same auth.
ControlPlaneDelivery control_plane_delivery(std::shared_ptr<state::ClientCoreState> state,
                                            std::shared_ptr<desktop_auth::DesktopAuth> auth) {
  tls::ensure_crypto_provider();
  return ControlPlaneDelivery{.state = std::move(state),
                              .http = tls::new_http_client({.request_timeout = kRequestTimeout}),
                              .identity = session_telemetry::desktop_identity_read(auth),
                              .fresh_access_token = session_telemetry::desktop_fresh_access_token(auth)};
}

// The context combines the delivery's shared pieces with the session id and user recorded on the
// item. The batch uses the client instance id and the occurred-at time in Unix milliseconds.
asio::awaitable<AttemptResult> deliver_interaction_event(const QueuedInteraction& item,
                                                         const ControlPlaneDelivery& delivery) {
  using Kind = session_telemetry::AnalyticsDeliveryOutcome::Kind;
  const session_telemetry::InteractionDeliveryContext context{.state = delivery.state,
                                                              .http = delivery.http,
                                                              .identity = delivery.identity,
                                                              .fresh_access_token = delivery.fresh_access_token,
                                                              .traffic_session_id = item.game_session_id,
                                                              .recorded_user_id = item.status_user_id};
  auto batch = build_interaction_event(delivery.state->client_instance_id(), item.event_id,
                                       unix_millis_of(item.occurred_at), item.outcome);
  // The delivery loop races the attempt against shutdown; this token never fires.
  const rt::CancellationToken never;
  auto outcome = co_await session_telemetry::deliver_analytics_events(std::move(batch), context, never);
  // kRejected keeps its own kind. kRetry and kCancelled fall through to the line after the switch,
  // so both are reported as kFailed with the outcome's reason.
  switch (outcome.kind) {
    case Kind::kDelivered: co_return AttemptResult{};
    case Kind::kRejected:
      co_return std::unexpected(DeliveryFailure{DeliveryFailure::Kind::kRejected, std::move(outcome.reason)});
    case Kind::kRetry:
    case Kind::kCancelled: break;
  }
  co_return std::unexpected(DeliveryFailure{DeliveryFailure::Kind::kFailed, std::move(outcome.reason)});
}

// Both loops share the control plane's clock and each gets its own clone of the cancellation
// token.
asio::awaitable<void> run_interaction_analytics_task(ControlPlaneDelivery control_plane,
                                                     std::optional<mixpanel::MixpanelDelivery> mixpanel,
                                                     InteractionQueues queues, rt::CancellationToken token) {
  auto clock = control_plane.state->shared_clock();
  auto analytics = run_analytics_delivery(std::move(queues.analytics), token.clone(),
                                          control_plane_attempt(std::move(control_plane)), clock);
  // If either the Mixpanel delivery or its queue is absent, only the control-plane loop runs.
  if (!mixpanel || !queues.mixpanel) {
    co_await std::move(analytics);
    co_return;
  }
  DeliveryAttempt capture = [delivery = std::move(*mixpanel)](const QueuedInteraction& item) {
    return mixpanel::capture_mixpanel_event(item, delivery);
  };
  // The awaitable_operators && runs both loops concurrently and resumes only after both have
  // finished.
  co_await (std::move(analytics) &&
            run_analytics_delivery(std::move(*queues.mixpanel), token.clone(), std::move(capture), clock));
}

// The Mixpanel sender in the handle, its receiver in the queues and its delivery are created
// together or not at all.
std::pair<InteractionAnalytics, rt::JoinHandle<void>> spawn_interaction_analytics(
    const asio::any_io_executor& ex, std::shared_ptr<state::ClientCoreState> state,
    std::shared_ptr<desktop_auth::DesktopAuth> auth, rt::CancellationToken token, bool local_mode) {
  auto [analytics_tx, analytics_rx] = rt::mpsc::unbounded_channel<QueuedInteraction>();
  // The status subscription is taken from auth before auth is moved into the control-plane
  // delivery below.
  auto status = desktop_auth::subscribe_desktop_auth_status(*auth);
  InteractionQueues queues{.analytics = std::move(analytics_rx), .mixpanel = std::nullopt};
  InteractionAnalytics handle{.analytics = std::move(analytics_tx),
                              .state = state,
                              .mixpanel = std::nullopt,
                              .status = std::move(status)};
  std::optional<mixpanel::MixpanelDelivery> mixpanel;
  // The config loader returns nothing in local mode, leaving Mixpanel off.
  if (auto config = mixpanel::load_mixpanel_config(local_mode)) {
    auto [mixpanel_tx, mixpanel_rx] = rt::mpsc::unbounded_channel<QueuedInteraction>();
    handle.mixpanel.emplace(std::move(mixpanel_tx));
    queues.mixpanel.emplace(std::move(mixpanel_rx));
    mixpanel = mixpanel::mixpanel_delivery(std::move(*config), state);
  }
  auto task = rt::spawn(ex, "interaction analytics",
                        run_interaction_analytics_task(control_plane_delivery(state, std::move(auth)),
                                                       std::move(mixpanel), std::move(queues), std::move(token)));
  return {std::move(handle), std::move(task)};
}

}  // namespace tolv::interaction_analytics
