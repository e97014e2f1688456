// The local control API over loopback: the router on the HTTP/2 facility with the fake
// service, driven by blocking HTTP/2 clients on plain threads.
//
//   BM_UnaryGetCoreInfo      round trips per second and p50/p99 latency, 1 and 16 clients
//                            (one connection each)
//   BM_WatchChurnUnreadPeers 50 Watch streams (50 connections) that are never read while
//                            the watched value changes 1000 times a second: memory growth
//                            and items built once the flow-control windows are full
//   BM_WatchChurnReadPeer    the same 50 streams on one connection that reads them
//   BM_OpenStreamsResident   100 connections each holding 100 calls whose request never
//                            ends: resident memory they take, in all and per stream
//
// TOLV_BENCH_THREADS sets the server run-time's thread count (default 4).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "grpc/client_control_server.hpp"
#include "grpc/h2/asio_byte_stream.hpp"
#include "grpc/h2/http2_server.hpp"
#include "grpc/h2/tests/h2_bench_client.hpp"
#include "grpc/tests/fake_control.hpp"
#include "rt/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace tolv::grpc;
using h2::Http2Server;
using h2::make_tcp_byte_stream;
using h2::testing::H2BenchClient;

const std::string kGetCoreInfo = "/corvan.client.control.v1.ClientControl/GetCoreInfo";
const std::string kWatchKvCounts = "/corvan.client.control.v1.ClientControl/WatchKvCounts";
const std::string kEmptyFrame(5, '\0');

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, Http2Server& server) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    socket.set_option(asio::ip::tcp::no_delay(true));
    server.serve(make_tcp_byte_stream(std::move(socket)));
  }
}

// Threads of the server's run-time: TOLV_BENCH_THREADS, 4 by default.
std::size_t pool_size() {
  const char* text = std::getenv("TOLV_BENCH_THREADS");
  return text != nullptr ? static_cast<std::size_t>(std::atoi(text)) : 4;
}

struct BenchServer {
  BenchServer()
      : runtime(pool_size()),
        fake(std::make_shared<testing::FakeControl>(runtime.executor())),
        router(fake),
        server(runtime.executor()),
        acceptor(runtime.context(),
                 asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    fake->start_churn(1000);
    server.mount(std::string(ClientControlServer::kServicePrefix), router.handler());
    port = acceptor.local_endpoint().port();
    asio::co_spawn(runtime.executor(), accept_loop(acceptor, server), asio::detached);
    runtime.start();
  }

  tolv::rt::Runtime runtime;
  std::shared_ptr<testing::FakeControl> fake;
  ClientControlServer router;
  Http2Server server;
  asio::ip::tcp::acceptor acceptor;
  std::uint16_t port = 0;
};

BenchServer& bench_server() {
  static BenchServer* server = new BenchServer();  // lives until the process ends
  return *server;
}

double resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

void BM_UnaryGetCoreInfo(benchmark::State& state) {
  BenchServer& srv = bench_server();
  H2BenchClient client(srv.port);
  std::vector<double> micros;
  micros.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (client.unary(kGetCoreInfo, kEmptyFrame) != "0") {
      state.SkipWithError("call failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(
                         std::chrono::steady_clock::now() - start)
                         .count());
  }
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  using benchmark::Counter;
  state.counters["calls_per_s"] = Counter(static_cast<double>(micros.size()), Counter::kIsRate);
  state.counters["p50_us"] = Counter(micros[micros.size() / 2], Counter::kAvgThreads);
  state.counters["p99_us"] = Counter(micros[micros.size() * 99 / 100], Counter::kAvgThreads);
}
BENCHMARK(BM_UnaryGetCoreInfo)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);

void BM_WatchChurnUnreadPeers(benchmark::State& state) {
  BenchServer& srv = bench_server();
  for (auto _ : state) {
    std::vector<std::unique_ptr<H2BenchClient>> peers;
    for (int i = 0; i < 50; ++i) {
      peers.push_back(std::make_unique<H2BenchClient>(srv.port));
      peers.back()->open(kWatchKvCounts, kEmptyFrame);
    }
    // At first every change still fits the peers' flow-control windows (64 KiB each, some
    // 8000 items); after some eight seconds they are full and the streams wait.
    const auto measure = [&](const char* items, const char* rss) {
      const double rss_before = resident_kib();
      const auto built_before = srv.fake->items_built();
      std::this_thread::sleep_for(std::chrono::seconds(3));
      state.counters[items] = static_cast<double>(srv.fake->items_built() - built_before);
      state.counters[rss] = resident_kib() - rss_before;
    };
    measure("items_0_3s", "rss_kib_0_3s");
    std::this_thread::sleep_for(std::chrono::seconds(9));
    measure("items_12_15s", "rss_kib_12_15s");
    state.counters["live_streams"] = static_cast<double>(srv.fake->live_streams());
  }
}
BENCHMARK(BM_WatchChurnUnreadPeers)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_WatchChurnReadPeer(benchmark::State& state) {
  BenchServer& srv = bench_server();
  for (auto _ : state) {
    H2BenchClient peer(srv.port);
    for (int i = 0; i < 50; ++i) peer.open(kWatchKvCounts, kEmptyFrame);
    peer.read_for(std::chrono::milliseconds(500));
    const auto built_before = srv.fake->items_built();
    const double rss_before = resident_kib();
    peer.read_for(std::chrono::seconds(3));
    state.counters["items_per_s"] =
        static_cast<double>(srv.fake->items_built() - built_before) / 3.0;
    state.counters["rss_growth_kib_3s"] = resident_kib() - rss_before;
  }
}
BENCHMARK(BM_WatchChurnReadPeer)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_OpenStreamsResident(benchmark::State& state) {
  constexpr int kConnections = 100;
  constexpr int kStreamsEach = 100;
  BenchServer& srv = bench_server();
  for (auto _ : state) {
    const double rss_before = resident_kib();
    std::vector<std::unique_ptr<H2BenchClient>> peers;
    for (int i = 0; i < kConnections; ++i) {
      peers.push_back(std::make_unique<H2BenchClient>(srv.port));
      for (int s = 0; s < kStreamsEach; ++s) peers.back()->open_unfinished(kGetCoreInfo);
    }
    // Every head has reached its handler once the server has gone quiet.
    for (auto& peer : peers) peer->read_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double grown = resident_kib() - rss_before;
    state.counters["rss_kib"] = grown;
    state.counters["rss_bytes_per_stream"] = grown * 1024.0 / (kConnections * kStreamsEach);
  }
}
BENCHMARK(BM_OpenStreamsResident)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
