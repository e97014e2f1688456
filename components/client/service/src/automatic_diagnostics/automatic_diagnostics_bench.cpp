// The diagnostic bundle of a busy session: 200 MB of logs in four files, a quarter of
// them (or all) inside the session's window. Wall time per build, the process's peak
// resident memory during the build (it must not grow with what the window holds), and
// the read-back with SHA-256 of a 25 MiB archive.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "automatic_diagnostics/diagnostic_bundle.hpp"
#include "logging/format.hpp"
#include "util/temp_dir.hpp"

namespace tolv::automatic_diagnostics {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kFirstMs = 1'700'000'000'000;
constexpr std::size_t kFiles = 4;
constexpr std::size_t kBytesPerFile = std::size_t{50} << 20;

// Peak resident memory since the last reset (VmHWM), in KiB.
long peak_resident_kib() {
  long kib = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    }
    std::fclose(f);
  }
  return kib;
}

void reset_peak_resident() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// Four files of stamped service lines with stack-trace lines between them, one record
// per millisecond and file: the window's share of the bytes is its share of the time.
struct Logs {
  util::TempDir dir{"tolv-diag-bench-logs"};
  std::int64_t last_ms = kFirstMs;

  Logs() {
    std::mt19937_64 random(7);
    const char* words[] = {"route", "probe", "overlay", "direct", "session", "relay", "decision", "sample"};
    for (std::size_t f = 0; f < kFiles; ++f) {
      std::ofstream out(dir / ("tolv-service_" + std::to_string(f) + ".log"), std::ios::binary);
      std::string chunk;
      std::size_t written = 0;
      std::int64_t ms = kFirstMs;
      while (written < kBytesPerFile) {
        chunk.clear();
        for (int i = 0; i < 1000; ++i, ++ms) {
          chunk += logging::format_log_timestamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
          chunk += " INFO tolv_service::runtime: ";
          for (int w = 0; w < 6; ++w) (chunk += words[random() % 8]) += ' ';
          chunk += "value=" + std::to_string(random() % 100000) + "\n";
          if (i % 50 == 0) chunk += "\tat frame " + std::to_string(random()) + "\n";
        }
        out << chunk;
        written += chunk.size();
      }
      last_ms = std::max(last_ms, ms);
    }
  }
};

Logs& logs() {
  static Logs made;
  return made;
}

void build(benchmark::State& state, double window_share) {
  Logs& l = logs();
  const auto span = static_cast<std::int64_t>(static_cast<double>(l.last_ms - kFirstMs) * window_share);
  const DiagnosticLogWindow window{WallTime(std::chrono::milliseconds(kFirstMs)),
                                   WallTime(std::chrono::milliseconds(kFirstMs + span))};
  // Every line is looked through for the user's folders and name, as the service does.
  const UserPaths user_paths({{"/home/maria.schmidt", kHomePlaceholder},
                              {"/home/maria.schmidt/.local/share/TOLV", kDataDirPlaceholder},
                              {"/home/maria.schmidt/.config", kConfigDirPlaceholder},
                              {l.dir.path(), kLogDirPlaceholder}},
                             {"maria.schmidt"});
  long peak = 0;
  std::size_t archive = 0;
  for (auto _ : state) {
    reset_peak_resident();
    auto bundle = build_diagnostic_bundle(l.dir.path(), window, "post-game-bench.zip", user_paths);
    if (!bundle) {
      state.SkipWithError(bundle.error().c_str());
      return;
    }
    archive = bundle->bytes.size();
    peak = std::max(peak, peak_resident_kib());
  }
  state.counters["log_mb"] = static_cast<double>(kFiles * kBytesPerFile) / 1e6;
  state.counters["window_mb"] = static_cast<double>(kFiles * kBytesPerFile) * window_share / 1e6;
  state.counters["archive_mb"] = static_cast<double>(archive) / 1e6;
  state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * kBytesPerFile));
}

void BM_BuildBundleQuarterInWindow(benchmark::State& state) { build(state, 0.25); }
void BM_BuildBundleAllInWindow(benchmark::State& state) { build(state, 1.0); }

void BM_ReadBackAndHashLimitSizedArchive(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto folder = BundleFolder::create(diagnostic_temp_root(), "post-game-bench.zip");
    if (!folder || ::ftruncate(folder->archive_fd(), static_cast<off_t>(kDiagnosticBundleLimit)) != 0) {
      state.SkipWithError("no archive");
      return;
    }
    state.ResumeTiming();
    auto bundle = read_diagnostic_bundle(std::move(*folder), "post-game-bench.zip");
    benchmark::DoNotOptimize(bundle);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDiagnosticBundleLimit));
}

BENCHMARK(BM_BuildBundleQuarterInWindow)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BuildBundleAllInWindow)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadBackAndHashLimitSizedArchive)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolv::automatic_diagnostics
