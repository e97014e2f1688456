// Route answers from decode to chosen route, and the Valve relay pipeline, measured as a
// share of the 5,000 ms default forwarding decision budget.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "proto/json/json_reader.hpp"
#include "proto/json/tolv_api_json.hpp"
#include "routing/route_answer.hpp"
#include "routing/valve_sdr_routes.hpp"
#include "util/counting_new.hpp"

namespace tolv::routing {
namespace {

// Used only to scale the budget_share_pct counter in report.
constexpr double kBudgetMs = 5000.0;

// One group per POP, each with `ips` destination IPs and `bundles` x `routes` routes.
std::string answer_json(std::size_t groups, std::size_t ips, std::size_t bundles, std::size_t routes) {
  // Opens the top-level object and the bundleCandidatesByDestinationPop map; the closing braces
  // for both are appended after the group loop.
  std::string out = R"({"routingSnapshot":{"corvanPopMatrixSeq":"1"},"bundleCandidatesByDestinationPop":{)";
  // Counts across every group and bundle, so each route in the whole answer gets a distinct
  // routeId.
  std::uint64_t route_id = 1;
  for (std::size_t g = 0; g < groups; ++g) {
    if (g > 0) out += ',';
    // Each group is keyed "pop{g}" and marked as an SDR destination, so every group carries both
    // destination IPs and bundles.
    fmt::format_to(std::back_inserter(out), R"("pop{}":{{"destinationKind":"DESTINATION_KIND_SDR","destinationIps":[)", g);
    for (std::size_t i = 0; i < ips; ++i) {
      fmt::format_to(std::back_inserter(out), R"({}"10.{}.{}.{}")", i > 0 ? "," : "", g / 250, g % 250, i + 1);
    }
    out += R"(],"bundleCandidates":[)";
    for (std::size_t b = 0; b < bundles; ++b) {
      // Bundle cost is 10 + (g*7 + b*3) % 11, so it falls between 10 and 20 and varies between
      // bundles. For example, g=3 and b=1 give 24 % 11 = 2, so the cost is 12.
      fmt::format_to(std::back_inserter(out), R"({}{{"egress":{{"nodeId":"edge-{}-{}","addr":"203.0.{}.{}:7000"}},"cost":{},"routes":[)",
                     b > 0 ? "," : "", g, b, g % 250, b + 1, 10.0 + static_cast<double>((g * 7 + b * 3) % 11));
      for (std::size_t r = 0; r < routes; ++r) {
        // Route r has entry node "in-{r}", rttMs 20+r and cost 1+r, so within a bundle route 0 is
        // the fastest and cheapest. The three hops are the same for every route.
        fmt::format_to(std::back_inserter(out),
                       R"({}{{"routeId":"{}","entry":{{"nodeId":"in-{}","addr":"198.51.{}.{}:7000","city":"x"}},"rttMs":{},"cost":{},"hopCount":3,"hops":[{{"nodeId":"a"}},{{"nodeId":"b"}},{{"nodeId":"c"}}]}})",
                       r > 0 ? "," : "", route_id++, r, r % 250, b + 1, 20.0 + static_cast<double>(r), 1.0 + static_cast<double>(r));
      }
      out += "]}";
    }
    out += "]}";
  }
  out += "}}";
  return out;
}

// Builds an answer at least `bytes` long, using 2 IPs, 2 bundles and 8 routes per group.
std::string answer_of_bytes(std::size_t bytes) {
  // About 3.6 KB per group of 2 bundles x 8 routes.
  std::size_t groups = 1;
  while (answer_json(groups, 2, 2, 8).size() < bytes) groups = groups * 5 / 4 + 1;
  return answer_json(groups, 2, 2, 8);
}

// Turns the totals summed by a benchmark loop into per-call counters.
void report(benchmark::State& state, std::uint64_t allocations) {
  const double iterations = static_cast<double>(state.iterations());
  // Total counted allocations divided by the number of iterations.
  state.counters["allocs_per_call"] = static_cast<double>(allocations) / iterations;
  // kIsRate divides the value by the run's measured seconds, and kInvert flips the result. The
  // counter therefore ends up as seconds per thousand iterations, which is milliseconds per call.
  // For example, 200 iterations in 2 s give 0.2 / 2 = 0.1, inverted to 10 ms.
  state.counters["ms_per_call"] = benchmark::Counter(iterations * 1e-3, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["budget_share_pct"] =
      benchmark::Counter(iterations * 1e-3 * kBudgetMs / 100.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DecodeConvertPick(benchmark::State& state) {
  // The body is generated once from the size argument; only decoding, conversion and picking are
  // timed.
  const std::string body = answer_of_bytes(static_cast<std::size_t>(state.range(0)));
  // Group 3's second destination IP in every generated body, since each of the three sizes
  // produces far more than 4 groups.
  const std::uint32_t target = *util::parse_ipv4_bits("10.0.3.2");
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    // The difference between the allocation counter before and after each iteration is summed. The
    // load is relaxed because only this thread's count matters here.
    const std::uint64_t before = util::g_allocations.load(std::memory_order_relaxed);
    proto_json::JsonReader reader(body);
    auto decoded = proto_json::decode_route_by_destination_addr_response(reader);
    if (!decoded || !reader.finish()) state.SkipWithError("decode failed");
    const RouteAnswer answer = convert_route_answer(*decoded);
    auto picked = pick_route_for_ip(answer, target);
    if (!picked) state.SkipWithError("no route");
    auto selection = select_best_bundle(picked->set, {});
    // Keeps the selection from being optimised away, so the pick and bundle selection stay in the
    // measured work.
    benchmark::DoNotOptimize(selection);
    allocations += util::g_allocations.load(std::memory_order_relaxed) - before;
  }
  // Throughput counts the whole body once per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
  report(state, allocations);
}
// Bodies of about 100 KB, 1 MB and 5 MB.
BENCHMARK(BM_DecodeConvertPick)->Arg(100'000)->Arg(1'000'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond);

// 60 POPs x 20 relay IPs x 5 bundles x 8 routes.
void BM_ValveSdrPipeline(benchmark::State& state) {
  // Decoding and conversion happen once before the loop, so this benchmark times only the three
  // Valve relay steps.
  const std::string body = answer_json(60, 20, 5, 8);
  proto_json::JsonReader reader(body);
  const RouteAnswer answer = convert_route_answer(*proto_json::decode_route_by_valve_sdr_response(reader));
  ValveSdrFirstMileTable first_mile;
  // Keys in-0 to in-7 match the entry node ids of the 8 routes per bundle that answer_json writes.
  for (int r = 0; r < 8; ++r) first_mile["in-" + std::to_string(r)] = {5.0, 1.0, 0.0, 64.0};
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = util::g_allocations.load(std::memory_order_relaxed);
    ValveSdrBundleMap parsed = parse_valve_sdr_bundles(answer);
    apply_valve_sdr_first_mile(parsed, first_mile);
    auto choices = finish_valve_sdr_routes(parsed, {});
    benchmark::DoNotOptimize(choices);
    allocations += util::g_allocations.load(std::memory_order_relaxed) - before;
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
  report(state, allocations);
}
BENCHMARK(BM_ValveSdrPipeline)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolv::routing

BENCHMARK_MAIN();
