/*
 * Builds two notifications as XML element trees and shows them through the context's notifier. The
 * launch reminder needs the UI executable's folder to hold notification/hero.png, which becomes a
 * file URL for its hero image. Its optional button carries kTurnOnArguments, and activating it
 * spawns the silent capture activation on the given executor. The recovery toast is text only, and
 * any activation of it opens the notification UI. A failed show is returned as an error string by
 * the reminder and only logged by the recovery toast; after a successful show, both block the
 * calling thread for kAfterShowPause.
 */
#include <fmt/format.h>

#include <thread>
#include <utility>

#include "game_launch_reminder/game_launch_reminder.hpp"
#include "game_launch_reminder/log_target.hpp"
#include "logging/log.hpp"
#include "main/routines/routines.hpp"
#include "rt/spawn.hpp"

namespace tolv::game_launch_reminder {
namespace {

namespace fs = std::filesystem;

// Each successful show blocks the calling thread this long before returning. A show that fails
// returns at once.
constexpr std::chrono::milliseconds kAfterShowPause{10};

using Attributes = std::vector<std::pair<std::string, std::string>>;

// Assembles one node from its parts, moving each one in. The defaults give an element with no
// attributes, no text and no children.
platform::XmlElement element(std::string name, Attributes attributes = {}, std::string inner_text = {},
                             std::vector<platform::XmlElement> children = {}) {
  platform::XmlElement out;
  out.name = std::move(name);
  out.attributes = std::move(attributes);
  out.inner_text = std::move(inner_text);
  out.children = std::move(children);
  return out;
}

// The id attribute tells apart the lines of one toast; both toasts number theirs "1" and "2".
platform::XmlElement text_element(std::string_view id, std::string text) {
  return element("text", {{"id", std::string(id)}}, std::move(text));
}

// The toast's only child is visual. Anything pushed onto toast.children later, as
// launch_reminder_toast does with actions, therefore lands after visual as its sibling, which is
// the order the test's expected XML shows.
platform::XmlElement generic_toast(Attributes toast_attributes, std::vector<platform::XmlElement> binding_children) {
  platform::XmlElement binding = element("binding", {{"template", "ToastGeneric"}}, {}, std::move(binding_children));
  return element("toast", std::move(toast_attributes), {}, {element("visual", {}, {}, {std::move(binding)})});
}

// Opening the UI is best effort: a failure is logged with its error and never reaches the caller,
// so a toast's click handler cannot fail.
void open_ui_or_warn(const decltype(ReminderSystem::open_ui)& open_ui, const std::optional<fs::path>& ui_executable) {
  if (auto opened = open_ui(ui_executable); !opened) {
    TOLV_WARN(kTarget, "notification ui open failed", {{"error", opened.error()}});
  }
}

}  // namespace

// The product name goes into the texts unescaped; escaping happens in to_xml, as the test's "A&B"
// case shows.
platform::XmlElement launch_reminder_toast(std::string_view product_name, std::string_view hero_url,
                                           bool offer_button) {
  platform::XmlElement toast = generic_toast(
      {{"duration", "long"}},
      {element("image", {{"placement", "hero"},
                         {"src", std::string(hero_url)},
                         {"alt", fmt::format("{} logo", product_name)}}),
       text_element("1", fmt::format("Turn on {} tunneling for this CS2 session?", product_name)),
       text_element("2", fmt::format("Your CS2 session can be improved by enabling {}.", product_name))});
  // Without the button no actions element is added at all, so the toast offers only a click on its
  // body.
  if (offer_button) {
    platform::XmlElement action = element("action", {{"content", fmt::format("Turn on {}", product_name)},
                                                     {"arguments", std::string(kTurnOnArguments)}});
    toast.children.push_back(element("actions", {}, {}, {std::move(action)}));
  }
  return toast;
}

platform::XmlElement capture_recovery_toast(std::string_view product_name) {
  return generic_toast({}, {text_element("1", fmt::format("{} couldn\u2019t turn on", product_name)),
                            text_element("2", fmt::format("Open {} to finish setup.", product_name))});
}

std::expected<void, std::string> show_launch_reminder_toast(const LaunchReminderContext& context, bool offer_button,
                                                            const boost::asio::any_io_executor& ex) {
  // The checks run in this order, and each returns its own message. Nothing reaches the notifier
  // while the UI path, its folder, the hero or its URL is unusable.
  if (!context.ui_executable) return std::unexpected(std::string("notification UI executable is unavailable"));
  const fs::path folder = context.ui_executable->parent_path();
  // A bare file name has an empty parent path, which leaves no folder to look in.
  if (folder.empty()) return std::unexpected(std::string("notification resource directory is unavailable"));
  const fs::path hero = folder / "notification" / "hero.png";
  std::error_code ec;
  // With an error code, is_regular_file reports false instead of throwing. A folder in the hero's
  // place, a missing file and an unreadable entry all read as missing.
  if (!fs::is_regular_file(hero, ec)) return std::unexpected("notification hero is missing: " + hero.string());
  const auto url = main::file_url_of_path(hero);
  if (!url) return std::unexpected("build launch reminder: invalid notification hero path: " + hero.string());
  const std::string xml = launch_reminder_toast(context.product_name, *url, offer_button).to_xml();

  platform::ToastOptions options;
  // The handler copies the whole context and the executor because it may run after this function
  // has returned. Arguments that read but differ from kTurnOnArguments end here. Unreadable
  // arguments still spawn the activation, with has_value() false telling it that no button click
  // was read.
  options.handlers.on_activated = [context, ex](std::expected<std::string, platform::ToastFailure> arguments) {
    // A click on the toast's body carries no arguments: nothing to do.
    if (arguments && *arguments != kTurnOnArguments) return;
    (void)rt::spawn(ex, "silent capture activation", run_silent_capture_activation(context, arguments.has_value()));
  };
  // The notifier's error is prefixed and returned, and no pause follows a failed show.
  if (auto shown = context.system.notifier->show_toast(context.app_id, xml, std::move(options)); !shown) {
    return std::unexpected("show launch reminder: " + shown.error().display());
  }
  std::this_thread::sleep_for(kAfterShowPause);
  return {};
}

void show_capture_recovery_toast(const LaunchReminderContext& context) {
  const std::string xml = capture_recovery_toast(context.product_name).to_xml();
  platform::ToastOptions options;
  // Only open_ui and the path are copied into the handler, not the whole context. The arguments,
  // readable or not, are ignored, so every activation opens the UI.
  options.handlers.on_activated = [open_ui = context.system.open_ui,
                                   ui = context.ui_executable](std::expected<std::string, platform::ToastFailure>) {
    open_ui_or_warn(open_ui, ui);
  };
  // A failure here is logged, not returned, so the caller cannot tell a shown toast from one that
  // failed.
  if (auto shown = context.system.notifier->show_toast(context.app_id, xml, std::move(options)); !shown) {
    TOLV_WARN(kTarget, "capture enable recovery notification failed",
              {{"error", "show recovery notification: " + shown.error().display()}});
    return;
  }
  std::this_thread::sleep_for(kAfterShowPause);
}

// The same best-effort open that a recovery toast's click uses, offered to callers outside a
// toast.
void open_notification_ui(const LaunchReminderContext& context) {
  open_ui_or_warn(context.system.open_ui, context.ui_executable);
}

}  // namespace tolv::game_launch_reminder
