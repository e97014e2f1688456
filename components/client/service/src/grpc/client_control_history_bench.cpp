// The route test, session info and session history methods of the real service object
// over loopback, the history read by the real telemetry database thread from a file in a
// temporary data folder. A blocking HTTP/2 client on the benchmark's thread.
//
//   BM_RunRouteTest               p50/p99 round trip (no runtime controller)
//   BM_GetSessionInfo             p50/p99 round trip
//   BM_ListRecentTrafficSessions  30 stored snapshots of about 20 KiB: ms per call, reply
//                                 bytes, allocations of at least half the reply and of at
//                                 least 8 KiB per call: the request reader's 8 KiB and the
//                                 reply's send buffer, reserved once at its final size

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop_auth/desktop_auth.hpp"
#include "grpc/client_control_server.hpp"
#include "grpc/client_control_service.hpp"
#include "grpc/h2/asio_byte_stream.hpp"
#include "grpc/h2/http2_server.hpp"
#include "grpc/h2/tests/h2_bench_client.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "session_telemetry_db/testing/telemetry_db_fixture.hpp"
#include "state/client_core_state.hpp"
#include "util/temp_dir.hpp"

namespace {

// Size at or above which an allocation counts as large; SIZE_MAX keeps the counter off except
// during the history benchmark.
std::atomic<std::size_t> g_large_at{SIZE_MAX};
std::atomic<std::uint64_t> g_large_allocations{0};
// Limits the 8 KiB counter to the history benchmark's timed loop.
std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocations_8k{0};

}  // namespace

// Counts the allocations that could hold most of a reply; everything else passes through.
void* operator new(std::size_t size) {
  // Replacing the global operator new counts allocations from every thread in the process, so the
  // server's runtime threads are counted along with the client. With a 40000-byte reply the
  // threshold is 20000, so a 20000-byte block counts and a 19999-byte one does not.
  if (size >= g_large_at.load(std::memory_order_relaxed)) g_large_allocations.fetch_add(1, std::memory_order_relaxed);
  if (size >= 8192 && g_counting.load(std::memory_order_relaxed)) g_allocations_8k.fetch_add(1, std::memory_order_relaxed);
  // A zero-byte request still gets a distinct non-null block, and failure throws bad_alloc as the
  // standard operator does.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Blocks come from malloc, so both delete forms release them with free; the sized form ignores the
// size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tolv;
using namespace tolv::grpc;
using h2::testing::H2BenchClient;

const std::string kPrefix = "/corvan.client.control.v1.ClientControl/";
const std::string kEmptyFrame(5, '\0');
constexpr int kStoredSessions = 30;

// Accepts loopback connections until the acceptor reports an error, handing each socket to the
// HTTP/2 server with Nagle's delay off so small frames go out at once.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, h2::Http2Server& server) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    socket.set_option(asio::ip::tcp::no_delay(true));
    server.serve(h2::make_tcp_byte_stream(std::move(socket)));
  }
}

// Builds the service stack once: the history file, core state, a signed-in auth object, the
// database thread, the router and a listener on a system-chosen loopback port.
struct HistoryServer {
  HistoryServer()
      : runtime(4),
        server(runtime.executor()),
        acceptor(runtime.context(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // dir is the first member, so the temporary folder exists before this path is built.
    const fs::path db_path = dir / "analytics" / "session-network.sqlite3";
    // Stored under the same user id that sign_in places in the session.
    session_telemetry_db::testing::store_history(db_path, "bench-user", kStoredSessions);

    auto state = state::new_client_core_state(0x1122334455667788);
    state::ClientConfig config;
    config.target_exe = "cs2.exe";
    config.capture = state::ClientConfig::TargetProcess{};
    config.profile_id = 7;
    (void)state->control().configure(config);

    auto auth = std::make_shared<desktop_auth::DesktopAuth>(desktop_auth::DesktopAuthParts{.state = state});
    // Started before block_on, which waits for sign_in to finish on the runtime's executor.
    runtime.start();
    rt::block_on(runtime.executor(), sign_in(auth));
    // The sending half is kept in a member so the channel outlives the constructor; the receiving
    // half goes to the service.
    auto storage = rt::watch::channel(session_telemetry::SessionTelemetryStorageState{});
    storage_sender.emplace(std::move(storage.first));
    session_telemetry_db::TelemetryDbConfig db_config;
    db_config.database_path = db_path;
    auto db = session_telemetry_db::testing::start_telemetry_db(runtime, std::move(db_config));
    // Without a database there is nothing to read, so the process stops.
    if (!db) std::abort();
    // Announces the ready phase, carrying the database handle, to the receiving half.
    storage_sender->send({.phase = session_telemetry::SessionTelemetryStorageState::Phase::kReady, .db = *db});

    ClientControlServiceParts parts;
    parts.state = state;
    parts.desktop_auth = auth;
    parts.telemetry_storage = std::move(storage.second);
    router = std::make_unique<ClientControlServer>(std::make_shared<ClientControlService>(std::move(parts)));
    server.mount(std::string(ClientControlServer::kServicePrefix), router->handler());
    port = acceptor.local_endpoint().port();
    asio::co_spawn(runtime.executor(), accept_loop(acceptor, server), asio::detached);
  }

  // Sets a stored session and the signed-in flag through write access to the auth state, so calls
  // run as a signed-in user.
  static asio::awaitable<void> sign_in(std::shared_ptr<desktop_auth::DesktopAuth> auth) {
    auto access = co_await auth->write_auth_state();
    access.state().session = desktop_auth::StoredSession{.access_token = "t", .user_id = "bench-user", .session_id = {}};
    access.state().signed_in = true;
  }

  util::TempDir dir{"tolv-history-bench"};
  rt::Runtime runtime;
  h2::Http2Server server;
  asio::ip::tcp::acceptor acceptor;
  // Optional because the channel only exists once the constructor body runs.
  std::optional<session_telemetry::StorageStateSender> storage_sender;
  std::unique_ptr<ClientControlServer> router;
  std::uint16_t port = 0;
};

// Built on first use, so only benchmarks that run pay for the setup, and never destroyed.
HistoryServer& history_server() {
  static HistoryServer* server = new HistoryServer();  // lives until the process ends
  return *server;
}

// Sorts in place and picks by index: with 1000 samples p50 is element 500 and p99 element 990.
// With no samples no counters are set.
void report_latency(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  using benchmark::Counter;
  state.counters["p50_us"] = Counter(micros[micros.size() / 2]);
  state.counters["p99_us"] = Counter(micros[micros.size() * 99 / 100]);
}

// Times unary calls over one connection per benchmark run; any reply status other than "0" stops
// the run as an error.
void round_trips(benchmark::State& state, const std::string& method, const std::string& frame) {
  H2BenchClient client(history_server().port);
  std::vector<double> micros;
  // Room for about a million samples keeps vector growth out of the timed region.
  micros.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (client.unary(kPrefix + method, frame) != "0") {
      state.SkipWithError("call failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  report_latency(state, micros);
}

void BM_RunRouteTest(benchmark::State& state) {
  // profile_id 7, the only field
  round_trips(state, "RunRouteTest", std::string("\0\0\0\0\x02\x18\x07", 7));
}
BENCHMARK(BM_RunRouteTest)->UseRealTime()->MinTime(2.0);

void BM_GetSessionInfo(benchmark::State& state) { round_trips(state, "GetSessionInfo", kEmptyFrame); }
BENCHMARK(BM_GetSessionInfo)->UseRealTime()->MinTime(2.0);

void BM_ListRecentTrafficSessions(benchmark::State& state) {
  H2BenchClient client(history_server().port);
  const std::string path = kPrefix + "ListRecentTrafficSessions";
  // This first call is neither timed nor counted; it measures the reply size from the client's
  // received data byte count.
  std::uint64_t before = client.data_bytes();
  if (client.unary(path, kEmptyFrame) != "0") {
    state.SkipWithError("call failed");
    return;
  }
  const std::uint64_t reply_bytes = client.data_bytes() - before;
  // From here any single allocation of half the reply or more counts as large.
  g_large_at.store(static_cast<std::size_t>(reply_bytes / 2), std::memory_order_relaxed);
  const std::uint64_t large_before = g_large_allocations.load();
  const std::uint64_t over_8k_before = g_allocations_8k.load();
  // Switched on only after the first call, so its allocations stay out of the count.
  g_counting = true;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (client.unary(path, kEmptyFrame) != "0") {
      state.SkipWithError("call failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  // Differences from the values read before the loop, so allocations from earlier benchmarks are
  // excluded.
  const std::uint64_t large = g_large_allocations.load() - large_before;
  const std::uint64_t over_8k = g_allocations_8k.load() - over_8k_before;
  g_counting = false;
  // Restores the threshold so later benchmarks add nothing to the large counter.
  g_large_at.store(SIZE_MAX, std::memory_order_relaxed);
  report_latency(state, micros);
  state.counters["reply_bytes"] = benchmark::Counter(static_cast<double>(reply_bytes));
  // At least 1, so a run that failed before any sample divides by one, not zero.
  const double calls = static_cast<double>(std::max<std::size_t>(micros.size(), 1));
  state.counters["large_allocs_per_call"] = benchmark::Counter(static_cast<double>(large) / calls);
  state.counters["allocs_8k_up_per_call"] = benchmark::Counter(static_cast<double>(over_8k) / calls);
}
BENCHMARK(BM_ListRecentTrafficSessions)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
