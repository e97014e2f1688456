// Forwarding decisions: a fan-out of new destinations against a slow route provider,
// and the candidate resolution of a destination whose answer is stored.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>

#include "rt/spawn.hpp"
#include "rt/test_support.hpp"
#include "runtime/decisions/decision_test_support.hpp"
#include "state/state_test_support.hpp"

namespace tolv::util {
// A shared allocation counter; the resolution benchmark reads it before and after each resolution
// and sums the differences.
extern std::atomic<std::uint64_t> g_allocations;
}

namespace tolv::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Answers after a delay on the state's clock.
class SlowRoutes final : public RouteCandidateBackend {
 public:
  // The delay is measured on the state clock, so with a `ManualClock` an answer arrives only once
  // the test advances that clock by at least `delay`.
  SlowRoutes(std::shared_ptr<const state::StateClock> clock, std::chrono::milliseconds delay)
      : clock_(std::move(clock)), delay_(delay) {}
  // The number of `route_by_destination_addr` calls now inside the coroutine: raised on entry and
  // lowered by `Leave` when the frame ends.
  std::atomic<std::int64_t> outstanding{0};
  // The highest value `outstanding` has reached, kept with a compare-exchange loop so concurrent
  // callers never lower it.
  std::atomic<std::int64_t> peak_outstanding{0};

  std::optional<StoredAnswerSelection> select_stored_bundle_for_request(const util::SocketAddress&) override {
    // No stored answer, so every decision goes on to the route provider.
    return std::nullopt;
  }
  asio::awaitable<std::expected<std::shared_ptr<const routing::RouteAnswer>, routing::RouteRequestError>>
  route_by_destination_addr(const routing::RouteRequest&, const std::string&) override {
    const auto now = ++outstanding;
    auto peak = peak_outstanding.load();
    // On failure `compare_exchange_weak` reloads `peak`, so the loop ends once this call stores
    // its count or sees a larger one; e.g. now 5 and peak 3 stores 5.
    while (now > peak && !peak_outstanding.compare_exchange_weak(peak, now)) {
    }
    // The decrement sits in a destructor so that it also runs when a cancelled decision destroys
    // this frame mid-sleep.
    struct Leave {
      std::atomic<std::int64_t>& n;
      ~Leave() { --n; }
    } leave{outstanding};
    co_await clock_->sleep_until(clock_->now() + delay_);
    co_return std::make_shared<const routing::RouteAnswer>();
  }
  std::expected<PickedRouteGroup, routing::RouteRequestError> pick_route_for_ip(const routing::RouteAnswer&,
                                                                              const util::SocketAddress&) override {
    // Picking always succeeds, so every request goes on to `store_route_answer`.
    return PickedRouteGroup{nullptr, 1, 1};
  }
  std::optional<DestinationIdentity> single_destination_identity(const routing::RouteAnswer&) override {
    return std::nullopt;
  }
  StoredSelection store_route_answer(std::uint64_t, const PickedRouteGroup&, const RouteResponseContext&,
                                     const util::SocketAddress& destination) override {
    // Every stored answer resolves to a candidate, so each decision takes the overlay path.
    return StoredCandidateResolved{testing::candidate(3, destination)};
  }

 private:
  std::shared_ptr<const state::StateClock> clock_;
  std::chrono::milliseconds delay_;
};

// `ru_maxrss` is the process's peak resident size, so differences of it grow only when a new peak
// is reached.
long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_DecisionFanOut(benchmark::State& bench) {
  // Each iteration starts one thousand decisions, each for a distinct destination.
  constexpr int kDestinations = 1000;
  rt::test::TestRuntime runtime;
  double outstanding_peak = 0;
  double sleepers_peak = 0;
  double rss_growth_kib = 0;
  for (auto _ : bench) {
    // Building the state, provider and channel happens outside the timed region.
    bench.PauseTiming();
    auto clock = std::make_shared<state::ManualClock>();
    auto state = state::new_client_core_state(42, clock);
    auto routes = std::make_shared<SlowRoutes>(clock, 3000ms);
    auto [tx, rx] = rt::mpsc::unbounded_channel<ForwardingDecision>();
    const long rss_before = max_rss_kib();
    bench.ResumeTiming();

    for (int i = 0; i < kDestinations; ++i) {
      const auto dest = util::SocketAddress::v4(0x0A000000u + static_cast<std::uint32_t>(i), 27015);
      // Ids start at 1, and each id is registered as pending before its task starts, so the
      // decision is still pending when it completes.
      const auto id = static_cast<std::uint64_t>(i + 1);
      (void)state->routes().begin_forwarding_decision(dest, id, 0);
      ForwardingDecisionSettings settings;
      DecisionServices services{state, routes, {}, settings};
      (void)rt::spawn(runtime.ex(), "decision",
                      run_forwarding_decision(ForwardingDecisionRequest{dest, id, state::unix_millis(*clock),
                                                                        rt::CancellationToken(), tx, settings},
                                              services));
    }
    // Every task waits on its request timer (3 s) and its budget (5 s); the provider
    // answers at 3 s, before the request timer is examined.
    state::test::wait_until([&] { return routes->outstanding.load() == kDestinations; }, "requests sent");
    // Both peaks are read while every request is still blocked on the manual clock.
    sleepers_peak = static_cast<double>(clock->sleepers());
    outstanding_peak = static_cast<double>(routes->peak_outstanding.load());
    clock->advance(3000ms);
    int delivered = 0;
    // Spins until every decision has arrived; if any task sends nothing, this loop never ends.
    while (delivered < kDestinations) {
      if (rx.try_recv()) {
        ++delivered;
      } else {
        std::this_thread::yield();
      }
    }
    bench.PauseTiming();
    // Overwritten each iteration, so the counters report the last of the three iterations.
    rss_growth_kib = static_cast<double>(max_rss_kib() - rss_before);
    bench.ResumeTiming();
  }
  bench.counters["outstanding_requests_peak"] = outstanding_peak;
  bench.counters["sleeping_tasks_peak"] = sleepers_peak;
  bench.counters["max_rss_growth_kib"] = rss_growth_kib;
}
// A fixed three iterations, since each one creates a new state and a thousand tasks.
BENCHMARK(BM_DecisionFanOut)->Unit(benchmark::kMillisecond)->Iterations(3);

// Measures the stored-answer path: the scripted stored selection resolves at once, so no route
// request or timer is created.
void BM_ResolveStoredCandidate(benchmark::State& bench) {
  rt::test::TestRuntime runtime;
  auto state = state::new_client_core_state(42);
  auto routes = std::make_shared<testing::ScriptedRoutes>();
  const auto dest = util::SocketAddress::v4({203, 0, 113, 9}, 27015);
  routes->stored = StoredAnswerSelection{StoredCandidateResolved{testing::candidate(1, dest)}, 2, 3};
  std::uint64_t allocations = 0;
  std::uint64_t rounds = 0;
  // A thousand resolutions per task, so the figure is the resolution's and not the hand-over's.
  for (auto _ : bench) {
    // The coroutine takes the routes pointer and destination by value and the state by reference,
    // so the state must outlive `runtime.run`.
    auto outcome = runtime.run(
        [](std::shared_ptr<testing::ScriptedRoutes> r, state::ClientCoreState& s,
           util::SocketAddress d) -> asio::awaitable<std::uint64_t> {
          constexpr int kPerTask = 1000;
          std::uint64_t allocs = 0;
          for (int i = 0; i < kPerTask; ++i) {
            const auto start = util::g_allocations.load();
            // Made before co_await: GCC 12 would destroy the copied-in arguments twice otherwise.
            auto resolving = resolve_route_candidate(d, r, s, 3000);
            auto o = co_await std::move(resolving);
            benchmark::DoNotOptimize(o);
            allocs += util::g_allocations.load() - start;
          }
          co_return allocs;
        }(routes, *state, dest));
    allocations += outcome;
    // Must match `kPerTask`, or allocations per resolution would be scaled wrongly.
    rounds += 1000;
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(rounds));
  // Guards the division when no round has run.
  bench.counters["allocs_per_resolution"] = rounds ? static_cast<double>(allocations) / static_cast<double>(rounds) : 0;
}
BENCHMARK(BM_ResolveStoredCandidate)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolv::runtime
