#pragma once
// One line per event: "<UTC time> <LEVEL> <target>: <message> name=value ...".

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "logging/log.hpp"

namespace tolv::logging {

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// RFC 3339 in UTC with exactly three fraction digits and "Z": 2026-12-13T07:27:38.123Z.
[[nodiscard]] std::string format_log_timestamp(std::chrono::system_clock::time_point now);

// Appends the event's line, line end included. Text is escaped so that one event is
// always one line; credential fields are redacted.
void append_event_line(fmt::memory_buffer& out, const Event& event,
                       std::chrono::system_clock::time_point now, bool color);

// A field's value as shown to a reader: numbers and booleans in their usual text,
// text unquoted, credentials as "[redacted]".
[[nodiscard]] std::string field_display(const Field& field);

}  // namespace tolv::logging
