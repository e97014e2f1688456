// The networking-summary scan over a 128 KiB console tail made of many stamped blocks,
// only the last of which belongs to the session.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <string>

#include <fmt/format.h>

#include "cs2_console/network_summary.hpp"

namespace {

using namespace tolv::cs2_console;

// Times the full scan of about 128 KiB of repeated blocks. With TZ set to UTC0, every header stamp
// of 21:14:59 is 10 s before the 21:15:09 end, so each block passes the time window. Each block is
// then rejected on its address alone.
void BM_ExtractNetworkSummary(benchmark::State& state) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EndedTrafficSession session;
  session.destination = tolv::util::parse_socket_address("192.0.2.1:27015").value();
  session.destination_text = "192.0.2.1:27015";
  session.ended_at_ms = 1'772'918'109'000;  // 03/07 21:15:09 UTC
  std::string text;
  // Whole blocks are added until the text reaches 131072 bytes, so the text ends a little past
  // that size.
  for (int block = 0; text.size() < 131'072; ++block) {
    text += "03/07 21:14:59 [Client] Source2 engine networking summary.\n";
    for (int i = 0; i < 8; ++i) text += fmt::format("03/07 21:14:59 [Client]     line {} of block {}\n", i, block);
    text += "03/07 21:15:00 unrelated console output of the game\n";
    text += "03/07 21:15:00 [Networking] Summary of connection [#1 'server'] @192.0.2.9:27015 rtt\n";
    for (int i = 0; i < 8; ++i) text += fmt::format("03/07 21:15:00 [Networking]   stat {} = {}\n", i, block);
  }
  std::size_t found = 0;
  for (auto _ : state) {
    auto summary = extract_network_summary(text, session);
    found += summary ? 1 : 0;
    benchmark::DoNotOptimize(summary);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
  // Any accepted block means the address check failed, so the run is reported as an error rather
  // than timed.
  if (found != 0) state.SkipWithError("another server's block was accepted");
}
BENCHMARK(BM_ExtractNetworkSummary)->Unit(benchmark::kMicrosecond);

}  // namespace
