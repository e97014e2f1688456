// Capture-path micro-benchmarks.
//
//   tolv_interceptor_bench --benchmark_filter=Callback   driver callback for a known endpoint
//   tolv_interceptor_bench --benchmark_filter=SlotTable  table operations at 50/90/100% load
//
// The "allocs" counter is the number of heap allocations per operation; the capture
// path must stay at 0 (no log sink is installed, as in production at INFO level).

#include <atomic>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "interceptor/netfilter.hpp"
#include "interceptor/slot_table.hpp"
#include "platform/nf_driver.hpp"
#include "util/counting_new.hpp"

using tolv::util::g_allocations;

namespace tolv::interceptor {
namespace {

namespace api = nf_ffi::api;

// One captured datagram of a tracked game endpoint: the work of the driver's
// callback thread (trampoline, endpoint lookup, UDP-peer insert, payload and options
// copy, channel hand-off), followed by the data plane taking the packet out.
void BM_CallbackPathKnownEndpoint(benchmark::State& state) {
  auto& drv = api::SimulatedDriver::instance();
  drv.reset();
  drv.set_process(100, u"C:\\Games\\cs2.exe");
  auto created = new_netfilter_interceptor("cs2.exe", true);
  if (!created) {
    state.SkipWithError("interceptor did not open");
    return;
  }
  auto& nf = **created;
  const auto endpoint = drv.open_udp_endpoint(100, api::raw_address_v4({192, 168, 1, 2}, 27005));
  drv.wait_idle();
  const api::EventHandlerTable* table = drv.attached_table();
  const auto remote = api::raw_address_v4({10, 0, 0, 1}, 27015);
  const std::vector<char> payload(static_cast<std::size_t>(state.range(0)), 'x');
  const auto options = api::udp_options_bytes(1, std::vector<std::uint8_t>(16, 7));
  const auto* opts = reinterpret_cast<const api::UdpOptions*>(options.data());

  std::uint64_t received = 0;
  const auto allocations_before = g_allocations.load();
  for (auto _ : state) {
    table->udp_send(endpoint, remote.data(), payload.data(), static_cast<std::int32_t>(payload.size()), opts);
    if (nf.packet_receiver().try_recv()) ++received;
  }
  const auto allocations = g_allocations.load() - allocations_before;
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.counters["allocs_total"] = static_cast<double>(allocations);
  if (received != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("datagrams were not captured");
  created->reset();
  drv.reset();
}
BENCHMARK(BM_CallbackPathKnownEndpoint)->Arg(64)->Arg(1200)->Arg(2048)->Iterations(1'000'000);

using PeerTable = SlotTable<UdpPeerKey, UdpPeerMetadata, UdpPeerKeyHash>;

UdpPeerKey peer_key(std::mt19937& rng) {
  const auto a = rng();
  return UdpPeerKey{util::SocketAddress::v4({static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                                       static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)},
                                      static_cast<std::uint16_t>(rng())),
                    util::SocketAddress::v4({192, 168, 1, 2}, 27005)};
}

// A UDP peer table (16384 rows) filled to `percent`, the keys in it and keys not in it.
struct LoadedTable {
  explicit LoadedTable(std::int64_t percent) : table(kUdpPeerTableCapacity) {
    std::mt19937 rng(42);
    const std::size_t rows = kUdpPeerTableCapacity * static_cast<std::size_t>(percent) / 100;
    while (present.size() < rows) {
      const UdpPeerKey key = peer_key(rng);
      if (table.insert(key, UdpPeerMetadata{}) == SlotInsertOutcome::Inserted) present.push_back(key);
    }
    while (absent.size() < 4096) {
      const UdpPeerKey key = peer_key(rng);
      if (!table.find(key)) absent.push_back(key);
    }
  }
  PeerTable table;
  std::vector<UdpPeerKey> present;
  std::vector<UdpPeerKey> absent;
};

void report_allocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

void BM_SlotTableFindHit(benchmark::State& state) {
  LoadedTable t(state.range(0));
  std::size_t i = 0;
  const auto before = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.table.find(t.present[i]));
    if (++i == t.present.size()) i = 0;
  }
  report_allocations(state, before);
}

void BM_SlotTableFindMiss(benchmark::State& state) {
  LoadedTable t(state.range(0));
  std::size_t i = 0;
  const auto before = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.table.find(t.absent[i]));
    if (++i == t.absent.size()) i = 0;
  }
  report_allocations(state, before);
}

// Insert of a present key (the per-datagram refresh of a known peer).
void BM_SlotTableInsertReplace(benchmark::State& state) {
  LoadedTable t(state.range(0));
  std::size_t i = 0;
  UdpPeerMetadata meta;
  const auto before = g_allocations.load();
  for (auto _ : state) {
    meta.endpoint_id = i;
    benchmark::DoNotOptimize(t.table.insert(t.present[i], meta));
    if (++i == t.present.size()) i = 0;
  }
  report_allocations(state, before);
}

// Insert of an absent key: a new row below 100%, a full scan ending in Full at 100%.
// Below 100% each new row is removed again right away (one remove + one insert).
void BM_SlotTableInsertNew(benchmark::State& state) {
  LoadedTable t(state.range(0));
  std::size_t i = 0;
  const auto before = g_allocations.load();
  for (auto _ : state) {
    const auto outcome = t.table.insert(t.absent[i], UdpPeerMetadata{});
    if (outcome == SlotInsertOutcome::Inserted) t.table.remove(t.absent[i]);
    benchmark::DoNotOptimize(outcome);
    if (++i == t.absent.size()) i = 0;
  }
  report_allocations(state, before);
}

// Remove of a present key with backward shift, then the same key back in (the load
// stays where it is).
void BM_SlotTableRemoveReinsert(benchmark::State& state) {
  LoadedTable t(state.range(0));
  std::size_t i = 0;
  const auto before = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.table.remove(t.present[i]));
    t.table.insert(t.present[i], UdpPeerMetadata{});
    if (++i == t.present.size()) i = 0;
  }
  report_allocations(state, before);
}

BENCHMARK(BM_SlotTableFindHit)->Arg(50)->Arg(90)->Arg(100);
BENCHMARK(BM_SlotTableFindMiss)->Arg(50)->Arg(90)->Arg(100);
BENCHMARK(BM_SlotTableInsertReplace)->Arg(50)->Arg(90)->Arg(100);
BENCHMARK(BM_SlotTableInsertNew)->Arg(50)->Arg(90)->Arg(100);
BENCHMARK(BM_SlotTableRemoveReinsert)->Arg(50)->Arg(90)->Arg(100);

}  // namespace
}  // namespace tolv::interceptor
