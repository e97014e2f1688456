#include "platform/toast_notifier.hpp"

namespace tolv::platform {

std::expected<void, std::string> HeadlessToastNotifier::show(std::string_view app_id, std::string_view toast_xml) {
  if (app_id.empty()) return std::unexpected(std::string("The parameter is incorrect. (0x80070057)"));
  std::lock_guard lock(mu_);
  if (shown_.size() == kKeptToasts) shown_.pop_front();
  shown_.push_back(ShownToast{std::string(app_id), std::string(toast_xml)});
  return {};
}

std::vector<ShownToast> HeadlessToastNotifier::shown() const {
  std::lock_guard lock(mu_);
  return {shown_.begin(), shown_.end()};
}

std::optional<ShownToast> HeadlessToastNotifier::last_shown() const {
  std::lock_guard lock(mu_);
  if (shown_.empty()) return std::nullopt;
  return shown_.back();
}

}  // namespace tolv::platform
