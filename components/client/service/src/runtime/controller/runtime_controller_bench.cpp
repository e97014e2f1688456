// Start and stop of the client-core runtime with the service's own data-plane loop in
// local proxy mode on loopback: each cycle starts a run, waits until it intercepts and
// stops it. Counters: p50_ms and p99_ms per cycle, and the process's open descriptors,
// threads and resident memory before the first and after the last cycle (a leak of
// sockets, tasks or tokens shows as growth).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "overlay_socket/overlay_socket.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "runtime/controller/runtime_controller.hpp"
#include "state/client_core_state.hpp"

namespace tolv::runtime {
namespace {

double entries_in(const char* folder) {
  DIR* dir = ::opendir(folder);
  if (dir == nullptr) return -1;
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

// Memory the allocator still keeps after frees is handed back first: only what is
// still allocated counts.
double resident_kib() {
  ::malloc_trim(0);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return -1;
}

struct ProcessFigures {
  double fds = entries_in("/proc/self/fd") - 1;  // less the listing's own
  double threads = entries_in("/proc/self/task");
  double rss_kib = resident_kib();
};

void BM_RuntimeStartStopCycle(benchmark::State& bench) {
  rt::Runtime runtime(4);
  runtime.start();
  const auto ex = runtime.executor();
  auto state = state::new_client_core_state(1);
  state::ClientConfig config;
  config.capture = state::ClientConfig::LocalProxy{.listen = util::SocketAddress::v4({127, 0, 0, 1}, 0),
                                                   .destination = util::SocketAddress::v4({127, 0, 0, 1}, 9)};
  if (!state->control().configure(config)) {
    bench.SkipWithError("configure failed");
    return;
  }
  RuntimeControllerParts parts;
  parts.open_overlay_socket = overlay_socket_factory(overlay_socket::new_overlay_socket_opener(ex));
  parts.data_plane = runtime_data_plane({}, {}, [](std::string_view) -> std::optional<std::string> { return {}; });
  auto controller = spawn_measurement_runners(ex, state, parts);

  const auto cycle = [&]() -> bool {
    if (!rt::block_on(ex, controller->start_runtime())) return false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (state->control().lifecycle() != state::ClientLifecycle::Intercepting) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::yield();
    }
    return rt::block_on(ex, controller->stop_runtime()).has_value();
  };
  // The first run builds what every later one reuses (thread pools, caches).
  if (!cycle()) {
    bench.SkipWithError("warm-up cycle failed");
    return;
  }
  const ProcessFigures before;
  std::vector<double> ms;
  for (auto _ : bench) {
    const auto started = std::chrono::steady_clock::now();
    if (!cycle()) {
      bench.SkipWithError("a cycle failed");
      break;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    bench.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000);
  }
  const ProcessFigures after;
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    bench.counters["p50_ms"] = ms[ms.size() / 2];
    bench.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  bench.counters["fds_before"] = before.fds;
  bench.counters["fds_after"] = after.fds;
  bench.counters["threads_before"] = before.threads;
  bench.counters["threads_after"] = after.threads;
  bench.counters["rss_kib_before"] = before.rss_kib;
  bench.counters["rss_kib_after"] = after.rss_kib;
  controller.reset();
  runtime.stop();
  runtime.join();
}
BENCHMARK(BM_RuntimeStartStopCycle)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolv::runtime
