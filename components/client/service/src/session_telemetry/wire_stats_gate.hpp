#pragma once
// Whether a batch of analytics events may go out while the remote feature
// "cs2-gns-wire-stats" may be off. The other analytics payload pieces are built where
// their events are: route_analytics::route_decision_evidence and route_node_snapshot,
// live_session_reporter::packet_accounting_observations.

#include <span>

#include "tolv_api_v1.pb.h"

namespace tolv::state {
class ControlStore;
}

namespace tolv::session_telemetry {

// Always while the feature is on; while it is off only a batch without a
// `cs2GnsWireStats` event (an empty one included).
[[nodiscard]] bool wire_stats_batch_allowed(const state::ControlStore& control,
                                            std::span<const ::tolv::api::v1::AnalyticsEvent> events);
[[nodiscard]] bool wire_stats_request_allowed(const state::ControlStore& control,
                                              const ::tolv::api::v1::AnalyticsBatchRequest& batch);

}  // namespace tolv::session_telemetry
