#pragma once
// Product analytics of the user's interactions with the service's own controls: the
// handle that records them, the control plane's delivery of each one, and the one task
// that runs the control-plane and Mixpanel deliveries side by side.
//
//   auto [analytics, task] = spawn_interaction_analytics(ex, state, auth, token.clone(), local);
//   enqueue_interaction_event(analytics, InteractionSucceeded{"enabled"});

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "desktop_auth/desktop_auth.hpp"
#include "interaction_analytics/delivery.hpp"
#include "interaction_analytics/interaction_events.hpp"
#include "interaction_analytics/mixpanel.hpp"
#include "rt/cancellation.hpp"
#include "rt/spawn.hpp"
#include "rt/watch.hpp"
#include "session_telemetry/interaction_delivery.hpp"

namespace tolv::state {
class ClientCoreState;
}

namespace tolv::interaction_analytics {

struct InteractionAnalytics {
  InteractionSender analytics;
  std::shared_ptr<state::ClientCoreState> state;
  std::optional<InteractionSender> mixpanel;  // none while Mixpanel is off
  rt::WatchReceiver<desktop_auth::DesktopIdentity> status;
};

// Records one interaction on both queues (Mixpanel's first); never waits.
void enqueue_interaction_event(InteractionAnalytics& analytics, InteractionOutcome outcome);

// How the control-plane delivery reaches the desktop user; tests put fakes here.
struct ControlPlaneDelivery {
  std::shared_ptr<state::ClientCoreState> state;
  std::shared_ptr<const tls::HttpClient> http;
  session_telemetry::DesktopIdentityRead identity;
  session_telemetry::FreshAccessToken fresh_access_token;
};

[[nodiscard]] ControlPlaneDelivery control_plane_delivery(std::shared_ptr<state::ClientCoreState> state,
                                                          std::shared_ptr<desktop_auth::DesktopAuth> auth);

// One attempt of `item` through the analytics batch upload.
[[nodiscard]] boost::asio::awaitable<AttemptResult> deliver_interaction_event(const QueuedInteraction& item,
                                                                              const ControlPlaneDelivery& delivery);

struct InteractionQueues {
  InteractionReceiver analytics;
  std::optional<InteractionReceiver> mixpanel;  // with a Mixpanel delivery only
};

// Both deliveries side by side in one task; ends when both have ended. Without a
// Mixpanel delivery its side ends at once.
[[nodiscard]] boost::asio::awaitable<void> run_interaction_analytics_task(
    ControlPlaneDelivery control_plane, std::optional<mixpanel::MixpanelDelivery> mixpanel, InteractionQueues queues,
    rt::CancellationToken token);

// The queues, the handle and the task; never fails. `local_mode` keeps Mixpanel off.
[[nodiscard]] std::pair<InteractionAnalytics, rt::JoinHandle<void>> spawn_interaction_analytics(
    const boost::asio::any_io_executor& ex, std::shared_ptr<state::ClientCoreState> state,
    std::shared_ptr<desktop_auth::DesktopAuth> auth, rt::CancellationToken token, bool local_mode);

}  // namespace tolv::interaction_analytics
