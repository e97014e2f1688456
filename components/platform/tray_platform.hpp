#pragma once
// The notification-area side of the desktop, as the tray window uses it: a hidden
// window with its message loop and timer, a pop-up menu, the notification icon and the
// quit dialog. On Linux the headless host records all of it and tests drive it: they
// post clicks and commands, read the menu, the shown icon and the tool tip, and script
// the dialog's answer.
//
// Every call but `post` is made on the tray thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolv::platform {

// An icon as the tray shows it; the tray's renderer owns what it points to.
using TrayIconHandle = const void*;

struct TrayEvent {
  enum class Kind : std::uint8_t {
    Timer,      // the window's timer fired
    Notify,     // the icon's callback; `value` is the mouse message (0x202, 0x203, 0x205, ...)
    Command,    // a menu item was chosen; `value` is its identifier
    Destroyed,  // the window is being destroyed
  };
  Kind kind = Kind::Timer;
  std::uint32_t value = 0;
};

struct TrayMenuItem {
  std::uint32_t id = 0;  // 0 for a separator
  std::string text{};
  bool grayed = false;

  friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};

enum class TrayDialogIcon : std::uint8_t { Information, Warning };

struct TrayQuitDialog {
  std::string window_title;
  std::string title;
  std::string body;
  std::string button;  // the one custom button
  std::uint32_t button_id = 0;
  TrayDialogIcon icon = TrayDialogIcon::Information;
};

// The dialog's answer when it is closed without the button (Esc, Alt+F4, the close box).
inline constexpr std::int32_t kTrayDialogCancelled = 2;

class TrayPlatform {
 public:
  virtual ~TrayPlatform() = default;

  // Window and message loop. `next_event` blocks until an event, and gives none once
  // the window was destroyed and its loop should end.
  virtual std::expected<void, std::string> create_window() = 0;
  virtual void destroy_window() = 0;
  virtual void post_quit() = 0;
  virtual std::optional<TrayEvent> next_event() = 0;
  virtual std::expected<void, std::string> set_timer(std::chrono::milliseconds period) = 0;
  // Holds the timer's events back, its period kept, while the window knows its ticks would
  // find nothing to do; `set_timer` or `release_timer` lets them go again.
  virtual void hold_timer() = 0;
  // Any thread: a held timer's next event comes one period from now.
  virtual void release_timer() = 0;
  [[nodiscard]] virtual std::uint32_t small_icon_size() const = 0;

  // The pop-up menu, by position.
  virtual std::expected<void, std::string> create_menu() = 0;
  virtual std::expected<void, std::string> append_menu_item(TrayMenuItem item) = 0;
  [[nodiscard]] virtual std::optional<std::uint32_t> menu_item_id(std::size_t position) const = 0;
  virtual std::expected<void, std::string> insert_menu_item(std::size_t position, TrayMenuItem item) = 0;
  virtual std::expected<void, std::string> modify_menu_item(std::size_t position, TrayMenuItem item) = 0;
  virtual std::expected<void, std::string> remove_menu_item(std::size_t position) = 0;
  virtual void show_menu() = 0;
  virtual void destroy_menu() = 0;

  // The notification icon; `tool_tip` is at most 127 UTF-16 code units.
  virtual std::expected<void, std::string> add_icon(TrayIconHandle icon, std::u16string tool_tip) = 0;
  virtual std::expected<void, std::string> modify_icon(TrayIconHandle icon) = 0;
  virtual void delete_icon() = 0;

  // Modal: the button identifier pressed, or kTrayDialogCancelled.
  virtual std::expected<std::int32_t, std::string> show_quit_dialog(const TrayQuitDialog& dialog) = 0;
};

class HeadlessTrayPlatform final : public TrayPlatform {
 public:
  enum class Operation : std::uint8_t { CreateWindow, CreateMenu, AppendMenu, UpdateMenu, AddIcon, ModifyIcon, SetTimer, Dialog };

  // With `timer_events`, `next_event` produces a timer event each period that passes
  // without another event, as the system timer does; tests leave it off and post ticks.
  explicit HeadlessTrayPlatform(bool timer_events = true);

  std::expected<void, std::string> create_window() override;
  void destroy_window() override;
  void post_quit() override;
  std::optional<TrayEvent> next_event() override;
  std::expected<void, std::string> set_timer(std::chrono::milliseconds period) override;
  void hold_timer() override;
  void release_timer() override;
  [[nodiscard]] std::uint32_t small_icon_size() const override;
  std::expected<void, std::string> create_menu() override;
  std::expected<void, std::string> append_menu_item(TrayMenuItem item) override;
  [[nodiscard]] std::optional<std::uint32_t> menu_item_id(std::size_t position) const override;
  std::expected<void, std::string> insert_menu_item(std::size_t position, TrayMenuItem item) override;
  std::expected<void, std::string> modify_menu_item(std::size_t position, TrayMenuItem item) override;
  std::expected<void, std::string> remove_menu_item(std::size_t position) override;
  void show_menu() override;
  void destroy_menu() override;
  std::expected<void, std::string> add_icon(TrayIconHandle icon, std::u16string tool_tip) override;
  std::expected<void, std::string> modify_icon(TrayIconHandle icon) override;
  void delete_icon() override;
  std::expected<std::int32_t, std::string> show_quit_dialog(const TrayQuitDialog& dialog) override;

  // ---- driving and reading (any thread) ----
  void post(TrayEvent event);
  void set_small_icon_size(std::uint32_t size);
  // The operation fails with `text` until cleared with nullopt.
  void set_failure(Operation operation, std::optional<std::string> text);
  // Answers the next dialogs; the default closes them (cancel).
  void set_dialog_answer(std::function<std::int32_t(const TrayQuitDialog&)> answer);

  [[nodiscard]] std::vector<TrayMenuItem> menu() const;
  [[nodiscard]] std::size_t menus_shown() const;
  [[nodiscard]] TrayIconHandle shown_icon() const;  // null when no icon is shown
  [[nodiscard]] std::u16string tool_tip() const;
  [[nodiscard]] std::size_t icon_changes() const;
  [[nodiscard]] std::optional<std::chrono::milliseconds> timer_period() const;
  [[nodiscard]] bool timer_held() const;
  [[nodiscard]] std::vector<TrayQuitDialog> dialogs() const;
  [[nodiscard]] bool window_exists() const;

 private:
  std::optional<std::string> failure(Operation operation) const;

  const bool timer_events_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<TrayEvent> events_;
  bool window_ = false;
  bool quit_ = false;
  bool menu_exists_ = false;
  std::vector<TrayMenuItem> menu_;
  std::size_t menus_shown_ = 0;
  TrayIconHandle icon_ = nullptr;
  std::u16string tool_tip_;
  std::size_t icon_changes_ = 0;
  std::optional<std::chrono::milliseconds> timer_;
  bool timer_held_ = false;
  std::uint32_t small_icon_size_ = 16;
  std::vector<std::pair<Operation, std::string>> failures_;
  std::function<std::int32_t(const TrayQuitDialog&)> answer_;
  std::vector<TrayQuitDialog> dialogs_;
};

}  // namespace tolv::platform
