// The tray's icon frames, rendered once at window creation (the tick is the tray
// window's benchmark).

#include <benchmark/benchmark.h>

#include "ui/tunnel-icon/tray_icon.hpp"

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

}  // namespace
}  // namespace tolv::tunnel_icon
