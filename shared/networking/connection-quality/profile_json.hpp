#pragma once

// The strict reader of a profile text (inside the module only): what the text
// says, before any of its values are checked.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "networking/connection-quality/profile.hpp"

namespace tolv::connection_quality {

struct ProfileDocument {
  std::uint32_t feature_schema_version = 0;
  std::uint32_t profile_schema_version = 0;
  std::string profile_id;
  std::uint32_t profile_version = 0;
  std::string calibration_status;
  double active_outage_threshold_ms = 0;
  std::optional<double> p95_rtt_spread_threshold_ms;
  ProfileCurves curves;
};

// The document, or the reader's error with its line and column. A member given
// twice, an unknown or a missing required member, a point that is not two
// numbers and anything but white space after the document all fail; null stands
// for an absent optional member.
[[nodiscard]] std::expected<ProfileDocument, std::string> read_profile_document(std::string_view text);

}  // namespace tolv::connection_quality
