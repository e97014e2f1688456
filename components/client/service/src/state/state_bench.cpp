// Packet-path reads of the state store while writers publish, and the cost of
// contended read-copy-update writes.
//
// Counters: allocs_per_op must stay 0 on the packet path; rounds_per_publish
// is the number of builds per successful publish with 8 writers racing.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "state/client_core_state.hpp"

namespace {

// Counts calls to the replaced global operator new. Because it is thread_local, each benchmark
// thread's before/after difference counts only its own allocations, not the writer thread's map
// copies.
thread_local std::uint64_t t_allocations = 0;

}  // namespace

// Replaces the global allocator for the whole binary, so allocations made inside library code are
// counted too. A zero size is raised to 1 so that malloc returns a real block, and failure throws
// as the standard operator new does.
void* operator new(std::size_t size) {
  ++t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form so that each array allocation is counted exactly once.
void* operator new[](std::size_t size) { return operator new(size); }
// Every delete form releases with free to match the malloc above. The sized forms ignore the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace tolv::state;
using tolv::util::SocketAddress;

// Also the wrap point for the key index in the reader loops.
constexpr int kRoutes = 1000;

Ipv4Bits route_key(int i) { return ipv4_bits(10, 20, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)); }

// Built once at set-up, so the shared_ptr and string allocations for each entry happen outside any
// timed loop.
DestinationRouteMap make_routes() {
  auto map = new_ipv4_map<RouteEntry>(kRoutes);
  for (int i = 0; i < kRoutes; ++i) {
    auto detail = std::make_shared<const std::string>("route");
    map.emplace(route_key(i),
                RouteEntry{static_cast<std::uint64_t>(i), nullptr,
                           InlineRoute{SocketAddress::v4(route_key(i), 27015), detail, 5, 0, kGameModeMatchmaking,
                                       ForwardingDecisionReason::DirectVsOverlayDirectRttLower}});
  }
  return map;
}

// One store shared by all benchmark threads, with a writer that publishes a
// fresh 1,000-entry route map every millisecond while readers run.
struct Shared {
  std::shared_ptr<ClientCoreState> state = new_client_core_state(1);
  // Kept as the source that the writer republishes each millisecond, and every publish copies it.
  DestinationRouteMap routes = make_routes();
  // A separate copy used only by the std::atomic comparison benchmark.
  std::atomic<std::shared_ptr<const DestinationRouteMap>> atomic_routes{
      std::make_shared<const DestinationRouteMap>(routes)};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> publishes{0};
  std::thread writer;

  Shared() {
    state->packet_path().destination_routes().store(routes);
    tolv::bypass::BypassTrie trie;
    auto malformed_log = tolv::bypass::malformed_cidr_log();
    tolv::bypass::parse_bypass_cidr(trie, "10.0.0.0/8", malformed_log, std::chrono::steady_clock::now());
    state->packet_path().bypass_ranges().store(std::move(trie));
    state->packet_path().set_send_stamp_setting(0x100 | 10);
  }

  // Resets the stop flag and the publish count first, so map_publishes reflects only the current
  // run.
  void start_writer(bool std_atomic) {
    stop = false;
    publishes = 0;
    writer = std::thread([this, std_atomic] {
      auto next = std::chrono::steady_clock::now();
      while (!stop.load(std::memory_order_relaxed)) {
        if (std_atomic) {
          atomic_routes.store(std::make_shared<const DestinationRouteMap>(routes));
        } else {
          state->packet_path().destination_routes().store(routes);
        }
        publishes.fetch_add(1, std::memory_order_relaxed);
        // The deadline advances by a fixed step rather than from the current time. A publish that
        // overruns makes sleep_until return at once, which keeps the average rate at one publish
        // per millisecond.
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
      }
    });
  }
  // Must follow start_writer. join waits for the writer to finish its current publish.
  void stop_writer() {
    stop = true;
    writer.join();
  }
};

// Initialising a function-local static is thread-safe, so concurrent benchmark threads share one
// instance. The instance is never deleted, so its thread member is never destroyed at exit.
Shared& shared() {
  static Shared* instance = new Shared();
  return *instance;
}

template <class Body>
void run_reader(benchmark::State& st, bool std_atomic, Body&& body) {
  Shared& s = shared();
  // Only thread 0 starts and stops the writer, so each run has exactly one writer.
  if (st.thread_index() == 0) s.start_writer(std_atomic);
  std::uint64_t allocations = 0;
  // Each thread starts at its own offset, 97 keys apart. After the first step, the modulo keeps i
  // within [0, kRoutes).
  int i = st.thread_index() * 97;
  for (auto _ : st) {
    const std::uint64_t before = t_allocations;
    body(s, i);
    allocations += t_allocations - before;
    i = (i + 1) % kRoutes;
  }
  // kAvgIterations divides the total by the iteration count, giving allocations per lookup.
  st.counters["allocs_per_op"] = benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  if (st.thread_index() == 0) {
    s.stop_writer();
    st.counters["map_publishes"] = static_cast<double>(s.publishes.load());
  }
}

void BM_DestinationRoute(benchmark::State& st) {
  run_reader(st, false, [](Shared& s, int i) {
    auto entry = s.state->packet_path().destination_route_entry(route_key(i));
    benchmark::DoNotOptimize(entry);
  });
}
BENCHMARK(BM_DestinationRoute)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// The same lookup through std::atomic<std::shared_ptr> (GCC 12: lock-based).
void BM_DestinationRouteStdAtomicSharedPtr(benchmark::State& st) {
  run_reader(st, true, [](Shared& s, int i) {
    // The loaded shared_ptr keeps this map alive while the found entry is copied out, even if the
    // writer swaps in a new one.
    const auto map = s.atomic_routes.load();
    std::optional<RouteEntry> entry;
    if (auto it = map->find(route_key(i)); it != map->end()) entry = it->second;
    benchmark::DoNotOptimize(entry);
  });
}
BENCHMARK(BM_DestinationRouteStdAtomicSharedPtr)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// The data plane's form: the lookup from a destination socket address.
void BM_DestinationRouteBySocketAddress(benchmark::State& st) {
  run_reader(st, false, [](Shared& s, int i) {
    auto entry = s.state->packet_path().destination_route(SocketAddress::v4(route_key(i), 27015));
    benchmark::DoNotOptimize(entry);
  });
}
BENCHMARK(BM_DestinationRouteBySocketAddress)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// Maps keyed by whole socket addresses (IPv4 and IPv6 halves) with the seeded hash.
void BM_SocketAddrKeyedMapFind(benchmark::State& st) {
  // Runs on a single thread with no writer. It times only the hash and probe for mixed address
  // families.
  std::unordered_map<SocketAddress, int, SeededSocketAddressHash> map(0, SeededSocketAddressHash{0x5EED});
  std::vector<SocketAddress> keys;
  for (int i = 0; i < kRoutes; ++i) {
    std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
    v6[14] = static_cast<std::uint8_t>(i >> 8);
    v6[15] = static_cast<std::uint8_t>(i);
    // Even indices use IPv4 keys. Odd indices use IPv6 keys with the 2001:0db8 prefix and the
    // index in the last two bytes, so i = 1 ends in 0x00, 0x01.
    keys.push_back(i % 2 == 0 ? SocketAddress::v4(route_key(i), 27015) : SocketAddress::v6(v6, 27015, 0, 3));
    map.emplace(keys.back(), i);
  }
  std::size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(map.find(keys[i]));
    i = (i + 1) % keys.size();
  }
}
BENCHMARK(BM_SocketAddrKeyedMapFind);

void BM_IsBypassed(benchmark::State& st) {
  run_reader(st, false, [](Shared& s, int i) {
    benchmark::DoNotOptimize(s.state->packet_path().is_bypassed(route_key(i)));
  });
}
BENCHMARK(BM_IsBypassed)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_JitterStampAndPreparingFlag(benchmark::State& st) {
  run_reader(st, false, [](Shared& s, int) {
    benchmark::DoNotOptimize(s.state->packet_path().forward_jitter_buffer_stamp(std::chrono::steady_clock::now()));
    benchmark::DoNotOptimize(s.state->control().is_lifecycle_preparing());
  });
}
BENCHMARK(BM_JitterStampAndPreparingFlag)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// 8 writers updating one 1,000-entry map through read-copy-update.
void BM_ContendedRouteUpdate(benchmark::State& st) {
  // Each thread writes only its own key, 172.16.0.<thread index>, so threads race on the map
  // itself and never on an entry.
  Shared& s = shared();
  std::uint64_t rounds = 0;
  std::uint64_t id = 0;
  const Ipv4Bits mine = ipv4_bits(172, 16, 0, static_cast<std::uint8_t>(st.thread_index()));
  for (auto _ : st) {
    s.state->packet_path().destination_routes().update_entry(mine, [&](const DestinationRouteMap& current) {
      // Counts every call of the builder. Per the counter described at the top, this is builds per
      // successful publish.
      ++rounds;
      // Each build copies the whole map, which is why contention makes this expensive.
      DestinationRouteMap next = current;
      next.insert_or_assign(mine, RouteEntry{++id, nullptr, PendingRoute{0}});
      return next;
    });
  }
  st.counters["rounds_per_publish"] = benchmark::Counter(static_cast<double>(rounds), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ContendedRouteUpdate)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
