// The idle sweep's split of the flow table: one pass into the idle flows and a
// hash set of the hosts still active, against the pass it replaced, which kept
// the active flows in a vector and scanned it for every idle flow.
//
// Each host has two flows: the first port idle, the second active on every
// other host, so three flows in four are idle and half the hosts stay active.
// Counters: per_flow, the time per flow of the table; allocs per sweep.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "runtime/decisions/idle_decisions.hpp"

namespace tolv::util {
extern std::atomic<std::uint64_t> g_allocations;
}

namespace tolv::runtime {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kIdleMs = 30'000;
const Instant kNow = Instant{} + 1h;

SocketAddressMap<FlowStats> flow_table(std::size_t flows) {
  SocketAddressMap<FlowStats> table(0, state::SeededSocketAddressHash{0x5eed});
  for (std::size_t i = 0; i < flows; ++i) {
    const std::size_t host = i / 2;
    const auto dest = util::SocketAddress::v4(static_cast<std::uint32_t>(0x0A000000u + host),
                                              static_cast<std::uint16_t>(27015 + i % 2));
    const bool active = i % 2 == 1 && host % 2 == 0;
    table[dest].last_outbound_at = kNow - (active ? 1s : 40s);
  }
  return table;
}

// The pass as clear_idle_forwarding_decision ran it inline before.
std::size_t old_inline_pass(const SocketAddressMap<FlowStats>& flows, Instant now, std::uint64_t idle_ms) {
  std::vector<util::SocketAddress> idle;
  std::vector<util::SocketAddress> active;
  for (const auto& [destination, flow] : flows) {
    const std::optional<Instant> last = std::max(flow.last_outbound_at, flow.last_return_at);
    const bool quiet = !last || whole_millis(now - *last) >= idle_ms;
    (quiet ? idle : active).push_back(destination);
  }
  auto same_ip = [](const util::SocketAddress& a, const util::SocketAddress& b) {
    return a.is_v4() == b.is_v4() && a.v4_bits() == b.v4_bits() && a.v6_octets() == b.v6_octets();
  };
  std::size_t unprotected = 0;
  for (const auto& destination : idle) {
    unprotected += std::none_of(active.begin(), active.end(),
                                [&](const util::SocketAddress& a) { return same_ip(a, destination); });
  }
  return unprotected;
}

std::size_t partitioned_pass(const SocketAddressMap<FlowStats>& flows, Instant now, std::uint64_t idle_ms) {
  const IdleFlowPartition split = partition_idle_flows(flows, now, idle_ms);
  std::size_t unprotected = 0;
  for (const auto& destination : split.idle) unprotected += !split.host_active(destination);
  return unprotected;
}

template <std::size_t (*Pass)(const SocketAddressMap<FlowStats>&, Instant, std::uint64_t)>
void sweep(benchmark::State& state) {
  const auto flows = static_cast<std::size_t>(state.range(0));
  const SocketAddressMap<FlowStats> table = flow_table(flows);
  // Odd hosts have both flows idle: theirs are the unprotected ones (flows a multiple of 4).
  if (Pass(table, kNow, kIdleMs) != flows / 2) state.SkipWithError("the pass protected the wrong flows");
  const auto before = util::g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(Pass(table, kNow, kIdleMs));
  // Seconds per flow, printed with its prefix (ns).
  state.counters["per_flow"] = benchmark::Counter(
      static_cast<double>(flows), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(util::g_allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

void BM_PartitionIdleFlows(benchmark::State& state) { sweep<partitioned_pass>(state); }
BENCHMARK(BM_PartitionIdleFlows)->Arg(16)->Arg(10'000)->Unit(benchmark::kMicrosecond);

void BM_IdleFlowsOldInlinePass(benchmark::State& state) { sweep<old_inline_pass>(state); }
BENCHMARK(BM_IdleFlowsOldInlinePass)->Arg(16)->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolv::runtime
