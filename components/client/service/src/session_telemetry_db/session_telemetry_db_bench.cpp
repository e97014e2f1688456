// The telemetry database on temporary files, through its thread where a requester
// would wait for it, and straight on a connection where the work holds the thread.
//
//   BM_SessionEventRoundTrip       one queued event per request (a commit, an fsync)
//   BM_FlushBatchRoundTrip         a batch of 180 samples per request
//   BM_ReadClientEvents            512 released packet batches of 14 KB
//   BM_SessionSamples              one session's 10,800 samples
//   BM_PruneOverCap                100,000 settled events 20 % over a 50 MB cap: how long
//                                  one prune holds the thread, and how many rows it drops
//   BM_RecoverOrphanSamples        10,000 samples of 100 unflushed batches at start-up
//   BM_QuickCheck500MB             the start-up quick check of a 500 MB file; building the
//                                  file takes a while, so it runs only with
//                                  TOLV_BENCH_LARGE_FILE=1

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "proto/codec/codec.hpp"
#include "rt/spawn.hpp"
#include "session_telemetry_db/outboxes.hpp"
#include "session_telemetry_db/pruning.hpp"
#include "session_telemetry_db/session_network_db.hpp"
#include "session_telemetry_db/telemetry_db_request.hpp"
#include "session_telemetry_db/telemetry_sql.hpp"
#include "session_telemetry_db/testing/telemetry_db_fixture.hpp"
#include "session_telemetry_db/traffic_sessions.hpp"
#include "state/clock.hpp"
#include "util/temp_dir.hpp"

namespace {

using namespace tolv::session_telemetry_db;
namespace rt = tolv::rt;
namespace sqlite = tolv::sqlite;
namespace util = tolv::util;
namespace state = tolv::state;
namespace proto_codec = tolv::proto_codec;
namespace fixture = tolv::session_telemetry_db::testing;

constexpr std::string_view kUser = "bench-user";

// A temporary data folder with the file and, on demand, the thread on it.
struct BenchDb {
  util::TempDir dir{"tolv-telemetry-bench"};
  TelemetryDbConfig config;
  // Executor on which block_on drives each request's coroutine for the benchmarks that go through
  // the thread.
  rt::Runtime runtime{1};
  // The system clock is both the context's clock and the thread's, so pruning and start-up judge
  // rows by real time.
  std::shared_ptr<const rt::Clock> clock = state::system_state_clock();

  BenchDb() {
    // Set before any open or start, since both read the path from config.
    config.database_path = dir / "analytics" / "session-network.sqlite3";
    runtime.start();
  }
  // value() throws if the open fails, which ends the benchmark rather than timing a missing file.
  SessionNetworkFile open() { return open_session_network_db(config.database_path).value(); }
  // Built at each call, so a config change made after construction, such as BM_PruneOverCap's
  // smaller cap, is seen.
  TelemetryDbContext context() const { return TelemetryDbContext{config, *clock}; }
  // Starts the database thread, which runs its start-up maintenance on whatever the file already
  // holds before the first timed request.
  SessionTelemetryDb start() { return fixture::start_telemetry_db(runtime, config, clock).value(); }
  template <class Kind>
  void call(const SessionTelemetryDb& db, Kind request, benchmark::State& state) {
    // block_on waits for the full round trip: queueing on the channel, the thread's work and the
    // reply, so the timing includes the hand-off between threads.
    auto done = rt::block_on(runtime.executor(), telemetry_db_call(db, std::move(request)));
    // A failed reply marks the run as errored with the reply's own text instead of stopping the
    // process.
    if (!done) state.SkipWithError(done.error().display().c_str());
  }
};

// Set-up statements have no benchmark state to report to, so any failure ends the process.
void must(TelemetryDbResult<std::int64_t> done) {
  if (!done) std::abort();
}

// Counts the rows of client_event_outbox; a count query that gives no row aborts.
std::int64_t single_row(sqlite::Database& db) {
  auto statement = prepare_bound(db, "SELECT count(*) FROM client_event_outbox").value();
  if (!next_row(statement).value()) std::abort();
  return statement.column_int64(0);
}

void BM_SessionEventRoundTrip(benchmark::State& state) {
  BenchDb bench;
  const SessionTelemetryDb db = bench.start();
  std::uint64_t n = 0;
  for (auto _ : state) {
    // n numbers the events e0, e1, ..., so no request repeats an earlier event id.
    SessionEvent request{.user_id = std::string(kUser),
                         .event = std::make_unique<api::AnalyticsEvent>(fixture::console_event(fmt::format("e{}", n++)))};
    bench.call(db, std::move(request), state);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
// Real time, because the work runs on the database thread and the benchmark thread's CPU time
// would miss it.
BENCHMARK(BM_SessionEventRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FlushBatchRoundTrip(benchmark::State& state) {
  BenchDb bench;
  const SessionTelemetryDb db = bench.start();
  Samples samples;
  // 180 samples of one session, 1,000 apart in their second argument, built once and copied into
  // every batch.
  for (int i = 0; i < 180; ++i) samples.push_back(fixture::network_sample("ts", 1'700'000'000'000 + i * 1'000));
  std::uint64_t n = 0;
  for (auto _ : state) {
    bench.call(db,
               FlushBatch{.event_id = fmt::format("b{}", n++), .samples = samples, .traffic_session_id = "ts",
                          .user_id = std::string(kUser), .flush_reason = 1},
               state);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FlushBatchRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReadClientEvents(benchmark::State& state) {
  BenchDb bench;
  {
    // The rows are written straight on a connection that closes at the end of this block, before
    // the thread opens the file as its only user.
    SessionNetworkFile db_file = bench.open();
    sqlite::Database& db = db_file.database();
    auto transaction = begin_transaction(db).value();
    for (int i = 0; i < 512; ++i) {
      // Ids run p000 to p511; each event carries a payload of the 14,000 size that the byte count
      // below assumes.
      const api::AnalyticsEvent event = fixture::packet_batch_event(fmt::format("p{:03}", i), "cap", true, 14'000);
      const std::vector<std::uint8_t> bytes = proto_codec::encode(event);
      must(execute(db,
                   "INSERT INTO client_event_outbox (event_id, user_id, event_proto, state, created_at_ms, "
                   "updated_at_ms) VALUES (?1, ?2, ?3, 0, ?4, ?4)",
                   {event.event_id(), kUser, bytes, std::int64_t{i}}));
      // Each event gets its companion packet_analysis_outbox row, for the 'cap' capture with a
      // final 0, matching the released batches this benchmark reads.
      must(execute(db, "INSERT INTO packet_analysis_outbox VALUES (?1, 'cap', 0)", {event.event_id()}));
    }
    if (!commit(transaction)) std::abort();
  }
  // The thread starts after the set-up connection is closed; its start-up maintenance runs once,
  // outside the timed loop.
  const SessionTelemetryDb db = bench.start();
  for (auto _ : state) {
    auto events = rt::block_on(bench.runtime.executor(),
                               telemetry_db_call(db, ReadClientEvents{.user_id = std::string(kUser), .limit = 1'024}));
    if (!events || events->size() != 512) state.SkipWithError("read failed");
  }
  // Bytes per iteration: 512 × 14,000 = 7,168,000, counting the payload sizes only.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 512 * 14'000);
}
BENCHMARK(BM_ReadClientEvents)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SessionSamples(benchmark::State& state) {
  BenchDb bench;
  {
    SessionNetworkFile db_file = bench.open();
    sqlite::Database& db = db_file.database();
    // The samples are stored by handle_request on this connection, without the thread: 10,800
    // samples of session ts under event b, 500 apart in their second argument.
    NetworkSamples store{.event_id = "b", .user_id = std::string(kUser)};
    for (int i = 0; i < 10'800; ++i) store.samples.push_back(fixture::network_sample("ts", 1'700'000'000'000 + i * 500));
    if (!handle_request(db, bench.context(), store)) std::abort();
  }
  const SessionTelemetryDb db = bench.start();
  for (auto _ : state) {
    auto samples = rt::block_on(
        bench.runtime.executor(),
        telemetry_db_call(db, SessionSamples{.traffic_session_id = "ts", .user_id = std::string(kUser)}));
    if (!samples || samples->size() != 10'800) state.SkipWithError("read failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 10'800);
}
BENCHMARK(BM_SessionSamples)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PruneOverCap(benchmark::State& state) {
  BenchDb bench;
  // A 50,000,000-byte cap against 100,000 rows × 600 bytes = 60,000,000 bytes, 20 % over, so the
  // prune must drop rows for size.
  bench.config.max_bytes = 50'000'000;
  SessionNetworkFile db_file = bench.open();
  sqlite::Database& db = db_file.database();
  // Read once; every row is placed an hour (3,600,000 ms) before it, well inside the default
  // 86,400-second retention, so age alone removes nothing.
  const std::int64_t now = telemetry_db_now_ms(*bench.clock).value();
  std::int64_t removed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Emptied at each iteration so every prune starts from the same 100,000 rows.
    must(execute(db, "DELETE FROM client_event_outbox"));
    // 100,000 delivered events of 600 bytes, all within the retention: 60 MB.
    must(execute(db,
                 "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
                 "INSERT INTO client_event_outbox (event_id, user_id, event_proto, state, created_at_ms, "
                 "updated_at_ms) SELECT printf('e%06d', i), ?1, zeroblob(600), 2, ?2 + i, ?2 + i FROM n",
                 {kUser, now - 3'600'000}));
    state.ResumeTiming();
    // Only the prune is timed; filling and counting run with timing paused.
    if (auto pruned = prune(db, bench.context(), std::nullopt); !pruned) state.SkipWithError(pruned.error().display().c_str());
    state.PauseTiming();
    // Rows dropped by this prune: 100,000 minus the rows left.
    removed = 100'000 - single_row(db);
    state.ResumeTiming();
  }
  state.counters["rows_removed"] = benchmark::Counter(static_cast<double>(removed));
}
// Three fixed iterations, since each one rebuilds 60 MB of rows.
BENCHMARK(BM_PruneOverCap)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RecoverOrphanSamples(benchmark::State& state) {
  BenchDb bench;
  SessionNetworkFile db_file = bench.open();
  sqlite::Database& db = db_file.database();
  const pb::SessionNetworkTelemetrySample sample = fixture::network_sample("ts", 1'700'000'000'000);
  pb::SessionNetworkTelemetryRecord record;
  *record.mutable_sample() = sample;
  const std::vector<std::uint8_t> bytes = proto_codec::encode(record);
  // The game_sessions row of the samples' user and session ts, written once and kept across
  // iterations.
  must(execute(db, "INSERT INTO game_sessions VALUES (?1, 'ts', 1, NULL, NULL, 1, NULL)", {kUser}));
  for (auto _ : state) {
    state.PauseTiming();
    must(execute(db, "DELETE FROM analytics_outbox"));
    // i / 100 groups the 10,000 samples into 100 batches, batch-000 to batch-099, of 100 samples
    // each, all with the same record.
    must(execute(db,
                 "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
                 "INSERT INTO network_samples (event_id, user_id, traffic_session_id, sampled_at_ms, record_proto, "
                 "created_at_ms) SELECT printf('batch-%03d', i / 100), ?1, 'ts', i, ?2, 1 FROM n",
                 {kUser, bytes}));
    state.ResumeTiming();
    if (auto recovered = recover_unflushed_batches(db, bench.context()); !recovered) {
      state.SkipWithError(recovered.error().display().c_str());
    }
    state.PauseTiming();
    // The recovered batches keep their samples, so they are deleted before the next iteration
    // writes its own.
    must(execute(db, "DELETE FROM network_samples"));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 10'000);
}
BENCHMARK(BM_RecoverOrphanSamples)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_QuickCheck500MB(benchmark::State& state) {
  BenchDb bench;
  {
    SessionNetworkFile db_file = bench.open();
    sqlite::Database& db = db_file.database();
    // 50,000 delivered events of 10 KB: 500 MB of content, written once.
    must(execute(db,
                 "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49999) "
                 "INSERT INTO client_event_outbox (event_id, user_id, event_proto, state, created_at_ms, "
                 "updated_at_ms) SELECT printf('e%06d', i), ?1, randomblob(10000), 2, i, i FROM n",
                 {kUser}));
  }
  // Reopened after the writing connection closed, so the loop times the check alone on a file
  // already built.
  SessionNetworkFile db_file = bench.open();
  sqlite::Database& db = db_file.database();
  for (auto _ : state) {
    if (auto checked = quick_check_telemetry_db(db); !checked) state.SkipWithError(checked.error().display().c_str());
  }
  state.counters["file_mb"] =
      benchmark::Counter(static_cast<double>(std::filesystem::file_size(bench.config.database_path)) / 1e6);
}

// Registered at static initialisation, only when the variable is exactly "1"; unset or any other
// value leaves the benchmark out.
[[maybe_unused]] const bool kLargeFileRegistered = [] {
  const char* wanted = std::getenv("TOLV_BENCH_LARGE_FILE");
  if (wanted != nullptr && std::string_view(wanted) == "1") {
    benchmark::RegisterBenchmark("BM_QuickCheck500MB", BM_QuickCheck500MB)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  }
  // The lambda returns true only so it can initialise this namespace-scope constant.
  return true;
}();

}  // namespace
