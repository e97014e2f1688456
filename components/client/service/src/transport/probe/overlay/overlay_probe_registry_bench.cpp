/*
 * Measures reply handling in two ways: the cost and allocation count of one matched reply with all
 * setup paused, and the longest single call to handle_overlay_probe_reply on the measuring thread
 * while 20 flow threads register and expire copies on the same registry. The datagrams are built
 * by rewriting an encoded probe request into the reply type. Each flow claims its slot cell before
 * registering, as a reply needs a live slot cell to complete.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "networking/overlay-protocol/probe_messages.hpp"
#include "state/clock.hpp"
#include "transport/probe/overlay/overlay_probe_registry.hpp"
#include "util/counting_new.hpp"

using tolv::util::g_allocations;

namespace tolv::overlay_probe {
namespace {

namespace op = overlay_protocol;
const util::SocketAddress kEntry = util::SocketAddress::v4({10, 0, 0, 1}, 4000);

// Encodes a request carrying `key` and overwrites byte 1 with the reply type, so the registry
// takes the buffer as a 00 07 reply to that key.
std::array<std::uint8_t, 64> reply_for(std::uint64_t key) {
  std::array<std::uint8_t, 64> b{};
  op::encode_overlay_probe_request(op::OverlayProbeFields{1, key, 0, 7, {}}, b);
  b[1] = op::kOverlayProbeReplyType;
  return b;
}

// A reply matched on the data-plane path: lookup, source check, send-instant
// cell, result slot, slot cell, completion. Registration and draining the
// result channel are the flow's work and stay outside the measurement.
void BM_HandleOverlayProbeReply(benchmark::State& state) {
  auto registry = std::make_shared<OverlayProbeRegistry>(state::system_state_clock());
  auto [tx, rx] = rt::mpsc::channel<OverlayCopyCompletion>(64);
  // 27 slot cells and a late bound of 0, so expiries never leave late registrations behind.
  auto flow = std::make_shared<OverlayFlowShared>(27, 0, tx);
  auto reservation = reserve_overlay_registry_capacity(registry, 54).value();
  auto cell = std::make_shared<SendInstantCell>();
  // A committed send instant, so replies complete at once instead of waiting for the send.
  cell->sent = std::chrono::steady_clock::now();
  std::uint64_t logical_id = 1;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const LogicalSequence s = logical_id;
    // The low 16 bits stay zero, matching copy index 0 of the registration; logical id 3 gives key
    // 0x30000.
    const std::uint64_t key = logical_id++ << 16;
    // Without this claim the slot cell would not hold `s` and the reply would be dropped as stale;
    // with 27 cells, sequence 28 reuses the cell of sequence 1.
    probe_runtime::claim_slot(flow->cell_of(s), s);
    registry->register_overlay_probe_copy(key, OverlayRegistration{kEntry, s, 0, cell, flow});
    const auto bytes = reply_for(key);
    (void)rx.try_recv();
    state.ResumeTiming();
    // Only allocations made inside the timed call are counted.
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    benchmark::DoNotOptimize(registry->handle_overlay_probe_reply(bytes, bytes.size(), kEntry));
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  state.counters["allocations_per_reply"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_HandleOverlayProbeReply);

// The longest stall of reply handling on the data-plane thread while 20
// flows register and expire about 1,500 copies per second in all, against
// 10,000 datagrams per second of which the probe replies are a part.
void BM_ReplyHandlingStallUnderLoad(benchmark::State& state) {
  for (auto _ : state) {
    auto registry = std::make_shared<OverlayProbeRegistry>(state::system_state_clock());
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> next_id{1};
    std::vector<std::thread> flows;
    for (int f = 0; f < 20; ++f) {
      flows.emplace_back([&] {
        auto [tx, rx] = rt::mpsc::channel<OverlayCopyCompletion>(256);
        // Each thread is its own flow with a 256-slot channel, drained every turn, so expiries
        // here find a free result slot.
        auto flow = std::make_shared<OverlayFlowShared>(64, 0, tx);
        auto reservation = reserve_overlay_registry_capacity(registry, 128).value();
        auto cell = std::make_shared<SendInstantCell>();
        cell->sent = std::chrono::steady_clock::now();
        std::vector<std::uint64_t> live;
        LogicalSequence s = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          // The counter is shared by all threads, so every key in the registry is distinct.
          const std::uint64_t key = next_id.fetch_add(1) << 16;
          ++s;
          probe_runtime::claim_slot(flow->cell_of(s), s);
          registry->register_overlay_probe_copy(key, OverlayRegistration{kEntry, s, 0, cell, flow});
          live.push_back(key);
          // Keeps up to 32 copies registered per flow and times out the oldest beyond that, so
          // registrations and expiries compete with reply handling for the registry mutex.
          if (live.size() > 32) {
            registry->expire_overlay_registration(live.front(), false);
            live.erase(live.begin());
          }
          while (rx.try_recv()) {
          }
          // 13,333 µs per turn is about 75 copies a second per flow, about 1,500 for the 20 flows.
          std::this_thread::sleep_for(std::chrono::microseconds(13'333));  // 75 copies per second per flow
        }
        // Removes what is still registered before the reservation goes with the thread.
        for (auto key : live) registry->release_overlay_registration(key);
      });
    }
    // Type bytes 00 01 make this a datagram the registry rejects as not an overlay probe reply.
    const std::array<std::uint8_t, 64> other{0x00, 0x01};
    std::chrono::nanoseconds worst{0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::uint64_t n = 0;
    while (std::chrono::steady_clock::now() < end) {
      // Every sixth datagram is a probe reply, possibly to a copy still registered.
      const auto bytes = n % 6 == 0 ? reply_for(std::max<std::uint64_t>(1, next_id.load() - 5) << 16) : other;
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(registry->handle_overlay_probe_reply(bytes, bytes.size(), kEntry));
      worst = std::max(worst, std::chrono::steady_clock::now() - t0);
      ++n;
      // 100 µs between datagrams gives about 10,000 a second, one in six a probe reply.
      std::this_thread::sleep_for(std::chrono::microseconds(100));  // about 10 kpps
    }
    stop = true;
    for (auto& t : flows) t.join();
    state.counters["longest_stall_us"] = static_cast<double>(worst.count()) / 1000.0;
    state.counters["datagrams"] = static_cast<double>(n);
  }
}
BENCHMARK(BM_ReplyHandlingStallUnderLoad)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolv::overlay_probe
