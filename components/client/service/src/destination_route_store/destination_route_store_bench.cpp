// Installing answers into the candidates map: 1,000 destinations by 8 concurrent
// installers, against a map that is copied whole on every install.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "destination_route_store/destination_route_store.hpp"
#include "routing/route_test_support.hpp"

namespace tolv::destination_route_store {
namespace {

namespace rtest = routing::test;

constexpr int kDestinations = 1000;
constexpr int kInstallers = 8;

routing::DestinationBundleSet sample_set() {
  routing::RouteAnswer answer;
  return *routing::destination_bundle_set(
      answer, "fra",
      rtest::group(3, {"192.0.2.10"},
                   {rtest::bundle("e1", 1.0, {{.id = 1}, {.id = 2, .entry_node = "n2", .rtt_ms = 22.0}})}));
}

// One round: each installer stores its share of the destinations, one install each.
template <class Install>
void run_round(Install&& install) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kInstallers; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) {
      }
      for (int i = t; i < kDestinations; i += kInstallers) install(0x0A000000u + static_cast<state::Ipv4Bits>(i));
    });
  }
  go.store(true, std::memory_order_release);
  for (auto& th : threads) th.join();
}

void BM_InstallSharded(benchmark::State& bench) {
  const auto set = sample_set();
  std::uint64_t installs = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    auto store = std::make_unique<DestinationRouteStore>();
    std::vector<SharedCandidateEntry> entries;
    for (int i = 0; i < kDestinations; ++i) entries.push_back(make_candidate_entry(*store, set));
    bench.ResumeTiming();
    run_round([&](state::Ipv4Bits key) {
      store->store_destination_candidates({{key, entries[key - 0x0A000000u]}});
    });
    installs += kDestinations;
    if (store->candidates()->size() != static_cast<std::size_t>(kDestinations)) bench.SkipWithError("lost installs");
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(installs));
}
BENCHMARK(BM_InstallSharded)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same through one flat map copied on every install.
void BM_InstallWholeMapCopy(benchmark::State& bench) {
  const auto set = sample_set();
  using Flat = state::Ipv4Map<SharedCandidateEntry>;
  std::uint64_t installs = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    DestinationRouteStore sequences;
    auto cell = std::make_unique<state::SwapCell<Flat>>(state::new_ipv4_map<SharedCandidateEntry>());
    std::vector<SharedCandidateEntry> entries;
    for (int i = 0; i < kDestinations; ++i) entries.push_back(make_candidate_entry(sequences, set));
    bench.ResumeTiming();
    run_round([&](state::Ipv4Bits key) {
      cell->update([&](const Flat& current) {
        Flat next = current;
        next.insert_or_assign(key, entries[key - 0x0A000000u]);
        return next;
      });
    });
    installs += kDestinations;
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(installs));
}
BENCHMARK(BM_InstallWholeMapCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

// Readers' lookup while nothing is written.
void BM_FindStored(benchmark::State& bench) {
  DestinationRouteStore store;
  const auto set = sample_set();
  for (int i = 0; i < kDestinations; ++i) {
    store.store_destination_candidates({{0x0A000000u + static_cast<state::Ipv4Bits>(i), make_candidate_entry(store, set)}});
  }
  state::Ipv4Bits key = 0x0A000000u;
  for (auto _ : bench) {
    benchmark::DoNotOptimize(store.candidates()->find(key));
    key = key == 0x0A000000u + kDestinations - 1 ? 0x0A000000u : key + 1;
  }
}
BENCHMARK(BM_FindStored);

}  // namespace
}  // namespace tolv::destination_route_store
