/*
 * Turns the client configuration into the settings copied into each decision task, and maps the
 * coded fields of a decision to the names used in logs. The settings copy their fields one to one,
 * with the direct-vs-overlay bounds nested inside; most name functions fall back to a fixed text
 * when a code has no entry.
 */
#include "runtime/decisions/forwarding_decision.hpp"

#include "routing/forwarding_policy/decision_codes.hpp"

namespace tolv::runtime {

// Each of the four measurement bounds comes from the config, so the struct's defaults never apply
// here.
DirectVsOverlaySettings direct_vs_overlay_settings(const state::ClientConfig& config) {
  return DirectVsOverlaySettings{
      .direct_vs_overlay_measurement_duration_ms = config.direct_vs_overlay_measurement_duration_ms,
      .direct_vs_overlay_per_probe_timeout_ms = config.direct_vs_overlay_per_probe_timeout_ms,
      .direct_vs_overlay_target_sample_count = config.direct_vs_overlay_target_sample_count,
      .direct_vs_overlay_max_probe_rate_pps = config.direct_vs_overlay_max_probe_rate_pps,
  };
}

// Nests the measurement bounds built from the same config, so both levels always agree.
ForwardingDecisionSettings forwarding_decision_settings(const state::ClientConfig& config) {
  return ForwardingDecisionSettings{
      .forwarding_decision_budget_ms = config.forwarding_decision_budget_ms,
      .direct_vs_overlay_idle_reevaluation_ms = config.direct_vs_overlay_idle_reevaluation_ms,
      .route_provider_vexor_request_timeout_ms = config.route_provider_vexor_request_timeout_ms,
      .direct_vs_overlay = direct_vs_overlay_settings(config),
  };
}

// A code with no label, such as kind 4, gives "unknown".
std::string_view destination_kind_name(std::uint32_t code) {
  return forwarding_policy::destination_kind_label(code).value_or("unknown");
}

std::string_view decision_source_name(std::uint8_t code) {
  return forwarding_policy::decision_source_label(code).value_or("unknown");
}

std::string_view decision_reason_name(std::uint8_t code) {
  return forwarding_policy::decision_reason_label(code).value_or("unknown");
}

// The byte is converted to the state store's reason first; an empty name, as for 255 or 19,
// becomes "none".
std::string_view direct_reason_name(std::uint8_t reason) {
  const std::string_view name = state::forwarding_decision_reason_name(state::forwarding_decision_reason_from_byte(reason));
  return name.empty() ? std::string_view("none") : name;
}

// Only 255 is overlay; any other byte, 7 for example, is a direct reason.
std::string_view selection_name(std::uint8_t selection) {
  return selection == kSelectionOverlay ? "overlay" : "direct";
}

// No fallback here: the name is whatever the state store's mode conversion gives.
std::string_view selection_mode_name(std::uint8_t mode) {
  return state::forwarding_selection_mode_name(state::forwarding_selection_mode_from_byte(mode));
}

}  // namespace tolv::runtime
