/*
 * Checks build_completed_session_outcome against one record and a table of transport codes, with
 * and without a route, expecting every other field to pass through unchanged.
 */
#include "session_report/completed_outcome.hpp"

#include <gtest/gtest.h>

namespace tolv::session_report {
namespace {

pb::TrafficSessionSnapshot ended_snapshot(bool with_route) {
  pb::TrafficSessionSnapshot snapshot;
  snapshot.set_traffic_session_id("ts-1");
  snapshot.set_started_at_ms(1'000);
  snapshot.set_ended_at_ms(61'000);
  // The snapshot's own transport is overlay in every case, yet the expected text follows only the
  // record's selected_transport.
  snapshot.set_transport(pb::TRAFFIC_SESSION_TRANSPORT_OVERLAY);
  if (with_route) {
    // Mixed case and a full path still reduce to the game key "cs2".
    snapshot.mutable_route()->set_target_process("C:\\Games\\CS2.exe");
    snapshot.mutable_route()->set_game_server_addr("203.0.113.7:27015");
  }
  return snapshot;
}

TEST(CompletedSessionOutcome, FromSnapshotAndRecord) {
  SessionOutcomeRecord record;
  record.selection_status = "consistent";
  record.calculation_version = 4;
  record.timeout_ms = 200;
  record.direct.set_status("measured");
  record.direct.mutable_rtt()->set_p50_ms(21.5);
  record.overlay.set_status("unavailable");
  record.overlay.set_cqs_status("unsupported");

  struct Case {
    bool with_route;
    std::uint32_t selected_transport;
    const char* transport_text;
    const char* game;
    const char* destination;
  };
  // Codes 0 and 3 both fall outside the known codes; the last case also drops the route, so its
  // game and destination are expected to be empty.
  const Case cases[] = {
      {true, 1, "direct", "cs2", "203.0.113.7:27015"},
      {true, 2, "overlay", "cs2", "203.0.113.7:27015"},
      {true, 0, "unspecified", "cs2", "203.0.113.7:27015"},
      {false, 3, "unspecified", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selected_transport);
    // The record is reused across cases; only its transport code changes.
    record.selected_transport = c.selected_transport;
    const pb::CompletedSessionOutcome outcome = build_completed_session_outcome(ended_snapshot(c.with_route), record);
    EXPECT_EQ(outcome.traffic_session_id(), "ts-1");
    EXPECT_EQ(outcome.game(), c.game);
    EXPECT_EQ(outcome.destination(), c.destination);
    EXPECT_EQ(outcome.started_at_ms(), 1'000u);
    EXPECT_EQ(outcome.ended_at_ms(), 61'000u);
    EXPECT_EQ(outcome.selected_transport(), c.transport_text);
    EXPECT_EQ(outcome.selection_status(), "consistent");
    EXPECT_EQ(outcome.calculation_version(), 4u);
    EXPECT_EQ(outcome.timeout_ms(), 200u);
    EXPECT_EQ(outcome.direct().status(), "measured");
    EXPECT_EQ(outcome.direct().rtt().p50_ms(), 21.5);
    EXPECT_EQ(outcome.overlay().cqs_status(), "unsupported");
  }
}

}  // namespace
}  // namespace tolv::session_report
