// Applying a large configuration snapshot, and the fan-out of one channel value.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "client/measurement/alloc_count_bench.hpp"
#include "control_plane/config_messages.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"

namespace tolv::control_plane {
namespace {

std::string large_snapshot(std::size_t relays, std::size_t cidrs) {
  std::string cidr_list;
  for (std::size_t i = 0; i < cidrs; ++i) {
    cidr_list += fmt::format("{}\"10.{}.{}.0/24\"", i == 0 ? "" : ",", i / 256, i % 256);
  }
  std::string relay_list;
  for (std::size_t i = 0; i < relays; ++i) {
    relay_list += fmt::format(
        R"({}{{"pop":"p{}","desc":"Relay {}","ipv4":"155.133.{}.{}","cidr":"155.133.{}.0/24","portRange":{{"from":27015,"to":27060}}}})",
        i == 0 ? "" : ",", i, i, i / 256, i % 256, i / 256);
  }
  // Doubled braces are fmt escapes for literal ones; the chaos part has one path with lossOut 5,
  // which passes validation, so the chaos channel gets a Valid value rather than an error.
  return fmt::format(
      R"({{"protocolVersion":1,"configSnapshot":{{"bypassCidrsRevision":"1","bypassCidrs":[{}],)"
      R"("sdrRelayCatalogRevision":"1","sdrRelayCatalog":{{"source":"valve","version":"1","fetchedAt":"t","relays":[{}]}},)"
      R"("chaosConfig":{{"revision":"1","config":{{"paths":[{{"routeId":"1","clientLink":{{"lossOut":5}}}}]}}}}}}}})",
      cidr_list, relay_list);
}

// Times handle_config_websocket_message on a snapshot of 2000 relays and 500 CIDRs, and counts
// heap allocations per handled message through the global allocation counter.
void BM_SnapshotToThreeSubscribers(benchmark::State& bench) {
  auto core = state::new_client_core_state(1, state::system_state_clock());
  // The ApiClient has no HTTP client: only the message handler is driven here.
  auto client = std::make_shared<const ApiClient>(ApiClient{.state = core, .http_client = nullptr});
  ConfigEventsState events(client, rt::CancellationToken());
  // One receiver per channel is made before the loop, so every publish has a subscriber to deliver
  // to.
  auto bypass = events.bypass.subscribe();
  auto relays = events.relay_catalog.subscribe();
  auto chaos = events.chaos.subscribe();
  const std::string text = large_snapshot(2000, 500);
  std::size_t allocations = 0;
  for (auto _ : bench) {
    // The allocation delta brackets the handler call alone; draining the receivers happens outside
    // it.
    const std::size_t before = measurement::bench::g_allocations.load();
    auto handled = handle_config_websocket_message(events, text, nullptr);
    allocations += measurement::bench::g_allocations.load() - before;
    benchmark::DoNotOptimize(handled);
    // Draining outside the timed part keeps each queue from filling up to kConfigChannelCapacity
    // (32) and reporting a lag, so every iteration starts from the same queue state.
    bench.PauseTiming();
    (void)bypass.try_recv();
    (void)relays.try_recv();
    (void)chaos.try_recv();
    bench.ResumeTiming();
  }
  // kAvgIterations divides the summed count by the iteration count, giving allocations per
  // message.
  bench.counters["allocations"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  bench.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_SnapshotToThreeSubscribers)->Unit(benchmark::kMicrosecond);

// Times one send of a 500-CIDR value plus one try_recv by each of bench.range(0) receivers (1, 4
// or 32); every receiver takes its item at once, so none falls behind.
void BM_BypassFanOut(benchmark::State& bench) {
  auto sender = rt::broadcast::channel<BypassCidrs>(kConfigChannelCapacity).first;
  std::vector<rt::broadcast::Receiver<BypassCidrs>> receivers;
  for (int i = 0; i < bench.range(0); ++i) receivers.push_back(sender.subscribe());
  BypassCidrs value;
  for (int i = 0; i < 500; ++i) value.push_back(fmt::format("10.{}.{}.0/24", i / 256, i % 256));
  for (auto _ : bench) {
    sender.send(value);
    for (auto& r : receivers) benchmark::DoNotOptimize(r.try_recv());
  }
}
BENCHMARK(BM_BypassFanOut)->Arg(1)->Arg(4)->Arg(32)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolv::control_plane
