// Cost of one logging call on the caller's side while the log writer is stuck (the
// disk stalls): the caller must not wait, and lines beyond the queue are dropped.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "logging/log.hpp"
#include "logging/logger.hpp"

namespace tolv::logging {
namespace {

// Each write waits on the gate until the benchmark opens it, which holds the writer's thread just
// as a stalled disk would.
class StuckSink final : public LineSink {
 public:
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
  };
  explicit StuckSink(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  std::error_code write(std::string_view) override {
    std::unique_lock lock(gate_->mutex);
    gate_->cv.wait(lock, [&] { return gate_->open; });
    return {};
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// Times each caller-side logging call with steady_clock while the sink stays blocked, then reports
// percentiles, the maximum and the writer's drop count.
void BM_InfoEventFourFieldsWriterBlocked(benchmark::State& state) {
  auto gate = std::make_shared<StuckSink::Gate>();
  auto writer = std::make_shared<NonBlockingWriter>(std::make_unique<StuckSink>(gate));
  // The config has no console and uses the blocked writer as its file, so the timed call does only
  // formatting and the hand-off to the writer.
  install_logger({*Filter::parse(kDefaultLogFilter), std::nullopt, writer});

  std::vector<std::int64_t> samples;
  // Reserving 2^20 slots covers the 200000 fixed iterations, so push_back never reallocates inside
  // the timed loop.
  samples.reserve(1 << 20);
  const std::string peer = "203.0.113.7:27015";
  std::uint64_t session = 0x1234'5678'9ABCull;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    TOLV_INFO("tolv_service::runtime", "forwarding decision recorded",
              {{"session_id", session}, {"destination", peer}, {"reason", "overlay_selected"}, {"budget_ms", 5000}});
    const auto t1 = std::chrono::steady_clock::now();
    if (samples.size() < samples.capacity()) samples.push_back((t1 - t0).count());
    ++session;
  }

  std::sort(samples.begin(), samples.end());
  // Nearest-rank by index p*(n-1), truncated. With n=200000 and p=0.99 this is index 197999, and
  // p=1.0 is the last, largest sample.
  auto pct = [&](double p) {
    return samples.empty() ? 0.0 : static_cast<double>(samples[static_cast<std::size_t>(p * (samples.size() - 1))]);
  };
  state.counters["p50_ns"] = pct(0.50);
  state.counters["p99_ns"] = pct(0.99);
  state.counters["max_ns"] = pct(1.0);
  state.counters["dropped"] = static_cast<double>(writer->dropped());
  state.counters["calls"] = static_cast<double>(state.iterations());

  // Uninstalling first stops new lines. Opening the gate then lets the blocked write return before
  // stop() is called on the writer.
  uninstall_logger();
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->cv.notify_all();
  writer->stop();
}
BENCHMARK(BM_InfoEventFourFieldsWriterBlocked)->Iterations(200000)->Unit(benchmark::kNanosecond);

// Measures the cost of a debug event under the default filter with no captures. The field list is
// built only if enabled() passes.
void BM_FilteredOutDebugEvent(benchmark::State& state) {
  install_logger({*Filter::parse(kDefaultLogFilter), std::nullopt, nullptr});
  std::uint64_t n = 0;
  for (auto _ : state) {
    TOLV_DEBUG("tolv_service::runtime", "per packet detail", {{"n", n}, {"peer", "x"}});
    // Keeps the counter observable so the loop body is not optimized away.
    benchmark::DoNotOptimize(++n);
  }
  uninstall_logger();
}
BENCHMARK(BM_FilteredOutDebugEvent);

}  // namespace
}  // namespace tolv::logging
