#include "session_telemetry/wire_stats_gate.hpp"

#include <algorithm>

#include "state/control/control_store.hpp"

namespace tolv::session_telemetry {

bool wire_stats_batch_allowed(const state::ControlStore& control,
                              std::span<const ::tolv::api::v1::AnalyticsEvent> events) {
  if (control.gns_wire_stats_feature().enabled) return true;
  return std::none_of(events.begin(), events.end(), [](const ::tolv::api::v1::AnalyticsEvent& event) {
    return event.payload_case() == ::tolv::api::v1::AnalyticsEvent::kCs2GnsWireStats;
  });
}

}  // namespace tolv::session_telemetry
