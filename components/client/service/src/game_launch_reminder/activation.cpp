#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "game_launch_reminder/game_launch_reminder.hpp"
#include "game_launch_reminder/log_target.hpp"
#include "logging/log.hpp"
#include "rt/unless_cancelled.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"

namespace tolv::game_launch_reminder {
namespace {

using interaction_analytics::InteractionOutcome;

void record(const LaunchReminderContext& context, InteractionOutcome event) {
  if (context.enqueue_interaction_event) context.enqueue_interaction_event(event);
}

InteractionOutcome failed(std::string_view error_name, std::string_view stage) {
  return interaction_analytics::InteractionFailed{.error_name = error_name, .failure_stage = stage};
}

InteractionOutcome succeeded(std::string_view result) { return interaction_analytics::InteractionSucceeded{result}; }

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> enable_target_capture_and_wait(
    std::shared_ptr<state::ClientCoreState> state) {
  using Result = std::expected<void, std::string>;
  state::ControlStore& control = state->control();
  if (control.target_capture_applied()) co_return Result{};
  auto lifecycle = control.lifecycle_generation().subscribe();
  control.clear_nonterminal_error_message();
  const bool changed = state->capture().request_target_capture(state::TargetProcessCapture::Enabled);
  if (!changed && !control.target_capture_applied()) state->capture().reapply_target_capture();
  for (;;) {
    if (control.target_capture_applied()) co_return Result{};
    if (control.lifecycle() == state::ClientLifecycle::Errored) {
      auto message = control.snapshot_control().error_message;
      co_return Result(std::unexpected(message.value_or("client lifecycle entered an error state")));
    }
    if (!co_await lifecycle.changed()) {
      co_return Result(std::unexpected(std::string("client lifecycle stream closed while enabling capture")));
    }
    if (control.target_capture_applied()) co_return Result{};
    if (auto message = control.snapshot_control().error_message) co_return Result(std::unexpected(std::move(*message)));
  }
}

boost::asio::awaitable<void> run_silent_capture_activation(LaunchReminderContext context, bool explicit_press) {
  context.system = with_system_defaults(std::move(context.system), *context.state);
  if (!explicit_press) {
    open_notification_ui(context);
    co_return;
  }
  record(context, interaction_analytics::InteractionRequested{});
  // A stop ends the preflight's request; nothing more is done then.
  auto check = rt::unless_cancelled(context.shutdown, launch_reminder_preflight(context));
  auto checked = co_await std::move(check);
  if (!checked) co_return;
  auto& preflight = *checked;
  if (!preflight) {
    record(context, failed("ACTIVATION_PREFLIGHT_FAILED", "preflight"));
    show_capture_recovery_toast(context);
    co_return;
  }
  if (!preflight->capture_inactive) {
    record(context, succeeded("already_enabled"));
    co_return;
  }
  if (!preflight->lifecycle_ready || !preflight->api_session_available || !preflight->driver_running ||
      !preflight->action_allowed) {
    record(context, failed("ACTIVATION_NOT_ACTIONABLE", "preflight"));
    show_capture_recovery_toast(context);
    co_return;
  }
  using namespace boost::asio::experimental::awaitable_operators;
  const state::StateClock& clock = context.state->clock();
  auto enable = enable_target_capture_and_wait(context.state);
  auto limit = clock.sleep_until(clock.now() + kSilentActivationLimit);
  auto raced = co_await (std::move(enable) || std::move(limit));
  std::expected<void, std::string> outcome =
      raced.index() == 0 ? std::get<0>(std::move(raced))
                         : std::expected<void, std::string>(std::unexpected(std::string("target process capture toggle timed out")));
  if (outcome) {
    record(context, succeeded("enabled"));
    co_return;
  }
  TOLV_WARN(kTarget, "silent capture enable failed", {{"error", outcome.error()}});
  record(context, failed("ACTIVATION_COMMAND_FAILED", "command"));
  show_capture_recovery_toast(context);
}

}  // namespace tolv::game_launch_reminder
