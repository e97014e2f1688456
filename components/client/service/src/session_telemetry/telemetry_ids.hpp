#pragma once
// The identifiers telemetry records: user ids and traffic session ids are stored only
// when they are valid telemetry identifiers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolv::session_telemetry {

inline constexpr std::size_t kMaxTelemetryIdentifierBytes = 128;

// `text` without white space at either end, when that is 1 to 128 bytes of ASCII
// letters, digits, '-' and '_'; none otherwise.
[[nodiscard]] std::optional<std::string_view> valid_telemetry_identifier(std::string_view text);

// `text` without white space at either end, ASCII letters lower-cased.
[[nodiscard]] std::string lowercase_trimmed(std::string_view text);

}  // namespace tolv::session_telemetry
