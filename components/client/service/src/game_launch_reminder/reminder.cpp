/*
 * Runs the game-launch reminder task and the preflight it consults. The task scans for the target
 * executable on the blocking pool and remembers the last successful result. On a
 * stopped-to-running edge it runs launch_reminder_preflight, whose answer leads to nothing, a
 * suppression log line, or a toast with or without its button. The preflight reads capture and
 * lifecycle state and checks the driver on the blocking pool. With an API session it also asks the
 * app bootstrap whether maintenance blocks the action. with_system_defaults runs before the loop
 * so that every ReminderSystem hook is callable.
 */
#include "game_launch_reminder/game_launch_reminder.hpp"

#include <stdexcept>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "control_plane/api/api_request.hpp"
#include "game_launch_reminder/log_target.hpp"
#include "logging/log.hpp"
#include "platform/process_lister.hpp"
#include "proto/json/tolv_api_json.hpp"
#include "routing/api_unauthorized.hpp"
#include "runtime/controller/runtime_failures.hpp"
#include "rt/blocking.hpp"
#include "rt/spawn.hpp"
#include "rt/unless_cancelled.hpp"
#include "state/api_session/api_session_waits.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "tls/crypto_provider.hpp"
#include "tls/http_client.hpp"
#include "tray/ui_launch.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::game_launch_reminder {
namespace {

namespace api = ::tolv::api::v1;

// Bounds for the preflight: the bootstrap request times out after 5 s, and the wait and margin are
// handed to next_api_session once a session exists.
constexpr std::chrono::seconds kBootstrapTimeout{5};
constexpr std::chrono::seconds kSessionWait{5};
constexpr std::chrono::seconds kSessionMargin{30};
constexpr std::string_view kAppBootstrapPath = "/v1/app-bootstrap";

// Whether the app bootstrap lets the button act: not while maintenance is on.
boost::asio::awaitable<std::expected<bool, std::string>> bootstrap_allows_action(state::ClientCoreState& state,
                                                                                 state::ApiSessionRef session) {
  using Result = std::expected<bool, std::string>;
  // A client constructor that throws is turned into an error result, so the exception never leaves
  // the coroutine.
  tls::ensure_crypto_provider();
  std::shared_ptr<const tls::HttpClient> client;
  try {
    client = tls::new_http_client({.request_timeout = kBootstrapTimeout});
  } catch (const std::exception& e) {
    co_return Result(std::unexpected(std::string("build app bootstrap client: ") + e.what()));
  }
  // Trailing slashes are stripped so the path joins with exactly one: a base ending in "///" still
  // yields a single slash before "v1/app-bootstrap".
  std::string_view base = session->base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  tls::HttpRequest request;
  request.method = tls::HttpMethod::Get;
  request.url = std::string(base) + std::string(kAppBootstrapPath);
  // The headers come only from the session and the state's client instance id; no body is set for
  // this GET.
  control_plane::apply_api_client_headers(request, *session,
                                          control_plane::client_instance_id_text(state.client_instance_id()));
  // Made first, then awaited: GCC 12 destroys by-value arguments of a coroutine called
  // inside co_await twice.
  auto send = routing::handle_api_unauthorized(*client, std::move(request), state, session);
  auto sent = co_await std::move(send);
  if (!sent) co_return Result(std::unexpected("request app bootstrap: " + sent.error().display()));
  // Only a 2xx status counts; a 500 becomes an error starting "app bootstrap rejected", which the
  // preflight logs while leaving action_allowed false.
  if (sent->status < 200 || sent->status > 299) {
    co_return Result(
        std::unexpected("app bootstrap rejected: api returned " + control_plane::status_text(sent->status)));
  }
  auto body = sent->take_body();
  if (!body) co_return Result(std::unexpected("decode app bootstrap: " + body.error().display()));
  auto decoded = proto_json::decode_get_app_bootstrap_response(*body);
  if (!decoded) co_return Result(std::unexpected("decode app bootstrap: " + decoded.error().display()));
  // Maintenance blocks only when it is present, enabled and active: enabled but inactive still
  // allows the button, and a body of {} allows it.
  const bool maintenance = decoded->has_maintenance() && decoded->maintenance().enabled() && decoded->maintenance().active();
  co_return Result(!maintenance);
}

}  // namespace

// Each hook is replaced only when empty, so a test can inject some hooks and keep the real ones
// for the rest; with no notifier given, a headless one is used.
ReminderSystem with_system_defaults(ReminderSystem system, const state::ClientCoreState& state) {
  if (!system.process_running) {
    system.process_running = [](std::string_view exe) { return platform::is_process_running(exe); };
  }
  if (!system.driver_running) {
    system.driver_running = [] { return runtime::netfilter_driver_running(); };
  }
  if (!system.notifier) system.notifier = std::make_shared<platform::HeadlessToastNotifier>();
  if (!system.open_ui) system.open_ui = [](const auto& path) { return tray::open_tray_ui(path); };
  if (!system.wait_scan_interval) {
    // Races the token's cancellation against a sleep of kReminderScanInterval on the state's
    // clock; index 1 means the sleep finished first, which gives true.
    system.wait_scan_interval = [clock = state.shared_clock()](rt::CancellationToken token) -> boost::asio::awaitable<bool> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto raced = co_await (token.cancelled() || clock->sleep_until(clock->now() + kReminderScanInterval));
      co_return raced.index() == 1;
    };
  }
  return system;
}

boost::asio::awaitable<bool> wait_reminder_scan_interval(const state::ClientCoreState& state,
                                                         rt::CancellationToken token) {
  // Builds a whole default system only to borrow its wait, so this wait uses the same interval and
  // clock as the task's default.
  auto wait = with_system_defaults({}, state).wait_scan_interval;
  co_return co_await wait(std::move(token));
}

boost::asio::awaitable<std::expected<LaunchReminderPreflight, std::string>> launch_reminder_preflight(
    LaunchReminderContext context) {
  using Result = std::expected<LaunchReminderPreflight, std::string>;
  // context.state is dereferenced unchecked, so the context must carry a state.
  state::ClientCoreState& state = *context.state;
  LaunchReminderPreflight answer;
  // With capture already applied, every field stays false, so capture_inactive is false and the
  // loop treats routing as on; past this line capture_inactive is always true.
  if (state.control().target_capture_applied()) co_return Result(answer);
  answer.lifecycle_ready = state.control().lifecycle() == state::ClientLifecycle::Ready;
  answer.capture_inactive = !state.control().target_capture_applied();

  // A failed job, such as a hook that throws, fails the whole preflight, while a driver that
  // simply is not running only leaves driver_running false.
  auto job = rt::spawn_blocking(std::string("driver status"), context.system.driver_running);
  auto driver = co_await std::move(job);
  if (!driver) co_return Result(std::unexpected("driver status task failed: " + driver.error().reason));
  answer.driver_running = driver->has_value();

  // Without a current session nothing is waited for or requested: the answer returns with
  // api_session_available false.
  if (!state.api().current_api_session()) co_return Result(answer);
  // When next_api_session yields no session, the current one is used instead; only when both are
  // empty does the answer stop here.
  auto wait = state::next_api_session(state.api(), kSessionWait, kSessionMargin, std::nullopt);
  state::ApiSessionRef session = co_await std::move(wait);
  if (!session) session = state.api().current_api_session();
  if (!session) co_return Result(answer);
  answer.api_session_available = true;

  auto fetch = bootstrap_allows_action(state, session);
  auto allowed = co_await std::move(fetch);
  // A failed fetch is logged at DEBUG and leaves action_allowed false instead of failing the
  // preflight, so the toast can still appear without its button.
  if (!allowed) {
    TOLV_DEBUG(kTarget, "launch reminder app bootstrap unavailable", {{"error", allowed.error()}});
    co_return Result(answer);
  }
  answer.action_allowed = *allowed;
  co_return Result(answer);
}

boost::asio::awaitable<void> run_game_launch_reminder(std::string target_exe, LaunchReminderContext context,
                                                      rt::CancellationToken token) {
  // The hooks are filled in and the shutdown token is set before any scan, so the preflight and
  // the toast's activation see the same hooks and the same stop.
  context.system = with_system_defaults(std::move(context.system), *context.state);
  context.shutdown = token;
  // The executor is captured once for show_launch_reminder_toast, which starts the activation on
  // it.
  const auto ex = co_await boost::asio::this_coro::executor;
  bool reminded = false;
  // last_running stays empty until the first successful scan, so a game already running at
  // start-up never counts as a start: the scans true, false, true remind only on the third.
  std::optional<bool> last_running;
  for (;;) {
    if (token.is_cancelled()) co_return;
    auto job = rt::spawn_blocking(std::string("game process scan"),
                                  [scan = context.system.process_running, target_exe] { return scan(target_exe); });
    auto scanned = co_await std::move(job);
    // Neither a failed job nor a failed scan updates last_running, so true, failure, true is still
    // not an edge.
    if (!scanned) {
      TOLV_DEBUG(kTarget, "game process scan task failed", {{"error", scanned.error().reason}});
    } else if (!*scanned) {
      TOLV_DEBUG(kTarget, "game process scan failed", {{"error", scanned->error()}});
    } else {
      if (token.is_cancelled()) co_return;
      const bool running = **scanned;
      const bool due = running && last_running == false && !reminded;
      last_running = running;
      if (due) {
        // Its app bootstrap request ends with the stop.
        auto check = rt::unless_cancelled(token, launch_reminder_preflight(context));
        auto checked = co_await std::move(check);
        // An empty result means the token fired during the preflight; either way the task ends
        // without showing anything.
        if (!checked || token.is_cancelled()) co_return;
        auto& preflight = *checked;
        if (!preflight) {
          TOLV_DEBUG(kTarget, "launch reminder preflight failed", {{"error", preflight.error()}});
        } else if (!preflight->capture_inactive) {
          // Routing is on already: the next game start may remind.
        } else if (!preflight->driver_running) {
          // reminded stays false here, so the next stopped-to-running edge runs the preflight
          // again.
          TOLV_INFO(kTarget, "game launch reminder suppressed", {{"reason", "driver_unavailable"}});
        } else {
          // The button is offered only with a Ready lifecycle, a session, and a bootstrap that
          // allows the action; otherwise the toast still shows, without it.
          const bool offer = preflight->lifecycle_ready && preflight->api_session_available && preflight->action_allowed;
          // reminded is set before showing, so a toast that fails to show still uses up the run's
          // one reminder.
          reminded = true;
          if (auto shown = show_launch_reminder_toast(context, offer, ex); !shown) {
            TOLV_WARN(kTarget, "game launch reminder failed", {{"error", shown.error()}});
          }
        }
      }
    }
    // Each wait gets a clone of the token; a false result, meaning the token was cancelled first,
    // ends the task.
    auto wait = context.system.wait_scan_interval(token.clone());
    if (!co_await std::move(wait)) co_return;
  }
}

// The join handle from rt::spawn is discarded, so nothing observes the task's end.
void spawn_game_launch_reminder(const boost::asio::any_io_executor& ex, std::string target_exe,
                                LaunchReminderContext context, rt::CancellationToken token) {
  (void)rt::spawn(ex, "game launch reminder",
                  run_game_launch_reminder(std::move(target_exe), std::move(context), std::move(token)));
}

}  // namespace tolv::game_launch_reminder
