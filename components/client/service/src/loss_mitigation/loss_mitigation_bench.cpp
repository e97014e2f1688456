#include <vector>

#include <benchmark/benchmark.h>

#include "client/measurement/alloc_count_bench.hpp"
#include "loss_mitigation/loss_mitigation.hpp"
#include "state/client_core_state.hpp"

namespace tolv::loss_mitigation {
namespace {

// The data plane's per-packet plan: one load of the store's word, two routes.
void BM_CopyPlanTwoRoutes(benchmark::State& state) {
  auto store = state::new_client_core_state(1);
  const std::vector<CandidateRoute> routes{{11, true}, {22, true}};
  const MitigationRouteOrder order{20.0, 30.0, 0, false};
  const std::size_t before = measurement::bench::g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(plan_overlay_copies(*store, routes, order));
  state.counters["allocations"] = static_cast<double>(measurement::bench::g_allocations.load() - before);
}
BENCHMARK(BM_CopyPlanTwoRoutes);

}  // namespace
}  // namespace tolv::loss_mitigation
