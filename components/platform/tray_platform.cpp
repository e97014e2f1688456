/*
 * Records every tray call under one mutex and serves the tray thread's message loop from an event
 * queue. post and destroy_window push events and wake next_event through the condition variable.
 * next_event also makes timer events itself when timer_events_ is on and a timer is set and not
 * held. Each fallible operation first checks its scripted failure and returns it before changing
 * any state. The quit dialog is logged and answered by a scripted callback, which runs outside the
 * lock.
 */
#include "tray_platform.hpp"

#include <algorithm>
#include <utility>

namespace tolv::platform {

HeadlessTrayPlatform::HeadlessTrayPlatform(bool timer_events) : timer_events_(timer_events) {}

// A linear search of failures_. set_failure keeps at most one entry per operation, so the first
// match is the only one. Every caller holds mu_.
std::optional<std::string> HeadlessTrayPlatform::failure(Operation operation) const {
  for (const auto& [op, text] : failures_) {
    if (op == operation) return text;
  }
  return std::nullopt;
}

std::expected<void, std::string> HeadlessTrayPlatform::create_window() {
  std::lock_guard lock(mu_);
  if (auto f = failure(Operation::CreateWindow)) return std::unexpected(*f);
  window_ = true;
  // Clears a quit left over from before, so a new window's loop does not end at once.
  quit_ = false;
  return {};
}

void HeadlessTrayPlatform::destroy_window() {
  std::lock_guard lock(mu_);
  // A second destroy does nothing, so only one Destroyed event is ever queued per window.
  if (!window_) return;
  window_ = false;
  // Dropping the timer stops next_event from making ticks for the destroyed window.
  timer_.reset();
  // The window procedure sees its destruction before anything still queued.
  events_.push_front(TrayEvent{TrayEvent::Kind::Destroyed, 0});
  wake_.notify_all();
}

void HeadlessTrayPlatform::post_quit() {
  std::lock_guard lock(mu_);
  quit_ = true;
  wake_.notify_all();
}

// Queued events come first, oldest first, even after a quit. A quit ends the loop only once the
// queue is empty. With a live timer, it waits up to one period: wait_for returns false on timeout
// with the predicate still false, which becomes a tick. For example, with a 100 ms period and
// nothing posted for 100 ms, the call returns a Timer event. Each call starts a fresh period.
std::optional<TrayEvent> HeadlessTrayPlatform::next_event() {
  std::unique_lock lock(mu_);
  while (true) {
    if (!events_.empty()) {
      const TrayEvent event = events_.front();
      events_.pop_front();
      return event;
    }
    if (quit_) return std::nullopt;
    if (timer_events_ && timer_ && !timer_held_) {
      if (!wake_.wait_for(lock, *timer_, [&] { return !events_.empty() || quit_; })) {
        return TrayEvent{TrayEvent::Kind::Timer, 0};
      }
    } else {
      // The predicate also wakes when a timer becomes active, so set_timer or release_timer moves
      // the loop into the timed wait.
      wake_.wait(lock, [&] { return !events_.empty() || quit_ || (timer_events_ && timer_ && !timer_held_); });
    }
  }
}

std::expected<void, std::string> HeadlessTrayPlatform::set_timer(std::chrono::milliseconds period) {
  std::lock_guard lock(mu_);
  if (auto f = failure(Operation::SetTimer)) return std::unexpected(*f);
  timer_ = period;
  // Setting the timer also lifts any hold, and the notify wakes an untimed wait.
  timer_held_ = false;
  wake_.notify_all();
  return {};
}

void HeadlessTrayPlatform::hold_timer() {
  std::lock_guard lock(mu_);
  timer_held_ = true;
}

void HeadlessTrayPlatform::release_timer() {
  std::lock_guard lock(mu_);
  // Releasing a timer that is not held changes nothing and wakes no one.
  if (!timer_held_) return;
  timer_held_ = false;
  wake_.notify_all();
}

std::uint32_t HeadlessTrayPlatform::small_icon_size() const {
  std::lock_guard lock(mu_);
  return small_icon_size_;
}

std::expected<void, std::string> HeadlessTrayPlatform::create_menu() {
  std::lock_guard lock(mu_);
  if (auto f = failure(Operation::CreateMenu)) return std::unexpected(*f);
  menu_exists_ = true;
  menu_.clear();
  return {};
}

std::expected<void, std::string> HeadlessTrayPlatform::append_menu_item(TrayMenuItem item) {
  std::lock_guard lock(mu_);
  if (auto f = failure(Operation::AppendMenu)) return std::unexpected(*f);
  menu_.push_back(std::move(item));
  return {};
}

std::optional<std::uint32_t> HeadlessTrayPlatform::menu_item_id(std::size_t position) const {
  std::lock_guard lock(mu_);
  if (position >= menu_.size()) return std::nullopt;
  return menu_[position].id;
}

std::expected<void, std::string> HeadlessTrayPlatform::insert_menu_item(std::size_t position, TrayMenuItem item) {
  std::lock_guard lock(mu_);
  if (auto f = failure(Operation::UpdateMenu)) return std::unexpected(*f);
  // The position is clamped to the size, so a position past the end appends. With 3 items,
  // position 10 inserts at index 3.
  menu_.insert(menu_.begin() + static_cast<std::ptrdiff_t>(std::min(position, menu_.size())), std::move(item));
  return {};
}

std::expected<void, std::string> HeadlessTrayPlatform::modify_menu_item(std::size_t position, TrayMenuItem item) {
  std::lock_guard lock(mu_);
  if (auto f = failure(Operation::UpdateMenu)) return std::unexpected(*f);
  // Unlike insert, modify and remove reject a position past the end with their own error text.
  if (position >= menu_.size()) return std::unexpected(std::string("no menu item at that position"));
  menu_[position] = std::move(item);
  return {};
}

std::expected<void, std::string> HeadlessTrayPlatform::remove_menu_item(std::size_t position) {
  std::lock_guard lock(mu_);
  if (auto f = failure(Operation::UpdateMenu)) return std::unexpected(*f);
  if (position >= menu_.size()) return std::unexpected(std::string("no menu item at that position"));
  menu_.erase(menu_.begin() + static_cast<std::ptrdiff_t>(position));
  return {};
}

void HeadlessTrayPlatform::show_menu() {
  std::lock_guard lock(mu_);
  // Only the count of shows is kept, and there is no failure to script.
  ++menus_shown_;
}

void HeadlessTrayPlatform::destroy_menu() {
  std::lock_guard lock(mu_);
  menu_exists_ = false;
  menu_.clear();
}

std::expected<void, std::string> HeadlessTrayPlatform::add_icon(TrayIconHandle icon, std::u16string tool_tip) {
  std::lock_guard lock(mu_);
  if (auto f = failure(Operation::AddIcon)) return std::unexpected(*f);
  icon_ = icon;
  tool_tip_ = std::move(tool_tip);
  return {};
}

std::expected<void, std::string> HeadlessTrayPlatform::modify_icon(TrayIconHandle icon) {
  std::lock_guard lock(mu_);
  if (auto f = failure(Operation::ModifyIcon)) return std::unexpected(*f);
  icon_ = icon;
  // Only modify_icon counts toward icon_changes. add_icon sets the icon without counting.
  ++icon_changes_;
  return {};
}

void HeadlessTrayPlatform::delete_icon() {
  std::lock_guard lock(mu_);
  // Leaves shown_icon() null, meaning no icon is shown.
  icon_ = nullptr;
  tool_tip_.clear();
}

// A scripted failure returns before anything is logged. Otherwise the dialog is logged before it
// is answered. With no answer set, it returns kTrayDialogCancelled, which is 2.
std::expected<std::int32_t, std::string> HeadlessTrayPlatform::show_quit_dialog(const TrayQuitDialog& dialog) {
  std::function<std::int32_t(const TrayQuitDialog&)> answer;
  {
    std::lock_guard lock(mu_);
    if (auto f = failure(Operation::Dialog)) return std::unexpected(*f);
    dialogs_.push_back(dialog);
    answer = answer_;
  }
  // Outside the lock: an answer may drive the tray further, as a modal loop does.
  return answer ? answer(dialog) : kTrayDialogCancelled;
}

void HeadlessTrayPlatform::post(TrayEvent event) {
  std::lock_guard lock(mu_);
  events_.push_back(event);
  wake_.notify_all();
}

void HeadlessTrayPlatform::set_small_icon_size(std::uint32_t size) {
  std::lock_guard lock(mu_);
  small_icon_size_ = size;
}

void HeadlessTrayPlatform::set_failure(Operation operation, std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  // Any earlier entry for the operation is erased first, so each operation has at most one failure
  // text. Passing nullopt just clears it.
  std::erase_if(failures_, [&](const auto& f) { return f.first == operation; });
  if (text) failures_.emplace_back(operation, std::move(*text));
}

void HeadlessTrayPlatform::set_dialog_answer(std::function<std::int32_t(const TrayQuitDialog&)> answer) {
  std::lock_guard lock(mu_);
  answer_ = std::move(answer);
}

std::vector<TrayMenuItem> HeadlessTrayPlatform::menu() const {
  std::lock_guard lock(mu_);
  return menu_;
}

std::size_t HeadlessTrayPlatform::menus_shown() const {
  std::lock_guard lock(mu_);
  return menus_shown_;
}

TrayIconHandle HeadlessTrayPlatform::shown_icon() const {
  std::lock_guard lock(mu_);
  return icon_;
}

std::u16string HeadlessTrayPlatform::tool_tip() const {
  std::lock_guard lock(mu_);
  return tool_tip_;
}

std::size_t HeadlessTrayPlatform::icon_changes() const {
  std::lock_guard lock(mu_);
  return icon_changes_;
}

std::optional<std::chrono::milliseconds> HeadlessTrayPlatform::timer_period() const {
  std::lock_guard lock(mu_);
  return timer_;
}

bool HeadlessTrayPlatform::timer_held() const {
  std::lock_guard lock(mu_);
  return timer_held_;
}

std::vector<TrayQuitDialog> HeadlessTrayPlatform::dialogs() const {
  std::lock_guard lock(mu_);
  return dialogs_;
}

bool HeadlessTrayPlatform::window_exists() const {
  std::lock_guard lock(mu_);
  return window_;
}

}  // namespace tolv::platform
