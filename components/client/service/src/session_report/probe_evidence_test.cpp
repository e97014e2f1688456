#include <gtest/gtest.h>

#include "session_report/session_report_store.hpp"

namespace tolv::session_report {
namespace {

using namespace std::chrono_literals;

struct EvidenceFixture : ::testing::Test {
  SessionReportStore store;
  Instant t0 = Instant{} + 1000s;
  EvidenceFixture() {
    store.note_first_probe("ts1", t0);
    store.open_route_window("ts1", 7, t0);
  }
  void outcome(std::string_view id, std::uint64_t generation, std::uint64_t seq, Instant observed, Instant now,
               std::uint32_t kind = 3, bool overlay = true) {
    store.record_session_probe_outcome(id, "cs2.exe", kind, overlay, generation, seq, observed, {1, 20.0}, now);
  }
  std::uint64_t folded(bool overlay = true) const { return store.current().folded_probe_outcomes[overlay ? 1 : 0]; }
  std::size_t held() const { return store.current().held_probe_outcomes.size(); }
};

TEST_F(EvidenceFixture, AdmissionTable) {
  struct Case {
    const char* name;
    std::string id;
    std::uint64_t generation;
    std::uint32_t kind;
    bool overlay;
    bool admitted;
  } cases[] = {{"open episode", "ts1", 7, 3, true, true},
               {"another generation", "ts1", 6, 3, true, false},
               {"unknown session", "ts9", 7, 3, true, false},
               {"kind 0", "ts1", 7, 0, true, false},
               {"relay on the overlay path", "ts1", 7, 1, true, true},
               {"relay on the direct path", "ts1", 7, 1, false, false}};
  std::uint64_t seq = 1;
  for (const Case& c : cases) {
    const std::size_t before = held();
    outcome(c.id, c.generation, seq++, t0 + 10ms, t0 + 20ms, c.kind, c.overlay);
    EXPECT_EQ(held() - before, c.admitted ? 1u : 0u) << c.name;
  }
  // A closed episode takes nothing observed after it closed.
  store.close_route_window(t0 + 50ms);
  const std::size_t before = held();
  outcome("ts1", 7, 100, t0 + 60ms, t0 + 60ms);
  EXPECT_EQ(held(), before);
}

TEST_F(EvidenceFixture, OutcomesAreHeldFor200msAndFoldInObservationOrder) {
  outcome("ts1", 7, 1, t0 + 10ms, t0 + 10ms);
  outcome("ts1", 7, 2, t0 + 100ms, t0 + 100ms);
  EXPECT_EQ(folded(), 0u);
  EXPECT_EQ(held(), 2u);
  outcome("ts1", 7, 3, t0 + 250ms, t0 + 250ms);  // releases the first only
  EXPECT_EQ(folded(), 1u);
  EXPECT_EQ(held(), 2u);
  outcome("ts1", 7, 4, t0 + 10ms, t0 + 600ms);  // older than the cutoff: folded at once
  EXPECT_EQ(folded(), 4u);
  EXPECT_EQ(held(), 0u);
}

TEST_F(EvidenceFixture, PendingProbesShareASlotPerPathAndSequence) {
  store.record_probe_sent("ts1", "cs2.exe", 3, true, 7, 5, t0 + 1ms);
  EXPECT_EQ(store.current().pending_probe_count, 1u);
  store.record_probe_sent("ts1", "cs2.exe", 3, false, 7, 5, t0 + 1ms);
  EXPECT_EQ(store.current().pending_probe_count, 2u) << "the paths have slots of their own";
  store.record_probe_sent("ts1", "cs2.exe", 3, true, 7, 5 + 1024, t0 + 2ms);
  EXPECT_TRUE(store.current().evidence_incomplete);
  EXPECT_EQ(store.current().pending_probe_count, 2u);
  outcome("ts1", 7, 5, t0 + 30ms, t0 + 30ms);
  EXPECT_EQ(store.current().pending_probe_count, 1u);
  store.record_probe_sent("ts1", "cs2.exe", 3, true, 6, 9, t0 + 2ms);
  EXPECT_EQ(store.current().pending_probe_count, 1u) << "another generation is not admitted";
}

}  // namespace
}  // namespace tolv::session_report
