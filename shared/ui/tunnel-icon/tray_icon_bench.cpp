// The tray's icon frames: the one-off render at window creation, and the per-tick pick
// of an existing frame, which must allocate nothing.

#include <benchmark/benchmark.h>

#include "ui/tunnel-icon/tray_icon.hpp"
#include "util/counting_new.hpp"

namespace tolv::tunnel_icon {
namespace {

void BM_RenderTrayIconFrames(benchmark::State& state) {
  const auto size = static_cast<std::uint32_t>(state.range(0));
  IconImage source{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4, 200), {}};
  for (auto _ : state) {
    auto frames = render_tray_icon_frames(source, size);
    benchmark::DoNotOptimize(frames);
  }
}
BENCHMARK(BM_RenderTrayIconFrames)->Arg(16)->Arg(32)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_TrayIconTick(benchmark::State& state) {
  const IconImage source{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 200), {}};
  const auto frames = render_tray_icon_frames(source, 32).value();
  std::uint32_t step = 0;
  IconHandle shown = nullptr;
  const std::uint64_t before = util::g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    step = (step + 1) & 31U;
    const IconHandle next = select_tray_icon_frame(frames, &source, TrayIconMode::AmberRunning, step);
    if (next != shown) shown = next;
    benchmark::DoNotOptimize(shown);
  }
  state.counters["allocs_per_tick"] =
      static_cast<double>(util::g_allocations.load(std::memory_order_relaxed) - before) /
      static_cast<double>(state.iterations());
}
BENCHMARK(BM_TrayIconTick);

}  // namespace
}  // namespace tolv::tunnel_icon
