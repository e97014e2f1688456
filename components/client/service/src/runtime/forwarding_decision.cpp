/*
 * Turns the numeric codes of a ForwardingDecision into the names used in log fields, each code
 * indexing a fixed table.
 */
#include "runtime/forwarding_decision.hpp"

#include <array>

namespace tolv::runtime {

namespace {

// A code at or past the table's length yields "unknown" instead of reading past the array; a
// destination kind of 7 against the four-entry table gives "unknown".
template <std::size_t N>
std::string_view name_at(const std::array<std::string_view, N>& names, std::size_t code) {
  return code < N ? names[code] : std::string_view("unknown");
}

}  // namespace

std::string_view destination_kind_name(std::uint32_t code) {
  // The code is the index: 0 unspecified, 1 sdr, 2 pendra, 3 generic.
  static constexpr std::array<std::string_view, 4> kNames = {"unspecified", "sdr", "pendra", "generic"};
  return name_at(kNames, code);
}

std::string_view decision_source_name(std::uint8_t code) {
  // Five decision sources, codes 0 to 4.
  static constexpr std::array<std::string_view, 5> kNames = {"measured_comparison", "overlay_candidate_policy",
                                                             "overlay_preferred", "overlay_candidate_unavailable",
                                                             "forwarding_decision_budget"};
  return name_at(kNames, code);
}

std::string_view decision_reason_name(std::uint8_t code) {
  // Eleven reasons, codes 0 to 10.
  static constexpr std::array<std::string_view, 11> kNames = {
      "client_preferences_disabled",   "overlay_cqs_at_least_direct",   "direct_cqs_higher",
      "overlay_within_allowance",      "overlay_outside_allowance",     "direct_evidence_unavailable",
      "overlay_evidence_unavailable",  "direct_measurement_unavailable", "overlay_preferred",
      "overlay_candidate_unavailable", "forwarding_decision_budget_elapsed"};
  return name_at(kNames, code);
}

}  // namespace tolv::runtime
