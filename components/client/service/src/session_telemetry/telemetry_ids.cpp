/*
 * Checks and normalises the identifiers that telemetry stores. Both functions trim white space
 * from the ends first, so padding never makes an identifier invalid or different.
 */
#include "session_telemetry/telemetry_ids.hpp"

#include <algorithm>

#include "util/ascii.hpp"
#include "util/text_trim.hpp"

namespace tolv::session_telemetry {

std::optional<std::string_view> valid_telemetry_identifier(std::string_view text) {
  const std::string_view trimmed = util::trim_white_space(text);
  if (trimmed.empty() || trimmed.size() > kMaxTelemetryIdentifierBytes) return std::nullopt;
  // Only ASCII letters, digits, '-' and '_' pass. Any other byte fails the whole identifier,
  // including spaces inside it and bytes of non-ASCII characters.
  const bool allowed = std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!allowed) return std::nullopt;
  return trimmed;
}

std::string lowercase_trimmed(std::string_view text) { return util::ascii_lower(util::trim_white_space(text)); }

}  // namespace tolv::session_telemetry
