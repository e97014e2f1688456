// A first-mile warm-up of 100 POPs against loopback echo nodes: wall time of the
// whole batch (16 runs of 4 s at a time) and process CPU time per probe.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include "discovery/first_mile_warmup.hpp"
#include "rt/test_support.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "tolv_api_v1.pb.h"
#include "transport/probe/runtime_transport/echo_node_test_support.hpp"

namespace tolv::discovery {
namespace {

// Adds user and system CPU time for the whole process, so it counts all work done in the process
// during the run, not just the warm-up coroutine.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

void BM_WarmupOfHundredPops(benchmark::State& bench) {
  constexpr std::size_t kPops = 100;
  std::vector<std::unique_ptr<runtime_transport::test::EchoNode>> nodes;
  tolv::api::v1::GetClientBootstrapResponse bootstrap;
  // One loopback echo node per POP, each the single first-mile target of its POP, so all 100 POPs
  // are measured.
  for (std::size_t i = 0; i < kPops; ++i) {
    nodes.push_back(std::make_unique<runtime_transport::test::EchoNode>());
    auto* t = bootstrap.add_first_mile_probe_targets();
    t->set_node_id(fmt::format("node-{}", i));
    t->set_pop_id(fmt::format("pop-{:03}", i));
    t->set_addr(nodes.back()->address().to_string());
  }
  rt::test::TestRuntime runtime;
  auto core = state::new_client_core_state(1, state::system_state_clock());
  // Without an API session the warm-up is not admitted and would measure nothing.
  core->api().set_basic_api_session("https://api.example", "cred");
  double cpu = 0;
  for (auto _ : bench) {
    const double before = process_cpu_seconds();
    runtime.run(run_first_mile_warmup(bootstrap, core));
    cpu += process_cpu_seconds() - before;
  }
  // Assumes 256 node-echo probes per POP, e.g. 100 POPs × 256 × 1 iteration = 25,600 probes.
  const double probes = static_cast<double>(kPops * 256 * bench.iterations());
  bench.counters["cpu_us_per_probe"] = cpu / probes * 1e6;
  // The published generation shows whether the measured run was actually published; after one
  // admitted iteration it is 1.
  bench.counters["generation"] = static_cast<double>(core->probing().first_mile_measurements().load()->generation);
}
BENCHMARK(BM_WarmupOfHundredPops)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tolv::discovery
