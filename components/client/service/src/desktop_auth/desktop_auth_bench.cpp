// The access-token supply on its common path, and reading an access token's claims.
//
//   BM_FreshAccessTokenWhileRefreshing  100 concurrent callers with a valid stored token
//                                       while a refresh holds refresh_lock (2 s of rounds);
//                                       p50/p99 of one call
//   BM_ClaimsOfA4KbToken                decode_access_token_claims of a 4 KB token

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/json/value.hpp>

#include "desktop_auth/desktop_auth.hpp"
#include "desktop_auth/test_tokens.hpp"
#include "desktop_auth/token_refresh.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "state/client_core_state.hpp"

namespace {

using namespace tolv;
using Clock = std::chrono::steady_clock;

// Each measured round spawns this many concurrent callers and adds this many samples to the
// distribution.
constexpr int kCallers = 100;

// The elapsed time covers the whole co_await, including any wait inside fresh_access_token. The
// result goes into the caller's own slot in `round`, so no two coroutines write the same double.
boost::asio::awaitable<void> timed_call(desktop_auth::DesktopAuth& auth, double& micros) {
  const auto start = Clock::now();
  // The stored session's expires_at is ~0ull, the largest 64-bit value, so its expiry lies as late
  // as the type allows.
  auto outcome = co_await desktop_auth::fresh_access_token(auth, 1, std::nullopt, false);
  micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  benchmark::DoNotOptimize(outcome);
}

void BM_FreshAccessTokenWhileRefreshing(benchmark::State& state) {
  // Started before anything is spawned, because every caller runs on this runtime's executor.
  rt::Runtime runtime(4);
  runtime.start();
  desktop_auth::DesktopAuthParts parts;
  parts.state = state::new_client_core_state(1);
  parts.initial.config = desktop_auth::PersistedAuthConfig{.client_id = "c",
                                                           .issuer_url = "https://issuer.test",
                                                           .redirect_uri = "",
                                                           .scopes = "s",
                                                           .api_base_url = "https://api.test"};
  parts.initial.session = desktop_auth::StoredSession{.access_token = desktop_auth::token_with_claims(R"({"sub":"u"})"),
                                                      .user_id = "u",
                                                      .session_id = "s",
                                                      .expires_at = ~0ull,
                                                      .admin_enabled = false,
                                                      .developer_menu_enabled = false};
  parts.initial.signed_in = true;
  // auth must outlive every spawned caller, since timed_call holds it by reference; all callers
  // are joined inside the loop.
  desktop_auth::DesktopAuth auth(std::move(parts));
  // The refresh in progress: held for the whole measurement.
  auto refreshing = auth.refresh_lock().try_lock();

  // micros grows by kCallers per iteration. round is sized once and overwritten each round, so it
  // needs no clearing.
  std::vector<double> micros;
  std::vector<double> round(kCallers);
  for (auto _ : state) {
    std::vector<rt::JoinHandle<void>> callers;
    callers.reserve(kCallers);
    for (int i = 0; i < kCallers; ++i)
      callers.push_back(rt::spawn(runtime.executor(), "caller", timed_call(auth, round[i])));
    // All callers must finish before round is copied, or a slot could still be unwritten or
    // mid-write.
    for (auto& caller : callers) (void)caller.blocking_join();
    micros.insert(micros.end(), round.begin(), round.end());
  }
  std::sort(micros.begin(), micros.end());
  using benchmark::Counter;
  // Indexes into the sorted samples. For example, 3 iterations give 300 samples, so p50 is index
  // 150 and p99 is index 297.
  state.counters["p50_us"] = Counter(micros[micros.size() / 2]);
  state.counters["p99_us"] = Counter(micros[micros.size() * 99 / 100]);
  state.SetItemsProcessed(static_cast<std::int64_t>(micros.size()));
}
// UseRealTime reports wall-clock time because the calls run on the runtime's threads, not the
// benchmark thread. MinTime keeps rounds going for at least 2 seconds.
BENCHMARK(BM_FreshAccessTokenWhileRefreshing)->MinTime(2.0)->UseRealTime();

void BM_ClaimsOfA4KbToken(benchmark::State& state) {
  const std::string token =
      desktop_auth::token_with_claims(R"({"sub":"user_1","exp":1700000000,"data":")" + std::string(2900, 'x') + "\"}");
  for (auto _ : state) {
    auto claims = desktop_auth::decode_access_token_claims(token);
    benchmark::DoNotOptimize(claims);
  }
  state.counters["token_bytes"] = static_cast<double>(token.size());
  // Bytes processed are iterations times token size, so throughput reflects the whole token
  // decoded each time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * token.size()));
}
BENCHMARK(BM_ClaimsOfA4KbToken);

}  // namespace
