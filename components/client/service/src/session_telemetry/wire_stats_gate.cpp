/*
 * Decides whether a set of analytics events may be sent under the remote wire-stats feature. Both
 * entry points pass their events to one template.
 */
#include "session_telemetry/wire_stats_gate.hpp"

#include <algorithm>

#include "state/control/control_store.hpp"

namespace tolv::session_telemetry {
namespace {

// Returns true while the feature is enabled, and otherwise only when no event carries a wire-stats
// payload.
template <class Events>
bool allowed(const state::ControlStore& control, const Events& events) {
  if (control.gns_wire_stats_feature().enabled) return true;
  return std::none_of(events.begin(), events.end(), [](const ::tolv::api::v1::AnalyticsEvent& event) {
    return event.payload_case() == ::tolv::api::v1::AnalyticsEvent::kCs2GnsWireStats;
  });
}

}  // namespace

bool wire_stats_batch_allowed(const state::ControlStore& control,
                              std::span<const ::tolv::api::v1::AnalyticsEvent> events) {
  return allowed(control, events);
}

bool wire_stats_request_allowed(const state::ControlStore& control, const ::tolv::api::v1::AnalyticsBatchRequest& batch) {
  return allowed(control, batch.events());
}

}  // namespace tolv::session_telemetry
