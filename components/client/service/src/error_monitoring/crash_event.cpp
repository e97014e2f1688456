#include "error_monitoring/crash_event.hpp"

#include <chrono>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include "error_monitoring/redaction.hpp"
#include "util/url_check.hpp"
#include "util/uuid.hpp"

namespace tolv::error_monitoring {
namespace {

namespace json = boost::json;

constexpr std::string_view kClientName = "tolv-service/0.1.0";

std::string event_id() {
  std::string id = util::new_uuid_v4();
  std::erase(id, '-');
  return id;
}

double unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(since).count()) / 1e6;
}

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

}  // namespace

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

std::vector<StackFrame> current_stack() {
  std::vector<StackFrame> frames;
  for (const boost::stacktrace::frame& frame : boost::stacktrace::stacktrace()) {
    frames.push_back({reinterpret_cast<std::uint64_t>(frame.address()), frame.name()});
  }
  return frames;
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
  json::object exception{{"type", facts.exception_type}};
  if (facts.exception_value) exception["value"] = *facts.exception_value;
  if (!facts.frames.empty()) {
    // The protocol lists frames outermost first.
    json::array frames;
    for (auto it = facts.frames.rbegin(); it != facts.frames.rend(); ++it) {
      json::object frame{{"instruction_addr", fmt::format("0x{:x}", it->instruction_addr)}};
      if (!it->function.empty()) frame["function"] = it->function;
      frames.push_back(std::move(frame));
    }
    exception["stacktrace"] = json::object{{"frames", std::move(frames)}};
  }
  event["exception"] = json::object{{"values", json::array{std::move(exception)}}};
  return event;
}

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
  for_each_value(event, "threads", [](json::object& thread) { erase_stack_vars(thread); });
  return event;
}

std::string event_envelope(const json::object& event) {
  const std::string body = json::serialize(event);
  const json::object header{{"event_id", event.contains("event_id") ? event.at("event_id") : json::value("")}};
  const json::object item{{"type", "event"}, {"length", body.size()}};
  return json::serialize(header) + "\n" + json::serialize(item) + "\n" + body + "\n";
}

}  // namespace tolv::error_monitoring
