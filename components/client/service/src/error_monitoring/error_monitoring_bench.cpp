// Crash reporting's own costs:
//
//   BM_RedactSensitiveText/<bytes>  one message of `bytes` of ordinary words with a
//                                   credential, an address and a path; the time stops
//                                   growing once the input passes the 512-byte cap
//   BM_ReportClientCoreFailure      one failure report until it returns, reporting on and
//                                   its server unreachable: building, scrubbing and
//                                   queueing only, never the network

#include <benchmark/benchmark.h>

#include <string>

#include "error_monitoring/error_monitoring.hpp"
#include "error_monitoring/redaction.hpp"
#include "util/temp_dir.hpp"

namespace {

std::string message_of(std::size_t bytes) {
  std::string text;
  text.reserve(bytes + 64);
  while (text.size() < bytes) text += "route request failed token=abc123 peer 10.0.0.1:443 at C:\\Users\\x\\y, again ";
  text.resize(bytes);
  return text;
}

void BM_RedactSensitiveText(benchmark::State& state) {
  const std::string text = message_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tolv::error_monitoring::redact_sensitive_text(text));
}
BENCHMARK(BM_RedactSensitiveText)->Arg(1 << 10)->Arg(1 << 20)->Arg(10 << 20);

void BM_ReportClientCoreFailure(benchmark::State& state) {
  tolv::util::TempDir data("tolv-report-bench");
  // Port 9 on loopback: nothing listens, so every send fails fast and the queue drains.
  auto guard = tolv::error_monitoring::init_error_monitoring(false, [&](std::string_view name) -> std::optional<std::string> {
    if (name == "CORVAN_SENTRY_ENVIRONMENT") return "prod";
    if (name == "CORVAN_SENTRY_RELEASE") return "1.0.0";
    if (name == "CORVAN_SENTRY_DSN") return "http://pub@127.0.0.1:9/1";
    if (name == "CORVAN_SERVICE_DATA_DIR") return data.path().string();
    return std::nullopt;
  });
  if (!guard) {
    state.SkipWithError("reporting did not start");
    return;
  }
  const auto no_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  for (auto _ : state) {
    tolv::error_monitoring::report_client_core_failure(1, "core configure failed: token=abc at 10.0.0.1:443", no_env);
  }
}
BENCHMARK(BM_ReportClientCoreFailure);

}  // namespace
