// The prober over loopback for a while, with two alternatives probed beside
// the two routes in use: CPU per second of the whole process (prober, reply
// pump and the loopback peers together, so an upper bound) and resident
// memory at the start and the end. Seconds from TOLV_PROBER_BENCH_SECONDS (30).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "overlay_socket/overlay_socket.hpp"
#include "probe_runners/active_route_quality/active_route_quality.hpp"
#include "rt/test_support.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "transport/probe/runtime_transport/echo_node_test_support.hpp"
#include "transport/probe/runtime_transport/overlay_pump_test_support.hpp"

namespace tolv::probe_runners::active_route_quality {
namespace {

using runtime_transport::test::EchoNode;
using runtime_transport::test::EntryNode;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

void BM_ProberOnLoopback(benchmark::State& bench) {
  const char* env = std::getenv("TOLV_PROBER_BENCH_SECONDS");
  const int seconds = env ? std::atoi(env) : 30;
  rt::test::TestRuntime runtime;
  auto clock = state::system_state_clock();
  auto state = state::new_client_core_state(9, clock);
  auto registry = std::make_shared<overlay_probe::OverlayProbeRegistry>(clock);
  auto socket = overlay_socket::open_overlay_socket(runtime.ex()).value();
  rt::CancellationToken token;
  auto pump = rt::spawn(runtime.ex(), "overlay pump",
                        runtime_transport::test::pump_overlay_replies(socket, registry, state, token.clone()));
  std::array<EntryNode, 4> entries;
  EchoNode egress;

  pb::ActiveRoute route;
  route.set_state(2);
  route.set_traffic_session_id("ts-bench");
  route.set_target_process("cs2.exe");
  route.set_game_server_addr("192.0.2.10:27015");
  route.set_egress_addr(egress.address().to_string());
  route.set_egress_node_id("egress");
  route.set_destination_kind(3);
  individual_paths::BundleCandidate candidate{egress.address(), "egress", {"egress", "", ""}, {}};
  for (std::uint64_t id = 1; id <= 4; ++id) {
    if (id <= 2) {
      auto* e = route.add_route_entries();
      e->set_route_id(id);
      e->set_entry_addr(entries[id - 1].address().to_string());
    }
    candidate.routes.push_back({id, 2, {"n" + std::to_string(id), "", ""}, entries[id - 1].address(), {}});
  }
  state->sessions().publish_active_route_state(route, util::parse_socket_address("192.0.2.10:27015").value());
  state->sessions().set_alternative_route_probe_config(true);
  ProberInputs inputs{state, socket, registry, clock, [candidate](state::Ipv4Bits) { return std::vector{candidate}; },
                      nullptr};
  auto prober = spawn_active_route_quality(runtime.ex(), inputs, token);

  for (auto _ : bench) {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // past the start
    const double rss_start = rss_mib();
    const double cpu_start = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    bench.counters["process_cpu_pct_of_core"] = (cpu_seconds() - cpu_start) / seconds * 100.0;
    bench.counters["rss_start_mib"] = rss_start;
    bench.counters["rss_end_mib"] = rss_mib();
    const auto q = state->sessions().active_route_quality();
    bench.counters["paths_listed"] = q->individual_paths_size();
    bench.counters["entry_requests"] = static_cast<double>(entries[2].received().size());
  }
  token.cancel();
  (void)prober.handle.blocking_join();
  (void)pump.blocking_join();
}
BENCHMARK(BM_ProberOnLoopback)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tolv::probe_runners::active_route_quality
