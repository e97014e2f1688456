#pragma once
// The tray's words: one built-in JSON message catalog, the two records read from it and
// the close-to-tray notification built from it. The catalog is read afresh at every use.

#include <expected>
#include <string>
#include <string_view>

namespace tolv::tray {

// Texts may hold "{{product}}"; it is replaced where a text is shown.
inline constexpr std::string_view TRAY_MESSAGE_CATALOG = R"({
  "serviceTray.turnOn": "Resume",
  "serviceTray.turnOff": "Pause",
  "serviceTray.quitMenu": "Quit",
  "serviceTray.quitTitle": "Quit {{product}} completely?",
  "serviceTray.quitBody": "{{product}} will stop running in this lightweight background mode and you will have to open {{product}} to start tunneling again.",
  "serviceTray.activeGameQuitTitle": "Quit {{product}} during your game?",
  "serviceTray.activeGameQuitBody": "Your game is currently using {{product}}. Quitting will stop tunnelling and will interrupt your connection to the match.",
  "serviceTray.closeToTrayTitle": "{{product}} is still running",
  "serviceTray.closeToTrayBody": "{{product}} will keep running in a lightweight background mode after this window is closed. Open {{product}} anytime from the system tray.",
  "serviceTray.quitProduct": "Quit {{product}}"
}
)";

inline constexpr std::string_view kProductPlaceholder = "{{product}}";

// The tray window's texts, placeholders kept.
struct TrayLabels {
  std::string turn_on;
  std::string turn_off;
  std::string quit_menu;
  std::string quit_title;
  std::string quit_body;
  std::string active_game_quit_title;
  std::string active_game_quit_body;
  std::string quit_product;

  friend bool operator==(const TrayLabels&, const TrayLabels&) = default;
};

// The close-to-tray notification's texts, placeholders kept.
struct CloseLabels {
  std::string title;
  std::string body;

  friend bool operator==(const CloseLabels&, const CloseLabels&) = default;
};

// A JSON object holding every key of the record as a string, each once; other keys are
// skipped and only white space may follow. Errors are the JSON reader's text.
[[nodiscard]] std::expected<TrayLabels, std::string> decode_tray_labels(std::string_view json);
[[nodiscard]] std::expected<CloseLabels, std::string> decode_close_labels(std::string_view json);

// The built-in catalog's tray labels; "read tray message catalog: " + the reader's error.
[[nodiscard]] std::expected<TrayLabels, std::string> load_tray_texts();

// Every "{{product}}" replaced by `product_name`, left to right; the inserted name is not
// searched again.
[[nodiscard]] std::string fill_product_placeholder(std::string_view text, std::string_view product_name);

// The close-to-tray toast document for `product_name`, as XML text:
//   <toast><visual><binding template="ToastGeneric"><text>title</text><text>body</text>
//   </binding></visual></toast>
// Errors: "read close notification messages: " + the reader's error (from `catalog`), or
// "set close notification text: ..." when a text can't be carried by XML.
[[nodiscard]] std::expected<std::string, std::string> show_close_to_tray_toast(
    std::string_view product_name, std::string_view catalog = TRAY_MESSAGE_CATALOG);

}  // namespace tolv::tray
