/*
 * Builds Sentry crash events and envelopes. A DSN is parsed into parts that give the envelope URL
 * and auth header; the current stack is captured with one debug image per module its frames fall
 * in; event facts become a JSON event with an exception stacktrace and ELF debug images. Scrubbing
 * removes personal members, redacts or drops message, exception and module text, strips frame
 * variables and forces every string to UTF-8, before the event is serialized as the three lines of
 * an envelope.
 */
#include "error_monitoring/crash_event.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/stacktrace/safe_dump_to.hpp>
#include <fmt/format.h>

#include "error_monitoring/loaded_modules.hpp"
#include "error_monitoring/redaction.hpp"
#include "error_monitoring/symbolize.hpp"
#include "util/hex.hpp"
#include "util/url_check.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace tolv::error_monitoring {
namespace {

namespace json = boost::json;

// Sent as sentry_client in the auth header.
constexpr std::string_view kClientName = "tolv-service/0.1.0";

// A v4 UUID without dashes: 32 hex digits.
std::string event_id() {
  std::string id = util::new_uuid_v4();
  std::erase(id, '-');
  return id;
}

double unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Microsecond precision kept as fractional seconds.
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(since).count()) / 1e6;
}

// Drops "vars" from every frame; any other shape of stacktrace or frames is left untouched.
void erase_frame_vars(json::value* stacktrace) {
  if (!stacktrace || !stacktrace->is_object()) return;
  json::value* frames = stacktrace->get_object().if_contains("frames");
  if (!frames || !frames->is_array()) return;
  for (json::value& frame : frames->get_array()) {
    if (frame.is_object()) frame.get_object().erase("vars");
  }
}

void erase_stack_vars(json::object& holder) {
  erase_frame_vars(holder.if_contains("stacktrace"));
  erase_frame_vars(holder.if_contains("raw_stacktrace"));
}

// Each entry of "values" (or the array itself, as older events write it).
template <class Fn>
void for_each_value(json::object& event, std::string_view member, Fn&& fn) {
  json::value* list = event.if_contains(member);
  if (!list) return;
  // A bare array is used directly; an object supplies its "values" array; anything else yields no
  // entries.
  json::array* values = list->is_array() ? &list->get_array() : nullptr;
  if (list->is_object()) {
    json::value* inner = list->get_object().if_contains("values");
    if (inner && inner->is_array()) values = &inner->get_array();
  }
  if (!values) return;
  for (json::value& entry : *values) {
    if (entry.is_object()) fn(entry.get_object());
  }
}

// Every string, member names too, as valid UTF-8: a module's path or a record from disk
// may hold any bytes, and the server refuses an envelope that is not UTF-8 JSON.
void make_valid_utf8(json::value& value) {
  if (value.is_string()) {
    if (!util::is_valid_utf8(value.get_string())) value = util::utf8_lossy(value.get_string());
  } else if (value.is_array()) {
    for (json::value& item : value.get_array()) make_valid_utf8(item);
  } else if (value.is_object()) {
    json::object& object = value.get_object();
    // Names are rebuilt only when one is invalid; if two names become the same after replacement,
    // the later member's value wins.
    const bool names_valid = std::ranges::all_of(
        object, [](const json::key_value_pair& member) { return util::is_valid_utf8(member.key()); });
    if (!names_valid) {
      json::object renamed;
      for (json::key_value_pair& member : object) renamed[util::utf8_lossy(member.key())] = std::move(member.value());
      object = std::move(renamed);
    }
    // Values are fixed after the names, recursing into nested arrays and objects.
    for (json::key_value_pair& member : object) make_valid_utf8(member.value());
  }
}

}  // namespace

// Keeps what follows the last slash or backslash, e.g. "C:\\app\\lib.so" gives "lib.so"; a path
// without separators is returned whole.
std::string_view module_file_name(std::string_view path) {
  const std::size_t separator = path.find_last_of("/\\");
  return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

std::optional<Dsn> parse_dsn(std::string_view text) {
  const auto url = util::check_url(text);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) return std::nullopt;
  if (url->username.empty() || url->has_query || url->has_fragment) return std::nullopt;
  std::string path = url->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string project = path.substr(slash + 1);
  if (project.empty()) return std::nullopt;
  path.resize(slash);
  return Dsn{.scheme = url->scheme,
             .public_key = url->username,
             .host = url->host,
             .port = url->port,
             .path = std::move(path),
             .project_id = std::move(project)};
}

std::string envelope_url(const Dsn& dsn) {
  std::string url = dsn.scheme + "://" + dsn.host;
  if (dsn.port) url += ":" + std::to_string(*dsn.port);
  return url + dsn.path + "/api/" + dsn.project_id + "/envelope/";
}

std::string auth_header(const Dsn& dsn) {
  return fmt::format("Sentry sentry_version=7, sentry_key={}, sentry_client={}", dsn.public_key, kClientName);
}

// Two hex digits per build-id byte, in order.
std::string elf_code_id(std::span<const std::uint8_t> build_id) {
  std::string id;
  for (const std::uint8_t byte : build_id) util::append_hex_byte(id, byte);
  return id;
}

// Takes the first 16 bytes, zero-padded when shorter, e.g. build id 01 02 03 04 05 06 07 08 09
// gives "04030201-0605-0807-0900-000000000000".
std::string elf_debug_id(std::span<const std::uint8_t> build_id) {
  std::array<std::uint8_t, 16> guid{};
  std::copy_n(build_id.begin(), std::min(build_id.size(), guid.size()), guid.begin());
  // The GUID's first three fields are stored little-endian.
  std::reverse(guid.begin(), guid.begin() + 4);
  std::reverse(guid.begin() + 4, guid.begin() + 6);
  std::reverse(guid.begin() + 6, guid.begin() + 8);
  std::string id;
  for (std::size_t i = 0; i < guid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    util::append_hex_byte(id, guid[i]);
  }
  return id;
}

Stack current_stack() {
  // Room for kMaxStackFrames frames plus one.
  std::array<const void*, kMaxStackFrames + 1> raw;
  std::size_t count = boost::stacktrace::safe_dump_to(raw.data(), sizeof raw);
  if (count > 0) --count;  // its closing null
  // Refreshed before the lookups so modules loaded since the last refresh can be found.
  refresh_loaded_modules();
  Stack stack;
  std::vector<std::uint64_t> listed;
  for (std::size_t i = 0; i < count; ++i) {
    const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(raw[i]));
    // A return address: the call it returns from is one byte back.
    stack.frames.push_back({address, function_name_at(address - 1)});
    const std::optional<LoadedModule> module = loaded_module_at(address);
    // Each module is listed once, keyed on its image address, however many frames fall in it;
    // frames outside any known module add no image.
    if (!module || std::ranges::find(listed, module->image_addr) != listed.end()) continue;
    listed.push_back(module->image_addr);
    const auto build_id = module->build_id_bytes();
    stack.images.push_back({.code_file = std::string(module->path_text()),
                            .build_id = {build_id.begin(), build_id.end()},
                            .image_addr = module->image_addr,
                            .image_size = module->image_size,
                            .image_vmaddr = module->image_vmaddr});
  }
  return stack;
}

json::object build_event(const EventFacts& facts, std::string_view release) {
  json::object event;
  event["event_id"] = event_id();
  event["timestamp"] = unix_seconds_now();
  event["platform"] = "native";
  event["level"] = facts.level;
  event["message"] = facts.message;
  json::array fingerprint;
  for (const auto& part : facts.fingerprint) fingerprint.emplace_back(part);
  event["fingerprint"] = std::move(fingerprint);
  json::object tags;
  for (const auto& [name, value] : facts.tags) tags[name] = value;
  event["tags"] = std::move(tags);
  event["release"] = release;
  event["environment"] = "prod";
  // The exception is always present, even when there are no frames.
  json::object exception{{"type", facts.exception_type}};
  if (facts.exception_value) exception["value"] = *facts.exception_value;
  if (!facts.stack.frames.empty()) {
    // The protocol lists frames outermost first.
    json::array frames;
    for (auto it = facts.stack.frames.rbegin(); it != facts.stack.frames.rend(); ++it) {
      json::object frame{{"instruction_addr", fmt::format("0x{:x}", it->instruction_addr)}};
      if (!it->function.empty()) frame["function"] = it->function;
      frames.push_back(std::move(frame));
    }
    exception["stacktrace"] = json::object{{"frames", std::move(frames)}};
  }
  event["exception"] = json::object{{"values", json::array{std::move(exception)}}};
  if (!facts.stack.images.empty()) {
    json::array images;
    for (const DebugImage& image : facts.stack.images) {
      json::object entry{{"type", "elf"},
                         {"code_file", module_file_name(image.code_file)},
                         {"image_addr", fmt::format("0x{:x}", image.image_addr)},
                         {"image_size", image.image_size}};
      // The vm address only when nonzero, and code and debug ids only with a build id.
      if (image.image_vmaddr != 0) entry["image_vmaddr"] = fmt::format("0x{:x}", image.image_vmaddr);
      if (!image.build_id.empty()) {
        entry["code_id"] = elf_code_id(image.build_id);
        entry["debug_id"] = elf_debug_id(image.build_id);
      }
      images.push_back(std::move(entry));
    }
    event["debug_meta"] = json::object{{"images", std::move(images)}};
  }
  return event;
}

// Fixed members with personal data are removed first. A message may be a string or an object with
// "formatted"; when redaction gives nothing, a bare string removes the whole "message" member
// while an object loses only "formatted".
json::object scrub_crash_event(json::object event) {
  for (const std::string_view member : {"request", "server_name", "user", "breadcrumbs", "extra"}) event.erase(member);
  if (json::value* message = event.if_contains("message")) {
    json::value* text = message;
    if (message->is_object()) text = message->get_object().if_contains("formatted");
    if (text && text->is_string()) {
      if (auto redacted = redact_sensitive_text(text->get_string())) {
        *text = *redacted;
      } else if (text == message) {
        event.erase("message");
      } else {
        message->get_object().erase("formatted");
      }
    }
  }
  if (json::value* logentry = event.if_contains("logentry"); logentry && logentry->is_object()) {
    json::object& entry = logentry->get_object();
    if (json::value* text = entry.if_contains("message"); text && text->is_string()) {
      *text = redact_sensitive_text(text->get_string()).value_or("");
    }
    entry.erase("params");
  }
  // An exception value that redaction rejects is removed, and vars are stripped from its
  // stacktraces.
  for_each_value(event, "exception", [](json::object& exception) {
    if (json::value* value = exception.if_contains("value"); value && value->is_string()) {
      if (auto redacted = redact_sensitive_text(value->get_string())) {
        *value = *redacted;
      } else {
        exception.erase("value");
      }
    }
    erase_stack_vars(exception);
  });
  erase_stack_vars(event);
  // Top-level and per-thread stacktraces lose their vars too.
  for_each_value(event, "threads", [](json::object& thread) { erase_stack_vars(thread); });
  // A module's folders name the user and the installation; the build id identifies it.
  if (json::value* meta = event.if_contains("debug_meta"); meta && meta->is_object()) {
    for_each_value(meta->get_object(), "images", [](json::object& image) {
      json::value* code_file = image.if_contains("code_file");
      if (!code_file || !code_file->is_string()) return;
      // Only the file name is redacted; the image loses code_file when redaction gives nothing.
      if (auto redacted = redact_sensitive_text(module_file_name(code_file->get_string()))) {
        *code_file = *redacted;
      } else {
        image.erase("code_file");
      }
    });
  }
  // Wrapped as a value to reuse the recursive UTF-8 pass, then unwrapped; it is still an object.
  json::value whole(std::move(event));
  make_valid_utf8(whole);
  return std::move(whole.get_object());
}

// A header line with the event id (empty when absent), an item line with the body's byte length,
// then the body, each ended by a newline.
std::string event_envelope(const json::object& event) {
  const std::string body = json::serialize(event);
  const json::object header{{"event_id", event.contains("event_id") ? event.at("event_id") : json::value("")}};
  const json::object item{{"type", "event"}, {"length", body.size()}};
  return json::serialize(header) + "\n" + json::serialize(item) + "\n" + body + "\n";
}

}  // namespace tolv::error_monitoring
