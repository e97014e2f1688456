// Interaction analytics' own cost:
//
//   BM_EnqueueWhileLoopsAreBlocked  one enqueue_interaction_event onto both queues while
//                                   nothing drains them (the delivery loops are held),
//                                   as the game-launch reminder calls it; ns per call

#include <benchmark/benchmark.h>

#include "interaction_analytics/interaction_analytics.hpp"
#include "rt/watch.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"

namespace {

using namespace tolv::interaction_analytics;

void BM_EnqueueWhileLoopsAreBlocked(benchmark::State& state) {
  auto store = tolv::state::new_client_core_state(1, std::make_shared<tolv::state::ManualClock>());
  auto [analytics_tx, analytics_rx] = tolv::rt::mpsc::unbounded_channel<QueuedInteraction>();
  auto [mixpanel_tx, mixpanel_rx] = tolv::rt::mpsc::unbounded_channel<QueuedInteraction>();
  auto status = tolv::rt::watch::channel(tolv::desktop_auth::DesktopIdentity{.user_id = "user-1", .signed_in = true});
  InteractionAnalytics handle{.analytics = std::move(analytics_tx),
                              .state = store,
                              .mixpanel = std::move(mixpanel_tx),
                              .status = status.first.subscribe()};
  for (auto _ : state) {
    enqueue_interaction_event(handle, InteractionSucceeded{"enabled"});
    if (analytics_rx.size() >= 100'000) {
      state.PauseTiming();
      while (analytics_rx.try_recv()) {
      }
      while (mixpanel_rx.try_recv()) {
      }
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_EnqueueWhileLoopsAreBlocked);

}  // namespace
