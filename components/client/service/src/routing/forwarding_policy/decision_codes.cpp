/*
 * Maps numeric decision codes to the snake_case names used in logs, with one fixed table per code
 * family. Each table lists its names in code order, so a code is just an index into it, and any
 * code past the end of the table yields no label.
 */
#include "routing/forwarding_policy/decision_codes.hpp"

#include <array>

namespace tolv::forwarding_policy {

namespace {

constexpr std::array<std::string_view, 4> kDestinationKindNames{"unspecified", "sdr", "pendra", "generic"};
constexpr std::array<std::string_view, 5> kDecisionSourceNames{
    "measured_comparison", "overlay_candidate_policy", "overlay_preferred", "overlay_candidate_unavailable",
    "forwarding_decision_budget"};
// The order here matches the DecisionReason enumerators 0 to 10 one for one, so reordering either
// the table or the enum changes the logged names.
constexpr std::array<std::string_view, 11> kDecisionReasonNames{
    "client_preferences_disabled",   "overlay_cqs_at_least_direct",    "direct_cqs_higher",
    "overlay_within_allowance",      "overlay_outside_allowance",      "direct_evidence_unavailable",
    "overlay_evidence_unavailable",  "direct_measurement_unavailable", "overlay_preferred",
    "overlay_candidate_unavailable", "forwarding_decision_budget_elapsed",
};

// Shared bounds check. For example, code 3 in the four-name destination table gives "generic",
// while code 4 gives nullopt.
template <std::size_t N>
std::optional<std::string_view> label_in(const std::array<std::string_view, N>& names, std::uint32_t code) {
  if (code < N) return names[code];
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> destination_kind_label(std::uint32_t code) {
  return label_in(kDestinationKindNames, code);
}

std::optional<std::string_view> decision_source_label(std::uint32_t code) {
  return label_in(kDecisionSourceNames, code);
}

std::optional<std::string_view> decision_reason_label(std::uint32_t code) {
  return label_in(kDecisionReasonNames, code);
}

}  // namespace tolv::forwarding_policy
