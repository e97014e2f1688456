// New destinations arriving at once, each with its 5000 ms decision budget:
// the measurement gate lets one probe at a time, so later ones wait. Reports
// the time to each decision and how many the budget ended.

#include <benchmark/benchmark.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "probe_runners/destination_probe/overlay_pump_test_support.hpp"
#include "rt/spawn.hpp"
#include "runtime/decisions/destination_probe_compare.hpp"
#include "transport/probe/runtime_transport/echo_node_test_support.hpp"

namespace tolv::runtime {
namespace {

using namespace std::chrono_literals;
namespace api = tolv::api::v1;

// Spawns `destinations` decision runs together against a local echo node as representative egress
// node and a local entry node, each racing run_destination_probe against its own 5000 ms timer;
// reports the sorted times to decision and how many timers won.
void BM_DestinationsAtOnce(benchmark::State& bench) {
  const auto destinations = static_cast<std::size_t>(bench.range(0));
  rt::test::TestRuntime runtime;
  probe_runners::test::OverlayPump pump(runtime);
  runtime_transport::test::EchoNode representative;
  runtime_transport::test::EntryNode entry;
  auto context = std::make_shared<api::DestinationDirectMeasurementContext>();
  // The echo strategy makes the direct leg probe the local representative node.
  context->set_direct_measurement_strategy(api::DIRECT_MEASUREMENT_STRATEGY_PENDRA_REPRESENTATIVE_NODE_ECHO);
  context->mutable_representative_egress_node_echo_target()->set_addr(representative.address().to_string());
  std::vector<double> decided_ms;
  std::size_t elapsed = 0;
  for (auto _ : bench) {
    // One start shared by all runs, so every budget ends at the same instant.
    const auto start = std::chrono::steady_clock::now();
    std::vector<rt::JoinHandle<std::pair<bool, double>>> runs;
    for (std::size_t i = 0; i < destinations; ++i) {
      // Each run gets its own port and route value, e.g. i = 2 gives port 27017 and route value 3.
      DestinationProbeInputs request{.context = context,
                                      .destination = util::SocketAddress::v4({127, 0, 0, 1}, 27015 + i),
                                      .decision_id = i,
                                      .routes = {{entry.address(), 1 + i}},
                                      .estimated_rtt_ms = std::nullopt,
                                      .registry = pump.registry,
                                      .overlay_socket = pump.socket,
                                      .state = pump.state,
                                      .tuning = {},
                                      .budget_deadline = start + 5000ms};
      runs.push_back(rt::spawn(runtime.ex(), "decision",
                               [](DestinationProbeInputs r, auto begin) -> boost::asio::awaitable<std::pair<bool, double>> {
                                 using namespace boost::asio::experimental::awaitable_operators;
                                 boost::asio::steady_timer budget(co_await boost::asio::this_coro::executor,
                                                                  begin + 5000ms);
                                 // Whichever finishes first wins and the other is cancelled; index
                                 // 1 of the result means the timer won.
                                 auto race = run_destination_probe(std::move(r)) ||
                                             budget.async_wait(boost::asio::use_awaitable);
                                 auto got = co_await std::move(race);
                                 // Measured from the shared start, so it includes time spent
                                 // waiting behind the measurement gate.
                                 const double ms = std::chrono::duration<double, std::milli>(
                                                       std::chrono::steady_clock::now() - begin)
                                                       .count();
                                 co_return std::pair(got.index() == 1, ms);
                               }(std::move(request), start)));
    }
    for (auto& run : runs) {
      // Joins in spawn order; a later run that already finished returns at once.
      const auto [budget_elapsed, ms] = run.blocking_join().value();
      elapsed += budget_elapsed ? 1 : 0;
      decided_ms.push_back(ms);
    }
  }
  // With one iteration per argument there is one time per destination; at most the five fastest
  // are reported, which covers every run for the largest argument, 5.
  std::sort(decided_ms.begin(), decided_ms.end());
  for (std::size_t i = 0; i < decided_ms.size() && i < 5; ++i) {
    bench.counters["decision_" + std::to_string(i + 1) + "_ms"] = decided_ms[i];
  }
  // Counts runs whose 5000 ms timer finished before the probe.
  bench.counters["budget_elapsed"] = static_cast<double>(elapsed);
}
BENCHMARK(BM_DestinationsAtOnce)->Arg(1)->Arg(2)->Arg(3)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tolv::runtime
