/*
 * Implements the shared show() helper and the headless notifier. Every headless operation first
 * refuses an empty app id, then, under mu_, returns any scripted failure for that operation before
 * touching state. show_toast keeps a bounded history of toasts together with their handlers.
 * remove_group logs each request and drops the matching toasts. activate and fail look up a stored
 * handler under the lock and call it after releasing the lock. mu_ guards the history, the removal
 * log, the setting and the scripted failures.
 */
#include "platform/toast_notifier.hpp"

#include <fmt/format.h>

namespace tolv::platform {
namespace {

// The failure given for an empty app id. display() renders it as "The parameter is incorrect.
// (0x80070057)".
ToastFailure invalid_argument() {
  return ToastFailure{static_cast<std::int32_t>(0x80070057u), "The parameter is incorrect."};
}

}  // namespace

std::string ToastFailure::display() const {
  // Casting to unsigned keeps a negative HRESULT from printing with a sign. An hresult built from
  // 0x80070057u prints as "(0x80070057)", uppercase and zero-padded to 8 digits.
  return fmt::format("{} (0x{:08X})", message, static_cast<std::uint32_t>(hresult));
}

std::expected<void, std::string> ToastNotifier::show(std::string_view app_id, std::string_view toast_xml) {
  // Default options mean no group, no tag and no handlers.
  auto shown = show_toast(app_id, toast_xml, {});
  if (!shown) return std::unexpected(shown.error().display());
  return {};
}

std::optional<ToastFailure> HeadlessToastNotifier::failure_for(ToastOperation operation) const {
  // failures_ has one slot per ToastOperation value, indexed by the enum's number. A copy is
  // returned, so the scripted failure stays set for later calls. Every caller here holds mu_.
  return failures_[static_cast<std::size_t>(operation)];
}

std::expected<ToastSetting, ToastFailure> HeadlessToastNotifier::setting(std::string_view app_id) {
  // The empty-id check comes before the lock and before the scripted failure, so an empty id
  // always yields the invalid-argument failure.
  if (app_id.empty()) return std::unexpected(invalid_argument());
  std::lock_guard lock(mu_);
  if (auto failure = failure_for(ToastOperation::Setting)) return std::unexpected(std::move(*failure));
  return setting_;
}

std::expected<void, ToastFailure> HeadlessToastNotifier::show_toast(std::string_view app_id,
                                                                     std::string_view toast_xml,
                                                                     ToastOptions options) {
  if (app_id.empty()) return std::unexpected(invalid_argument());
  std::lock_guard lock(mu_);
  if (auto failure = failure_for(ToastOperation::Show)) return std::unexpected(std::move(*failure));
  // The history holds at most kKeptToasts entries. Once it is full, the oldest is dropped before
  // the push, so the 17th toast evicts the first.
  if (shown_.size() == kKeptToasts) shown_.pop_front();
  // Handlers are stored beside the toast, but shown() and last_shown() return only the ShownToast
  // part.
  shown_.push_back(Entry{ShownToast{std::string(app_id), std::string(toast_xml), std::move(options.group),
                                    std::move(options.tag)},
                         std::move(options.handlers)});
  return {};
}

std::expected<void, ToastFailure> HeadlessToastNotifier::remove_group(std::string_view app_id,
                                                                       std::string_view group) {
  if (app_id.empty()) return std::unexpected(invalid_argument());
  std::lock_guard lock(mu_);
  if (auto failure = failure_for(ToastOperation::RemoveGroup)) return std::unexpected(std::move(*failure));
  // The request is logged even when no toast matches. Erasing shifts the later entries, so indexes
  // given to activate and fail refer to the history as it is now.
  removed_.emplace_back(app_id, group);
  // Both app id and group must match, so another app's toasts in the same group stay.
  std::erase_if(shown_, [&](const Entry& e) { return e.toast.app_id == app_id && e.toast.group == group; });
  return {};
}

void HeadlessToastNotifier::set_setting(ToastSetting setting) {
  std::lock_guard lock(mu_);
  setting_ = setting;
}

void HeadlessToastNotifier::set_failure(ToastOperation operation, std::optional<ToastFailure> failure) {
  std::lock_guard lock(mu_);
  failures_[static_cast<std::size_t>(operation)] = std::move(failure);
}

std::vector<ShownToast> HeadlessToastNotifier::shown() const {
  std::lock_guard lock(mu_);
  std::vector<ShownToast> out;
  out.reserve(shown_.size());
  for (const Entry& e : shown_) out.push_back(e.toast);
  return out;
}

std::optional<ShownToast> HeadlessToastNotifier::last_shown() const {
  std::lock_guard lock(mu_);
  if (shown_.empty()) return std::nullopt;
  return shown_.back().toast;
}

std::vector<std::pair<std::string, std::string>> HeadlessToastNotifier::removed_groups() const {
  std::lock_guard lock(mu_);
  return removed_;
}

// The handler runs without the lock, as the system calls it apart from the notifier.
bool HeadlessToastNotifier::activate(std::size_t index, std::expected<std::string, ToastFailure> arguments) {
  // The handler is copied under the lock and called after it is released. This lets the handler
  // call back into the notifier without locking mu_ again on the same thread.
  std::function<void(std::expected<std::string, ToastFailure>)> handler;
  {
    std::lock_guard lock(mu_);
    // Returns false for an index past the history or a toast shown without an on_activated
    // handler.
    if (index >= shown_.size() || !shown_[index].handlers.on_activated) return false;
    handler = shown_[index].handlers.on_activated;
  }
  handler(std::move(arguments));
  return true;
}

bool HeadlessToastNotifier::fail(std::size_t index, std::optional<std::int32_t> error_code) {
  std::function<void(std::optional<std::int32_t>)> handler;
  {
    std::lock_guard lock(mu_);
    // Same rules as activate, for the on_failed handler.
    if (index >= shown_.size() || !shown_[index].handlers.on_failed) return false;
    handler = shown_[index].handlers.on_failed;
  }
  handler(error_code);
  return true;
}

}  // namespace tolv::platform
