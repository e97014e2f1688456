#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "session_report/session_report_store.hpp"

namespace tolv::session_report {
namespace {

using namespace std::chrono_literals;

const Instant kT0 = Instant{} + 1000s;
constexpr auto kInterval = std::chrono::microseconds(15'625);
constexpr std::uint64_t kProbesPerSecond = 64;

CqsProbeOutcome outcome_of(std::uint64_t sequence) {
  if (sequence % 50 == 0) return {CqsOutcomeKind::kTimedOut, 200.0, 0.0};
  const double rtt = 18.0 + static_cast<double>((sequence * 7919) % 16);
  return {CqsOutcomeKind::kDelivered, rtt + 0.5, rtt};
}

// A Counter-Strike 2 session on the overlay whose prober measures both paths.
struct ProbedSession {
  SessionReportStore store;
  std::uint64_t next = 1;

  ProbedSession() {
    pb::ActiveRoute route;
    route.set_traffic_session_id("s1");
    route.set_state(static_cast<std::int32_t>(kRouteStateOverlay));
    route.set_destination_kind(3);
    store.claim_session_report(route);
    store.begin_session_report(route, std::nullopt, 1'700'000'000'000);
    store.update_report_route_state(route, kT0);
    store.open_route_window("s1", 1, kT0);
    store.set_probing("s1", 3, false, true, kT0);
    store.set_probing("s1", 3, true, true, kT0);
    store.note_first_probe("s1", kT0);
  }
  Instant sent_at(std::uint64_t sequence) const { return kT0 + kInterval * static_cast<std::int64_t>(sequence); }
  // Both paths' probe sent and answered: the four handler calls of one probe interval.
  template <class Timed>
  void probe(Timed&& timed) {
    const Instant sent = sent_at(next);
    const CqsProbeOutcome o = outcome_of(next);
    const Instant observed = sent + std::chrono::milliseconds(20);
    for (const bool overlay : {false, true}) {
      timed([&] { store.record_probe_sent("s1", "cs2.exe", 3, overlay, 1, next, sent); });
      timed([&] { store.record_session_probe_outcome("s1", "cs2.exe", 3, overlay, 1, next, observed, o, observed); });
    }
    ++next;
  }
  void probe_for(std::chrono::seconds span) {
    const std::uint64_t count = static_cast<std::uint64_t>(span.count()) * kProbesPerSecond;
    for (std::uint64_t i = 0; i < count; ++i) probe([](auto&& call) { call(); });
  }
};

pb::TrafficSessionSnapshot ended(std::uint64_t ended_at_ms) {
  pb::TrafficSessionSnapshot s;
  s.set_traffic_session_id("s1");
  s.set_ended_at_ms(ended_at_ms);
  return s;
}

// Completing a three-hour session probed on both paths: the closed report's
// pending probes, both folds' last windows and aggregation, the summaries and
// the outcome record with its 2 x 1080 window records.
void BM_CompleteThreeHourTwoPathSession(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto session = std::make_unique<ProbedSession>();
    session->probe_for(3h);
    const Instant end = session->sent_at(session->next);
    session->store.close_session_report(ended(1'700'000'000'000 + 3 * 3600 * 1000), end);
    state.ResumeTiming();
    auto done = session->store.build_session_outcome("s1", end + kReportGrace);
    benchmark::DoNotOptimize(done);
    state.PauseTiming();
    session.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CompleteThreeHourTwoPathSession)->Iterations(3)->Unit(benchmark::kMillisecond);

// Handing a day of windows (86,400 at most per call) their active time from
// 64 activity spans.
void BM_AccountWindowActivity86400Windows(benchmark::State& state) {
  SessionCqsFold fold = session_cqs::new_session_cqs_fold(session_cqs::kSessionReferenceIntervalMs, true);
  ActivityTracker tracker;
  for (int i = 0; i < 64; ++i) {
    const Instant start = kT0 + std::chrono::minutes(22 * i);
    tracker.spans.push_back({start, start + std::chrono::minutes(3)});
  }
  const Instant until = kT0 + 24h;
  for (auto _ : state) {
    tracker.last_accounted_window.reset();
    const std::deque<ActivitySpan> spans = tracker.spans;
    account_window_activity(&fold, tracker, kT0, kMaxAccountedWindows, until);
    tracker.spans = spans;
  }
}
BENCHMARK(BM_AccountWindowActivity86400Windows)->Unit(benchmark::kMillisecond);

// How long one handler call keeps the report's mutex while both paths are
// probed at 64 a second: every call of ten minutes of a session timed.
void BM_ReportMutexHoldPerHandlerCall(benchmark::State& state) {
  std::vector<std::int64_t> held_ns;
  for (auto _ : state) {
    ProbedSession session;
    held_ns.clear();
    held_ns.reserve(600 * kProbesPerSecond * 4);
    for (std::uint64_t i = 0; i < 600 * kProbesPerSecond; ++i) {
      session.probe([&](auto&& call) {
        const auto start = std::chrono::steady_clock::now();
        call();
        held_ns.push_back((std::chrono::steady_clock::now() - start).count());
      });
    }
  }
  std::sort(held_ns.begin(), held_ns.end());
  state.counters["p50_ns"] = static_cast<double>(held_ns[held_ns.size() / 2]);
  state.counters["p99_ns"] = static_cast<double>(held_ns[held_ns.size() * 99 / 100]);
  state.counters["max_ns"] = static_cast<double>(held_ns.back());
}
BENCHMARK(BM_ReportMutexHoldPerHandlerCall)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolv::session_report
