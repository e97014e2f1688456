// The session report's handlers from several threads at once: the prober's
// probe sends and outcomes of both paths on two threads, finalizations and
// the deferred 210 ms completions on the run-time, and the shutdown drain.
// Built as a binary of its own so that the ThreadSanitizer build runs it.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "session_report/session_report_store.hpp"
#include "state/sessions/session_report_drain.hpp"
#include "state/state_test_support.hpp"

namespace tolv::state {
namespace {

using namespace std::chrono_literals;
using test::ended_session;
using test::kServer;
using test::route_record;
using test::wait_until;

class SessionReportRace : public test::ClockedStateFixture {
 protected:
  SessionReportRace() {
    state->api().set_api_session("https://api.example", test::token_with_subject("user-1"), false, 0);
    state->sessions().set_desktop_user_id("user-1");
  }
  // The prober of one path: probes sent and answered, the clock read as it goes.
  void probe_path(const std::string& id, bool overlay, std::uint64_t count) {
    for (std::uint64_t seq = 1; seq <= count; ++seq) {
      const MonotonicInstant at = clock->now();
      state->sessions().record_traffic_session_probe_sample(id, "cs2.exe", 3, overlay ? 1 : 0, 1, seq, at);
      state->sessions().record_traffic_session_loss_window(id, "cs2.exe", 3, overlay ? 1 : 0, 1, seq, at,
                                                           seq % 7 == 0 ? 2u : 1u, 20.0, 20.0);
    }
  }
  std::size_t queued() {
    std::size_t n = 0;
    while (auto entry = state->sessions().peek_pending_session_report()) {
      state->sessions().forget_persisted_report(entry->snapshot);
      ++n;
    }
    return n;
  }
  WatchReceiver<std::uint64_t> ended = state->sessions().traffic_session_ended_generation().subscribe();
};

TEST_F(SessionReportRace, ProbeHandlersFinalizationsAndDeferredCompletionsTogether) {
  constexpr int kSessions = 6;
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = "s" + std::to_string(i);
    state->sessions().publish_active_route_state(route_record(id, kActiveRouteOverlay), kServer);
    state->sessions().note_quality_probe_start(id, clock->now());
    state->sessions().record_path_state(id, 3, false, true);
    state->sessions().record_path_state(id, 3, true, true);
    std::thread direct([&] { probe_path(id, false, 300); });
    std::thread overlay([&] { probe_path(id, true, 300); });
    for (int step = 0; step < 10; ++step) clock->advance(5ms);  // the previous session's deferred task wakes
    direct.join();
    overlay.join();
    clock->advance(1ms);  // what was observed counts: it came before the end
    state->sessions().finalize_traffic_session(ended_session(id, 10'000 + static_cast<std::uint64_t>(i)));
  }
  // The last ones are completed by the shutdown drain, the others by their tasks.
  auto drain = spawn(drain_session_reports(state->sessions(), state->shared_clock()));
  while (!drain.is_finished()) clock->advance(50ms);
  test::take(drain);
  wait_until([&] { return ended.borrow() == static_cast<std::uint64_t>(kSessions); }, "every session published");
  EXPECT_EQ(state->sessions().session_registry().lock()->closed_count(), 0u);
  const auto last = state->sessions().last_ended_traffic_session();
  EXPECT_EQ(last->traffic_session_id(), "s5");
  EXPECT_EQ(last->probe_summary().overlay().finalized_attempt_count(), 300u);
  EXPECT_EQ(last->probe_summary().direct().finalized_attempt_count(), 300u);
  EXPECT_EQ(queued(), static_cast<std::size_t>(kSessions));
}

}  // namespace
}  // namespace tolv::state
