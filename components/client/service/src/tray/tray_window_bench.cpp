// One timer tick of the tray window in an animated mode: compute the mode, pick an
// existing frame, swap the icon when it changed. It must allocate nothing.

#include <benchmark/benchmark.h>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "tray/tray_window.hpp"
#include "util/counting_new.hpp"

namespace tolv::tray {
namespace {

void BM_TrayWindowTick(benchmark::State& bench) {
  auto state = state::new_client_core_state(7);
  state::ClientConfig config;
  config.target_exe = "cs2.exe";
  (void)state->control().configure(std::move(config));
  (void)state->control().set_preparing();
  (void)state->control().set_ready();
  (void)state->control().set_intercepting();
  state->control().set_target_capture_applied(true);
  state::ActiveRoute route;
  route.set_state(state::kActiveRouteDirect);
  state->sessions().active_route().store(std::move(route));

  TrayWindowInputs inputs;
  inputs.platform = std::make_shared<platform::HeadlessTrayPlatform>(false);
  inputs.state = state;
  inputs.signed_in = [] { return true; };
  inputs.clock = state::system_state_clock();
  inputs.brand = "Acme";
  TrayWindow window(inputs);
  if (!window.start()) {
    bench.SkipWithError("tray window did not start");
    return;
  }
  const platform::TrayEvent tick{platform::TrayEvent::Kind::Timer, 0};
  window.handle(tick);  // settles the mode
  const std::uint64_t before = util::g_allocations.load(std::memory_order_relaxed);
  for (auto _ : bench) window.handle(tick);
  bench.counters["allocs_per_tick"] =
      static_cast<double>(util::g_allocations.load(std::memory_order_relaxed) - before) /
      static_cast<double>(bench.iterations());
}
BENCHMARK(BM_TrayWindowTick);

}  // namespace
}  // namespace tolv::tray
