/*
 * Decodes the tray's JSON message catalog into label records and builds the close-to-tray toast
 * XML from it. One template, decode_record, walks a JSON object with the reader and fills a record
 * through a table that maps each catalog key to a string member. The tray table and the close
 * table each name only their own keys, so each record skips the other's keys.
 * show_close_to_tray_toast decodes the close labels, replaces the product placeholder, and nests
 * the two texts in binding, visual and toast elements before writing them out.
 */
#include "tray/tray_texts.hpp"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/toast_xml.hpp"
#include "proto/json/json_reader.hpp"

namespace tolv::tray {
namespace {

using platform::XmlElement;
using platform::xml_character_data;

using proto_json::JsonError;
using proto_json::JsonReader;

// The same text is used at both places where input ends before a value, and it is reported at the
// input's end offset.
constexpr std::string_view kEofValue = "EOF while parsing a value";

// Pairs a catalog key with a pointer to the std::string member it fills.
template <class Record>
struct Member {
  std::string_view key;
  std::string Record::*field;
};

constexpr std::array<Member<TrayLabels>, 8> kTrayMembers{{
    {"serviceTray.turnOn", &TrayLabels::turn_on},
    {"serviceTray.turnOff", &TrayLabels::turn_off},
    {"serviceTray.quitMenu", &TrayLabels::quit_menu},
    {"serviceTray.quitTitle", &TrayLabels::quit_title},
    {"serviceTray.quitBody", &TrayLabels::quit_body},
    {"serviceTray.activeGameQuitTitle", &TrayLabels::active_game_quit_title},
    {"serviceTray.activeGameQuitBody", &TrayLabels::active_game_quit_body},
    {"serviceTray.quitProduct", &TrayLabels::quit_product},
}};

constexpr std::array<Member<CloseLabels>, 2> kCloseMembers{{
    {"serviceTray.closeToTrayTitle", &CloseLabels::title},
    {"serviceTray.closeToTrayBody", &CloseLabels::body},
}};

// One JSON object of string members into `Record`; every member is required.
template <class Record, std::size_t N>
std::expected<Record, std::string> decode_record(std::string_view json, std::string_view type_name,
                                                 const std::array<Member<Record>, N>& members) {
  JsonReader reader(json);
  auto fail = [](JsonError error) { return std::unexpected(error.display()); };
  const auto open = reader.peek_after_whitespace();
  if (!open) return fail(reader.syntax_error_at(kEofValue, json.size()));
  if (*open != '{') return fail(reader.invalid_type_here(fmt::format("struct {}", type_name)));
  // This call is paired with leave_level below; step then moves past the '{' that was just peeked.
  if (auto s = reader.enter_level(); !s) return fail(std::move(s.error()));
  reader.step();

  Record record;
  // One flag per table entry, all starting false, used to spot duplicates in the loop and missing
  // keys after it.
  std::array<bool, N> seen{};
  bool first = true;
  while (true) {
    auto key = reader.next_json_member(first);
    if (!key) return fail(std::move(key.error()));
    // An empty answer means the object has no further members.
    if (!*key) break;
    // The offset right after the key marks a duplicate's position. In {T,T,B}, where T is the
    // 34-character title member, the second key ends at 1+34+1+30 = 66, the column the error
    // reports.
    const std::size_t key_end = reader.offset();
    std::size_t index = N;
    for (std::size_t i = 0; i < N; ++i) {
      if (members[i].key == **key) {
        index = i;
        break;
      }
    }
    // The colon is read before the lookup result is used, so unknown keys are consumed the same
    // way as known ones.
    if (auto s = reader.read_colon(); !s) return fail(std::move(s.error()));
    if (index == N) {
      // The value of an unknown key is skipped whole, however deeply it nests.
      if (auto s = reader.skip_json_value(); !s) return fail(std::move(s.error()));
      continue;
    }
    // A repeated known key fails even when both values agree, and the value after it is not read.
    if (seen[index]) {
      return fail(reader.error_at_offset(fmt::format("duplicate field `{}`", members[index].key), key_end));
    }
    seen[index] = true;
    const auto quote = reader.peek_after_whitespace();
    if (!quote) return fail(reader.syntax_error_at(kEofValue, json.size()));
    // Only a JSON string fills a label; numbers, null, objects and arrays fail with the reader's
    // type error.
    if (*quote != '"') return fail(reader.invalid_type_here("a string"));
    auto text = reader.read_string();
    if (!text) return fail(std::move(text.error()));
    record.*(members[index].field) = std::string(*text);
  }
  for (std::size_t i = 0; i < N; ++i) {
    // Reported where the reader now stands, after the closing brace. {"…Title":"T"} is 36
    // characters, so a missing body is reported at column 36.
    if (!seen[i]) return fail(reader.error_here(fmt::format("missing field `{}`", members[i].key)));
  }
  reader.leave_level();
  // finish fails on anything but white space after the object.
  if (auto s = reader.finish(); !s) return fail(std::move(s.error()));
  return record;
}

}  // namespace

std::expected<TrayLabels, std::string> decode_tray_labels(std::string_view json) {
  return decode_record(json, "TrayLabels", kTrayMembers);
}

std::expected<CloseLabels, std::string> decode_close_labels(std::string_view json) {
  return decode_record(json, "CloseLabels", kCloseMembers);
}

std::expected<TrayLabels, std::string> load_tray_texts() {
  // The catalog is decoded afresh on every call; nothing is cached.
  auto labels = decode_tray_labels(TRAY_MESSAGE_CATALOG);
  if (!labels) return std::unexpected("read tray message catalog: " + labels.error());
  return labels;
}

std::string fill_product_placeholder(std::string_view text, std::string_view product_name) {
  std::string out;
  out.reserve(text.size());
  while (true) {
    // Each search starts after the last replacement, so an inserted name that itself holds the
    // placeholder is never expanded: "{{product}}" filled with the name "{{product}}" stays as it
    // was.
    const std::size_t at = text.find(kProductPlaceholder);
    if (at == std::string_view::npos) break;
    out.append(text.substr(0, at));
    out.append(product_name);
    text.remove_prefix(at + kProductPlaceholder.size());
  }
  out.append(text);
  return out;
}

std::expected<std::string, std::string> show_close_to_tray_toast(std::string_view product_name,
                                                                 std::string_view catalog) {
  auto labels = decode_close_labels(catalog);
  if (!labels) return std::unexpected("read close notification messages: " + labels.error());

  XmlElement binding{"binding", {{"template", "ToastGeneric"}}, {}, {}};
  // Title first, then body, which is the order of the two text elements in the toast.
  for (const std::string* label : {&labels->title, &labels->body}) {
    std::string text = fill_product_placeholder(*label, product_name);
    // The check runs after filling, so both the catalog text and the product name must be
    // characters XML can carry.
    if (!xml_character_data(text)) {
      return std::unexpected(std::string("set close notification text: The parameter is incorrect. (0x80070057)"));
    }
    binding.children.push_back(XmlElement{"text", {}, std::move(text), {}});
  }
  XmlElement visual{"visual", {}, {}, {}};
  visual.children.push_back(std::move(binding));
  XmlElement toast{"toast", {}, {}, {}};
  toast.children.push_back(std::move(visual));

  // Escaping happens while writing: & < > become entities, and a carriage return becomes a
  // character reference.
  std::string document;
  toast.write(document);
  return document;
}

}  // namespace tolv::tray
