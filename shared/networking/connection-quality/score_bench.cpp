/*
 * Times score_quality on one fixed feature set for each of the two built-in profiles. The profile
 * load is warmed once before the timed loop.
 */
#include <benchmark/benchmark.h>

#include "networking/connection-quality/score.hpp"

namespace tolv::connection_quality {
namespace {

void BM_ScoreQuality(benchmark::State& state) {
  const ProfileCode profile = state.range(0) == 0 ? ProfileCode::kCs2CompetitiveV2 : ProfileCode::kDota2RankedV1;
  QualityFeatures features{20.0, 40.0, 60.0, 0.01, 3u, 180.0, 0.0};
  (void)score_quality(features, profile);  // the profile's one-time load stays out of the loop
  for (auto _ : state) {
    // Marking the input as touched each round stops the compiler from treating the call as a
    // constant.
    benchmark::DoNotOptimize(features);
    auto scored = score_quality(features, profile);
    benchmark::DoNotOptimize(scored);
  }
}
// Argument 0 runs the CS2 profile and argument 1 the Dota 2 profile.
BENCHMARK(BM_ScoreQuality)->ArgName("profile_code")->Arg(0)->Arg(1);

}  // namespace
}  // namespace tolv::connection_quality
