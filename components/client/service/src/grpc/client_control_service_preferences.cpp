// The user's preferences, the closing of the desktop window, and the control-plane
// session the app hands over. The access token is a credential: it is stored, never
// logged.

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "corvan_client_control_v1.pb.h"
#include "corvan_client_session_telemetry_v1.pb.h"
#include "desktop_messaging/notification_preferences.hpp"
#include "grpc/client_control_service.hpp"
#include "grpc/control_replies.hpp"
#include "logging/log.hpp"
#include "rt/oneshot.hpp"
#include "rt/thread.hpp"
#include "startup_preferences/startup_preferences.hpp"
#include "state/client_core_state.hpp"
#include "rt/blocking.hpp"
#include "tray/tray_prompt.hpp"
#include "util/text_trim.hpp"
#include "util/debug_quoted.hpp"
#include "util/url_check.hpp"
#include "util/url_host.hpp"

namespace tolv::grpc {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Log target shared by every log line in this file.
constexpr std::string_view kTarget = "tolv_service::grpc";
// Upper bound on how long notify_desktop_window_closed waits for the notification preference read.
constexpr auto kPreferenceReadLimit = std::chrono::seconds(2);

using NotificationRead = std::expected<desktop_messaging::NotificationPreferenceSnapshot, std::string>;

// Enabled is reported only for a stored preference. For example, stored=false with enabled=true
// replies initialized=false and enabled=false. The default-built snapshot used when there is no
// store replies false for both.
pb::GetDesktopNotificationPreferencesResponse notification_reply(
    const desktop_messaging::NotificationPreferenceSnapshot& snapshot) {
  pb::GetDesktopNotificationPreferencesResponse reply;
  reply.set_initialized(snapshot.stored);
  reply.set_desktop_notifications_enabled(snapshot.stored && snapshot.enabled);
  return reply;
}

// A default-built preferences value, used when no startup store exists, replies supported=false
// with both switches false.
pb::StartupPreferences startup_reply(const startup_preferences::StartupPreferences& preferences) {
  pb::StartupPreferences reply;
  reply.set_supported(preferences.available);
  reply.set_launch_on_startup(preferences.launch_on_startup);
  reply.set_start_tunnel_on_startup(preferences.start_tunnel_on_startup);
  return reply;
}

// Takes the modes by value and moves each string into the reply. Reserve sizes the repeated field
// once.
telemetry_pb::ClientPreferences client_preferences_reply(std::vector<std::string> modes) {
  telemetry_pb::ClientPreferences reply;
  reply.mutable_enabled_game_modes()->Reserve(static_cast<int>(modes.size()));
  for (std::string& mode : modes) reply.add_enabled_game_modes(std::move(mode));
  return reply;
}

// Every caller in this file passes a fixed text here, so no store error text reaches the log.
void skip_close_notification(std::string_view reason) {
  TOLV_WARN(kTarget, "optional notification skipped",
            {{"feature", "close_notification"}, {"dependency", "notification_preferences"}, {"reason", reason}});
}

// The registry read may hang (a locked hive); the call waits a bounded time and the
// thread finishes on its own. A thread that ends without answering drops the sender.
boost::asio::awaitable<std::expected<NotificationRead, std::string_view>> read_notification_preferences_bounded(
    std::shared_ptr<desktop_messaging::NotificationPreferences> preferences) {
  // The read runs on its own detached thread. If it hangs past the limit, this call returns and
  // the thread keeps running, holding its own copy of the preferences pointer. A thread that
  // throws, or cannot be started (system_error), is reported as "preference read task failed".
  auto [answer, answered] = rt::oneshot::channel<NotificationRead>();
  try {
    rt::start_thread("tolv-pref-read", [preferences = std::move(preferences), answer = std::move(answer)]() mutable {
      try {
        (void)answer.send(desktop_messaging::notification_preferences_snapshot(*preferences));
      } catch (...) {
        // Reported to the caller as a failed task through the dropped sender.
      }
    }).detach();
  } catch (const std::system_error&) {
    co_return std::unexpected(std::string_view("preference read task failed"));
  }
  boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor, kPreferenceReadLimit);
  // The awaitable || operator completes with whichever operation finishes first and cancels the
  // other. Index 1 means the timer won, so the read took longer than kPreferenceReadLimit.
  auto first = co_await (answered.recv() || limit.async_wait(boost::asio::use_awaitable));
  if (first.index() == 1) co_return std::unexpected(std::string_view("preference read timed out"));
  auto received = std::get<0>(std::move(first));
  // An empty receive means the thread ended without sending, for example after the exception
  // caught inside it.
  if (!received) co_return std::unexpected(std::string_view("preference read task failed"));
  co_return std::move(*received);
}

// The parser's reason and the input (the first 256 bytes, quoted, without credential),
// so that the caller sees what was refused.
std::string invalid_url(std::string_view reason, std::string_view url) {
  // shown owns the text that input views, so it must stay alive until the return.
  const std::string shown = util::url_for_display(url);
  const std::string_view input = shown;
  constexpr std::size_t kShown = 256;
  if (input.size() <= kShown) return fmt::format("{}: {}", reason, util::debug_quoted(input));
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(input[cut]) & 0xC0) == 0x80) --cut;  // whole characters
  return fmt::format("{}: {}...", reason, util::debug_quoted(input.substr(0, cut)));
}

// The base URL as it will be stored (trimmed, without trailing "/"), or the refusal.
std::expected<std::string, std::string> checked_base_url(std::string_view text) {
  std::string_view base = util::trim_white_space(text);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return std::unexpected(std::string("base_url must not be empty"));
  // parse_absolute_uri needs a scheme, so a bare host such as "api.test" fails here.
  const auto parsed = boost::urls::parse_absolute_uri(base);
  if (!parsed) {
    // The URL standard's reason where it has one: Boost.URL's are parser states ("need more").
    const auto standard = util::check_url(base);
    return std::unexpected(invalid_url(standard ? parsed.error().message() : standard.error(), base));
  }
  const boost::urls::scheme scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return std::unexpected(std::string("base_url must use http or https"));
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) {
    return std::unexpected(std::string("base_url must include a host"));
  }
  // The bearer token travels with every request: never in clear text off this machine.
  if (scheme == boost::urls::scheme::http && !util::is_loopback_host(base)) {
    return std::unexpected(std::string("base_url must use https unless the host is loopback"));
  }
  // Returns a copy of the trimmed view, so the result does not depend on the request's lifetime.
  return std::string(base);
}

}  // namespace

// Reads the store directly on the calling coroutine, with no time limit, unlike the window-closed
// path. A store error is returned as Internal with the store's text.
boost::asio::awaitable<UnaryResult<pb::GetDesktopNotificationPreferencesResponse>>
ClientControlService::get_desktop_notification_preferences(
    Request<pb::GetDesktopNotificationPreferencesRequest> /*request*/) {
  // Without a preference store nothing is stored.
  if (!parts_.notification_preferences) co_return notification_reply({});
  auto snapshot = desktop_messaging::notification_preferences_snapshot(*parts_.notification_preferences);
  if (!snapshot) co_return status_error(StatusCode::kInternal, std::move(snapshot.error()));
  co_return notification_reply(*snapshot);
}

// Passes initialize_only through to the store unchanged. Both a missing store and a store refusal
// are FailedPrecondition, while the get path answers a missing store with a plain reply.
boost::asio::awaitable<UnaryResult<pb::GetDesktopNotificationPreferencesResponse>>
ClientControlService::set_desktop_notification_preferences(
    Request<pb::SetDesktopNotificationPreferencesRequest> request) {
  if (!parts_.notification_preferences) {
    co_return status_error(StatusCode::kFailedPrecondition, "notification preferences are unavailable");
  }
  auto stored = desktop_messaging::update_notification_preferences(
      *parts_.notification_preferences, request.message.desktop_notifications_enabled(),
      request.message.initialize_only());
  if (!stored) co_return status_error(StatusCode::kFailedPrecondition, std::move(stored.error()));
  co_return notification_reply(*stored);
}

boost::asio::awaitable<UnaryResult<pb::StartupPreferences>> ClientControlService::get_startup_preferences_rpc(
    Request<pb::GetStartupPreferencesRequest> /*request*/) {
  // A missing startup store is not an error; the reply just reports supported=false.
  if (!parts_.startup_preferences) co_return startup_reply({});
  auto preferences = parts_.startup_preferences->get_startup_preferences();
  if (!preferences) co_return status_error(StatusCode::kInternal, std::move(preferences.error()));
  co_return startup_reply(*preferences);
}

boost::asio::awaitable<UnaryResult<pb::StartupPreferences>> ClientControlService::set_startup_preferences_rpc(
    Request<pb::SetStartupPreferencesRequest> request) {
  if (!parts_.startup_preferences) {
    co_return status_error(StatusCode::kFailedPrecondition, "startup preferences are unavailable");
  }
  const pb::SetStartupPreferencesRequest& wanted = request.message;
  // A switch the request leaves unset is passed as nullopt, not false, so an omitted field is not
  // sent as an explicit off.
  auto preferences = parts_.startup_preferences->set_startup_preferences(
      wanted.has_launch_on_startup() ? std::optional<bool>(wanted.launch_on_startup()) : std::nullopt,
      wanted.has_start_tunnel_on_startup() ? std::optional<bool>(wanted.start_tunnel_on_startup()) : std::nullopt);
  if (!preferences) co_return status_error(StatusCode::kFailedPrecondition, std::move(preferences.error()));
  co_return startup_reply(*preferences);
}

boost::asio::awaitable<UnaryResult<telemetry_pb::ClientPreferences>> ClientControlService::get_client_preferences(
    Request<pb::GetClientPreferencesRequest> /*request*/) {
  // The reply lists whatever modes the routes state holds now.
  co_return client_preferences_reply(parts_.state->routes().enabled_game_modes());
}

boost::asio::awaitable<UnaryResult<telemetry_pb::ClientPreferences>> ClientControlService::set_enabled_game_modes_rpc(
    Request<pb::SetEnabledGameModesRequest> request) {
  // Copies the repeated field into a vector so it can be moved into the routes state. A refusal
  // from the state is InvalidArgument, and the reply echoes the modes the state returns, not the
  // request.
  std::vector<std::string> modes(request.message.enabled_game_modes().begin(),
                                 request.message.enabled_game_modes().end());
  auto stored = parts_.state->routes().set_enabled_game_modes(std::move(modes));
  if (!stored) co_return status_error(StatusCode::kInvalidArgument, std::move(stored.error()));
  co_return client_preferences_reply(std::move(*stored));
}

boost::asio::awaitable<UnaryResult<pb::NotifyDesktopWindowClosedResponse>>
ClientControlService::notify_desktop_window_closed(Request<pb::NotifyDesktopWindowClosedRequest> /*request*/) {
  // Without a preference store nothing is stored, so nothing is shown.
  if (!parts_.notification_preferences) co_return pb::NotifyDesktopWindowClosedResponse{};
  // Any failure to read preferences, whether timeout, failed task or store error, is logged as a
  // warning and answered with an empty OK reply. Only tray failures below become errors.
  auto read = co_await read_notification_preferences_bounded(parts_.notification_preferences);
  if (!read) {
    skip_close_notification(read.error());
    co_return pb::NotifyDesktopWindowClosedResponse{};
  }
  if (!*read) {
    // The store's own text stays out of the log.
    skip_close_notification("preference read failed");
    co_return pb::NotifyDesktopWindowClosedResponse{};
  }
  const desktop_messaging::NotificationPreferenceSnapshot& preference = **read;
  // The tray prompt is updated only when a preference is stored and enabled. A store that was
  // never initialized shows nothing.
  if (preference.stored && preference.enabled) {
    if (!parts_.tray_prompts) co_return status_error(StatusCode::kInternal, "tray prompt state is unavailable");
    // Off the workers: the prompt lock may be held by the tray's quit dialog for as long
    // as the user leaves it open, and only this call waits for it.
    auto prompting = rt::spawn_blocking(
        "tray prompt update",
        [prompts = parts_.tray_prompts,
         identity = tray::NotificationIdentity{parts_.notification_app_id, parts_.notification_product_name}] {
          return prompts->update_tray_prompt_state(tray::kTrayPromptKey, identity);
        });
    auto prompted = co_await std::move(prompting);
    // The outer failure is the blocking task itself; the inner one is the prompt update's own
    // error, which is passed through as Internal.
    if (!prompted) co_return status_error(StatusCode::kInternal, "tray prompt task failed");
    if (!*prompted) co_return status_error(StatusCode::kInternal, std::move(prompted->error()));
  }
  co_return pb::NotifyDesktopWindowClosedResponse{};
}

boost::asio::awaitable<UnaryResult<pb::SetTolvApiSessionResponse>> ClientControlService::set_tolv_api_session(
    Request<pb::SetTolvApiSessionRequest> request) {
  const pb::SetTolvApiSessionRequest& wanted = request.message;
  // Validation order: URL first, then token. access_token wins when it is non-blank after
  // trimming, and clerk_token is used only when access_token is blank.
  auto base_url = checked_base_url(wanted.base_url());
  if (!base_url) co_return status_error(StatusCode::kInvalidArgument, std::move(base_url.error()));
  std::string_view token = util::trim_white_space(wanted.access_token());
  if (token.empty()) token = util::trim_white_space(wanted.clerk_token());
  if (token.empty()) co_return status_error(StatusCode::kInvalidArgument, "access_token must not be empty");
  // A date before 1970 is an expiry long past, not a token that never expires.
  const std::int64_t expires_at = wanted.expires_at_unix_seconds();
  // Zero means no expiry: (false, 0). A negative time still sets has-expiry with 0 as the time:
  // for example, -5 gives (true, 0). A positive value is passed through as is.
  parts_.state->api().set_api_session(std::move(*base_url), std::string(token), expires_at != 0,
                                      expires_at < 0 ? 0 : static_cast<std::uint64_t>(expires_at));
  // Only the fact of the update is logged, never the URL or the token.
  TOLV_INFO(kTarget, "tolv api session updated");
  co_return pb::SetTolvApiSessionResponse{};
}

boost::asio::awaitable<UnaryResult<pb::ClearTolvApiSessionResponse>> ClientControlService::clear_tolv_api_session(
    Request<pb::ClearTolvApiSessionRequest> /*request*/) {
  // Clearing is unconditional and succeeds even when no session was set.
  parts_.state->api().clear_api_session();
  TOLV_INFO(kTarget, "tolv api session cleared");
  co_return pb::ClearTolvApiSessionResponse{};
}

boost::asio::awaitable<UnaryResult<pb::GetControlPlaneHealthResponse>> ClientControlService::get_control_plane_health(
    Request<pb::GetControlPlaneHealthRequest> /*request*/) {
  // The health reply is built entirely from the shared client state.
  co_return control_plane_health(*parts_.state);
}

}  // namespace tolv::grpc
