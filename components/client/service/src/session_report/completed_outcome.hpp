#pragma once
// The completed-session outcome that the telemetry database keeps for the local API:
// an ended session's snapshot and its outcome record, folded into one message.

#include "corvan_client_session_telemetry_v1.pb.h"
#include "session_report/session_report_store.hpp"

namespace tolv::session_report {

// Identity, game key, destination and times from the snapshot (game and destination
// empty without a route); selection and both path records from the record; the
// selected transport as "direct" (1), "overlay" (2) or "unspecified".
[[nodiscard]] pb::CompletedSessionOutcome build_completed_session_outcome(const pb::TrafficSessionSnapshot& snapshot,
                                                                          const SessionOutcomeRecord& record);

}  // namespace tolv::session_report
