#pragma once
// The codes a forwarding decision explains itself with, and their log names. The
// runtime's decisions and the measurement runners' predictions share them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolv::forwarding_policy {

enum class DestinationKind : std::uint8_t { Unspecified = 0, Sdr = 1, Pendra = 2, Generic = 3 };

enum class DecisionSource : std::uint8_t {
  MeasuredComparison = 0,
  OverlayCandidatePolicy = 1,
  OverlayPreferred = 2,
  OverlayCandidateUnavailable = 3,
  ForwardingDecisionBudget = 4,
};

enum class DecisionReason : std::uint8_t {
  ClientPreferencesDisabled = 0,
  OverlayCqsAtLeastDirect = 1,
  DirectCqsHigher = 2,
  OverlayWithinAllowance = 3,
  OverlayOutsideAllowance = 4,
  DirectEvidenceUnavailable = 5,
  OverlayEvidenceUnavailable = 6,
  DirectMeasurementUnavailable = 7,
  OverlayPreferred = 8,
  OverlayCandidateUnavailable = 9,
  ForwardingDecisionBudgetElapsed = 10,
};

// None outside the tables: each caller names that case its own way.
std::optional<std::string_view> destination_kind_label(std::uint32_t code);
std::optional<std::string_view> decision_source_label(std::uint32_t code);
std::optional<std::string_view> decision_reason_label(std::uint32_t code);

}  // namespace tolv::forwarding_policy
