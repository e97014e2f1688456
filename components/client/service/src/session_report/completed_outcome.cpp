/*
 * Builds the completed-session outcome message from an ended session's snapshot and its outcome
 * record, copying fields across one by one and turning the transport code into text.
 */
#include "session_report/completed_outcome.hpp"

#include <string_view>

#include "session_cqs/probe_cqs.hpp"

namespace tolv::session_report {

namespace {

// Any code other than 1 or 2, including 0, reads as "unspecified".
std::string_view transport_text(std::uint32_t selected_transport) {
  switch (selected_transport) {
    case 1:
      return "direct";
    case 2:
      return "overlay";
    default:
      return "unspecified";
  }
}

}  // namespace

pb::CompletedSessionOutcome build_completed_session_outcome(const pb::TrafficSessionSnapshot& snapshot,
                                                            const SessionOutcomeRecord& record) {
  pb::CompletedSessionOutcome outcome;
  outcome.set_traffic_session_id(snapshot.traffic_session_id());
  // Without a route, game and destination are never set, so they read back as empty strings.
  if (snapshot.has_route()) {
    outcome.set_game(session_cqs::game_key(snapshot.route().target_process()));
    outcome.set_destination(snapshot.route().game_server_addr());
  }
  outcome.set_started_at_ms(snapshot.started_at_ms());
  outcome.set_ended_at_ms(snapshot.ended_at_ms());
  outcome.set_calculation_version(record.calculation_version);
  outcome.set_selected_transport(std::string(transport_text(record.selected_transport)));
  outcome.set_selection_status(record.selection_status);
  outcome.set_timeout_ms(record.timeout_ms);
  *outcome.mutable_direct() = record.direct;
  *outcome.mutable_overlay() = record.overlay;
  return outcome;
}

}  // namespace tolv::session_report
