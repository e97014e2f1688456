// The quality stream to a client that never reads: snapshots published at 20 Hz
// while nobody polls the stream. What a slow reader costs is what the stream
// retains: the newest snapshot and one batch of replies, however long it runs.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include <benchmark/benchmark.h>

#include "grpc/waiting_quality.hpp"
#include "grpc/watch_streams.hpp"
#include "probe_runners/waiting_measurement/mod.hpp"
#include "rt/watch.hpp"
#include "util/process_figures.hpp"

namespace tolv::probe_runners {
namespace waiting_quality_stream_bench {

std::atomic<long> live_snapshots{0};

// Four scored targets; every other snapshot one of them is stopped and pending.
WaitingQualityRef snapshot_at(std::uint64_t revision) {
  auto* s = new WaitingQualitySnapshot;
  s->revision = revision;
  for (int i = 0; i < 4; ++i) {
    const std::string id = "pop-" + std::to_string(i);
    if (i == 3 && revision % 2 == 0) {
      s->pending.push_back(id);
      continue;
    }
    WaitingTargetStatus t;
    t.destination_pop_id = id;
    t.route_fingerprint = "fp-" + std::to_string(revision);
    t.detail = "overlay: measuring; direct: measuring";
    t.revision = revision;
    t.updated_at_ms = 1'700'000'000'000 + revision * 50;
    for (WaitingArm arm : {WaitingArm::Direct, WaitingArm::Overlay}) {
      WaitingWindowReport r;
      r.samples = 100;
      r.received = 95;
      r.lost = 5;
      r.rtt_ewma_ms = 24.0;
      r.jitter_ewma_ms = 2.0;
      r.loss_pct = 5.0;
      r.score.emplace();
      (arm == WaitingArm::Direct ? t.direct : t.overlay) = r;
    }
    s->statuses.push_back(std::move(t));
  }
  live_snapshots.fetch_add(1);
  return WaitingQualityRef(s, [](const WaitingQualitySnapshot* p) {
    live_snapshots.fetch_sub(1);
    delete p;
  });
}

void BM_QualityStreamToANonReadingClient(benchmark::State& bench) {
  const auto run_for = std::chrono::seconds(bench.range(0));
  for (auto _ : bench) {
    auto [tx, rx] = rt::watch::channel<WaitingQualityRef>(snapshot_at(0));
    rt::CancellationToken shutdown;
    auto stream = grpc::watch_item_stream(grpc::ChannelSubscription<WaitingQualityRef>(std::move(rx)),
                                          grpc::WaitingQualityReplies{}, shutdown);
    // The client takes the first reply, then stops reading: the server polls no more.
    auto first = stream->poll_next();
    const bool got_first = first.index() == 1;

    const long rss_start = util::resident_kib();
    long rss_max = rss_start;
    std::uint64_t revision = 0;
    const auto began = std::chrono::steady_clock::now();
    auto next = began;
    auto next_sample = began + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() - began < run_for) {
      next += std::chrono::milliseconds(50);
      std::this_thread::sleep_until(next);
      tx.send(snapshot_at(++revision));
      if (std::chrono::steady_clock::now() >= next_sample) {
        rss_max = std::max(rss_max, util::resident_kib());
        next_sample += std::chrono::seconds(1);
      }
    }
    const long rss_end = util::resident_kib();
    const long live_at_end = live_snapshots.load();

    // What the stream held back: the replies a reader would get now.
    std::size_t queued = 0;
    for (;;) {
      auto item = stream->poll_next();
      if (item.index() != 1) break;
      ++queued;
    }
    if (!got_first) bench.SkipWithError("no first reply");
    bench.counters["published"] = static_cast<double>(revision);
    bench.counters["rss_start_kib"] = static_cast<double>(rss_start);
    bench.counters["rss_end_kib"] = static_cast<double>(rss_end);
    bench.counters["rss_max_kib"] = static_cast<double>(rss_max);
    bench.counters["live_snapshots_end"] = static_cast<double>(live_at_end);
    bench.counters["replies_queued_end"] = static_cast<double>(queued);
  }
}
BENCHMARK(BM_QualityStreamToANonReadingClient)
    ->Arg(30)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace waiting_quality_stream_bench
}  // namespace tolv::probe_runners
