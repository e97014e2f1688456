// Evaluation of both flags against a large payload and against hostile ones, payloads
// that set costs of their own taken in as a fetched one is, the payload check and the
// cache writer on a 1 MB document, and the two hash versions. Allocations per iteration
// are reported as the counter "allocs", a row's peak resident memory as "peak_MiB".
// The costly payloads' rows also report the evaluations' steps and time per step, by
// which the step charges are calibrated: a step should take about the time of an
// ordinary payload's ("vs_ordinary", within three times) whatever the work, so that an
// evaluation ends within tens of milliseconds or over budget (run them alone for a
// row's own peak: --benchmark_filter=CostlyPayload).

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "gns_feature_flag/feature_cache.hpp"
#include "gns_feature_flag/feature_flag.hpp"
#include "gns_feature_flag/feature_flag_test_support.hpp"
#include "proto/json/json_value.hpp"
#include "util/counting_new.hpp"

namespace tolv::gns_feature_flag {
namespace {

// `features` features of ten rules each, and 50 saved groups of 100 ids. Every rule
// of a feature but the last fails on a different kind of condition, so an evaluation
// reads them all.
std::string payload_text(int features) {
  // Fifty groups: group g holds user-(g*1000) to user-(g*1000+99), so group-3 is user-3000 to
  // user-3099 and user-77 is in group-0 only.
  std::string out = R"({"savedGroups":{)";
  for (int g = 0; g < 50; ++g) {
    if (g > 0) out += ',';
    out += "\"group-" + std::to_string(g) + "\":[";
    for (int i = 0; i < 100; ++i) out += (i > 0 ? ",\"user-" : "\"user-") + std::to_string(g * 1000 + i) + "\"";
    out += ']';
  }
  out += R"(},"features":{)";
  for (int f = 0; f < features; ++f) {
    // The first two features carry the real keys, so evaluations read them; the rest only add
    // size.
    std::string key = f == 0 ? "cs2-gns-wire-stats" : f == 1 ? "packet-buffering" : "feature-" + std::to_string(f);
    if (f > 0) out += ',';
    out += "\"" + key + R"(":{"defaultValue":false,"rules":[)";
    // user-77 is in group-0, not group-3.
    out += R"({"condition":{"id":{"$inGroup":"group-3"}},"force":true},)";
    // "user-77" does not match the admin pattern.
    out += R"({"condition":{"id":{"$regex":"^admin-[0-9]+$"}},"force":true},)";
    // The benchmarks give app "tolv-service", which is not in this list.
    out += R"({"condition":{"app":{"$in":["tolv-desktop","tolv-web"]}},"force":true},)";
    // Fails under "prod". Under "dev", as BM_CostlyPayload passes, the outcome turns on group-4
    // (user-4000 to user-4099), which does not contain user-77.
    out += R"({"condition":{"deployment_env":"dev","id":{"$notInGroup":"group-4"}},"force":true},)";
    out += R"({"condition":{"$or":[{"id":"user-1"},{"id":"user-2"}]},"force":true},)";
    out += R"({"condition":{"version":{"$vgte":"2.0.0"}},"force":true},)";
    out += R"({"force":true,"coverage":0.0001,"hashVersion":2},)";
    out += R"({"filters":[{"seed":"f","ranges":[[0,0.01]]}],"force":true},)";
    // Each feature gets its own experiment key, so no two features share one.
    out += R"({"key":"exp-)" + std::to_string(f) + R"(","variations":[false,true],"coverage":0.2,"namespace":["ns",0,0.1]},)";
    // The last rule's condition holds for the benchmarks' attributes: app "tolv-service" with an
    // id present.
    out += R"({"condition":{"app":"tolv-service","id":{"$exists":true}},"force":true,"coverage":1}]})";
  }
  out += "}}";
  return out;
}

FeatureRules rules_of(const std::string& text) {
  // Both results are dereferenced unchecked, so only payloads that decode and parse may be given.
  return *parse_feature_payload(*proto_json::decode_json_value(text));
}

void BM_EvaluateBothFlags(benchmark::State& state) {
  const FeatureRules rules = rules_of(payload_text(500));
  const desktop_auth::DesktopIdentity user{.user_id = "user-77", .signed_in = true};
  // The global allocation counter is sampled around the two evaluations only. kAvgIterations turns
  // the sum into allocations per iteration.
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const auto before = util::g_allocations.load(std::memory_order_relaxed);
    benchmark::DoNotOptimize(evaluate_feature_flag(&rules, user, "prod", kWireStatsFeature));
    benchmark::DoNotOptimize(evaluate_feature_flag(&rules, user, "prod", kPacketBufferingFeature));
    allocations += util::g_allocations.load(std::memory_order_relaxed) - before;
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EvaluateBothFlags)->Unit(benchmark::kMicrosecond);

// About 1 MB of payload.
const std::string& megabyte_payload() {
  // Built once on first use, from 700 features, and shared by the next two benchmarks.
  static const std::string text = payload_text(700);
  return text;
}

void BM_ParseFeaturePayload(benchmark::State& state) {
  const std::string& text = megabyte_payload();
  for (auto _ : state) {
    // Decoded afresh each iteration, because parse_feature_payload takes the value by move.
    auto value = proto_json::decode_json_value(text);
    benchmark::DoNotOptimize(parse_feature_payload(std::move(*value)));
  }
  // Bytes of input text per iteration, not bytes decoded.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseFeaturePayload)->Unit(benchmark::kMillisecond);

void BM_SortedCompactWriter(benchmark::State& state) {
  const boost::json::value value = *proto_json::decode_json_value(megabyte_payload());
  std::string out;
  for (auto _ : state) {
    // clear keeps the capacity, so later iterations time writing rather than growing the string.
    out.clear();
    append_sorted_compact_json(out, value);
    benchmark::DoNotOptimize(out.data());
  }
  // The size of the last output stands for every iteration's.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_SortedCompactWriter)->Unit(benchmark::kMillisecond);

// Prerequisite graphs that are exponential without the memo (10,000 levels: far
// beyond the nesting limit), then a payload that spends the whole step budget.
void BM_EvaluateHostilePayload(benchmark::State& state) {
  // Argument 0 selects the over-budget payload; any other value is a diamond depth.
  const std::string text =
      state.range(0) == 0 ? test::over_budget_payload() : test::diamond_payload(static_cast<int>(state.range(0)));
  const FeatureRules rules = rules_of(text);
  const boost::json::value attributes = boost::json::object{{"id", "user-77"}};
  for (auto _ : state) benchmark::DoNotOptimize(evaluate_feature_within(rules, kWireStatsFeature, attributes));
  state.SetLabel(state.range(0) == 0 ? "over budget" : std::to_string(state.range(0)) + " levels");
}
BENCHMARK(BM_EvaluateHostilePayload)->Arg(40)->Arg(10'000)->Arg(0)->Unit(benchmark::kMicrosecond);

// The process's peak resident memory, reset to its current size (Linux 4.0 and later).
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "VmHWM:    2048 kB". stod skips the spaces after the prefix and stops
    // before "kB", so 2048 kB gives 2.0 MiB.
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  }
  // 0 when the file or line is missing.
  return 0;
}

struct CostlyPayload {
  const char* name;
  std::function<std::string()> text;
  // A payload as servers send them: the time of its steps is the one every other row's
  // is held to (within three times), shown as "vs_ordinary".
  bool ordinary = false;
};
// Indexed by BM_CostlyPayload's argument. The four ordinary rows come first, so the reference is
// set before the costly rows read it.
const CostlyPayload kCostlyPayloads[] = {
    {"ordinary: 500 features of ten rules, 50 groups", [] { return payload_text(500); }, true},
    {"ordinary: 50 patterns of 20-300 bytes, 100 rules, nested parents", [] { return test::ordinary_patterns_payload(); },
     true},
    {"ordinary: 7 features, 65 patterns, 83 (?i:Region), $in, $inGroup, 5 parents",
     [] { return test::realistic_payload(); }, true},
    {"ordinary: 5,000 failing conditions", [] { return test::failing_rules_payload(5'000); }, true},
    {"6,000 patterns .{1000}N", [] { return test::many_patterns_payload(6'000); }},
    {"one \\pL{400}", [] { return test::letter_patterns_payload(1); }},
    {"200 \\pL{400}N", [] { return test::letter_patterns_payload(200); }},
    {"(a|b)*a(a|b){20}c on 16 KiB, 60 rules", [] { return test::backtracking_payload(); }},
    {"64 KiB key, 2,000 rules", [] { return test::long_key_payload(64 * 1024, 2'000); }},
    {"512 KiB key, 20,000 rules", [] { return test::long_key_payload(512 * 1024, 20'000); }},
    {"200,000 empty rules", [] { return test::empty_rules_payload(200'000); }},
    // The work of each kind that a payload can make an evaluation do, at its costliest.
    {"compiles: 1,000 patterns of 20-300 bytes", [] { return test::ordinary_patterns_payload(1'000, 1'000); }},
    {"compiles: 20 patterns ^\\pL+=N$", [] { return test::distinct_patterns_payload(20, R"(^\\pL+=#$)"); }},
    {"compiles: 20 patterns x{0,1000}=N", [] { return test::distinct_patterns_payload(20, "x{0,1000}=#"); }},
    {"compiles: a{1000} 257 times in one pattern", [] {
       std::string shape;
       // 257 copies of the seven-byte "a{1000}", 1,799 bytes before the marker.
       for (int i = 0; i < 257; ++i) shape += "a{1000}";
       return test::distinct_patterns_payload(1, shape + "#");
     }},
    {"compiles: one pattern of 3,000,000 (", [] { return test::distinct_patterns_payload(1, std::string(3'000'000, '(') + "#"); }},
    {"compiles: 60 patterns of 26 (?i:Region)", [] {
       std::string shape;
       // 26 copies of "(?i:Region)" in one pattern.
       for (int i = 0; i < 26; ++i) shape += "(?i:Region)";
       return test::distinct_patterns_payload(60, shape + "#");
     }},
    {"compiles: 60 patterns (?i) of 290 letters", [] {
       // "(?i)" followed by 290 letters k.
       return test::distinct_patterns_payload(60, "(?i)" + std::string(290, 'k') + "#");
     }},
    {"matches: (a|b)*a(a|b){60}c on 1 KiB, 100 rules", [] { return test::backtracking_payload(60, 1'024, 100); }},
    {"compares: 8 texts of 100,000 bytes in a group of 8, 4,000 rules", [] { return test::long_texts_payload(); }},
    {"versions: a prerequisite of 100,000 parts, $vlt 0 in 300 rules", [] {
       return test::prerequisite_rules_payload("\"" + test::long_version(100'000) + "\"", 300,
                                               [](int) { return std::string(R"({"value":{"$vlt":0}})"); });
     }},
    {"versions: 100,000 parts, $vlt 15 of 100,000 parts but the last", [] {
       return test::prerequisite_rules_payload("\"" + test::long_version(100'000) + "\"", 15, [](int i) {
         return R"({"value":{"$vlt":")" + test::long_version(100'000, 2 + i) + R"("}})";
       });
     }},
    {"$gt: 64 texts of 64,000 bytes against a text, 15 rules", [] {
       return test::prerequisite_rules_payload(test::long_texts_array(64, 64'000), 15,
                                               [](int) { return std::string(R"({"value":{"$gt":"y"}})"); });
     }},
    {"$gt: 20 texts of 64,000 bytes against their text but the last byte, 2 rules", [] {
       return test::prerequisite_rules_payload(test::long_texts_array(20, 64'000), 2, [](int) {
         std::string text;
         // 20 texts of 64,000 x joined by commas, 1,280,019 bytes.
         for (int i = 0; i < 20; ++i) text += (i > 0 ? "," : "") + std::string(64'000, 'x');
         // Only the final byte differs, so a comparison runs almost the whole length.
         text.back() = 'w';
         return R"({"value":{"$gt":")" + text + R"("}})";
       });
     }},
    {"$lt: 150,000 numbers against their text but the last, 2 rules", [] {
       // values is an array of 150,000 copies of 1.0; text is "1,1,...,1" of 299,999 bytes.
       std::string values = "[";
       std::string text;
       for (int i = 0; i < 150'000; ++i) {
         values += (i > 0 ? ",1.0" : "1.0");
         text += (i > 0 ? ",1" : "1");
       }
       // Only the last character differs, as in the row above.
       text.back() = '2';
       return test::prerequisite_rules_payload(values + "]", 2,
                                               [&](int) { return R"({"value":{"$lt":")" + text + R"("}})"; });
     }},
    {"texts: 64 texts of 64,000 bytes equal to a text, 15 rules", [] {
       return test::prerequisite_rules_payload(test::long_texts_array(64, 64'000), 15,
                                               [](int) { return std::string(R"({"value":"y"})"); });
     }},
    {"$regex: 64 texts of 64,000 bytes, 15 rules", [] {
       return test::prerequisite_rules_payload(test::long_texts_array(64, 64'000), 15,
                                               [](int) { return std::string(R"({"value":{"$regex":"^y"}})"); });
     }},
    {"texts: a prerequisite text of 1,000,000 bytes read by 3,000 rules", [] {
       return test::prerequisite_rules_payload("\"" + std::string(1'000'000, 'x') + "\"", 3'000,
                                               [](int) { return std::string(R"({"value":{"$regex":"^y"}})"); });
     }},
    {"names: $elemMatch in 50 objects of 18 members of 4 KiB names, 10 rules", [] {
       return test::prerequisite_rules_payload(test::long_names_objects(50, 18, 4'096), 10, [](int) {
         // 4,092 n followed by "9999" makes a 4,096-byte name, the size long_names_objects is
         // asked for.
         return R"({"value":{"$elemMatch":{")" + std::string(4'092, 'n') + R"(9999":1}}})";
       });
     }},
    {"names: a 64 KiB name looked up in 19 members, 60 rules", [] {
       return test::prerequisite_rules_payload(R"({"a0":1,"a1":1,"a2":1,"a3":1,"a4":1,"a5":1,"a6":1,"a7":1,"a8":1,"a9":1,)"
                                               R"("b0":1,"b1":1,"b2":1,"b3":1,"b4":1,"b5":1,"b6":1,"b7":1,"b8":1})",
                                               60, [](int) {
                                                 // A path of "value" and one 65,536-byte name.
                                                 return R"({"value.)" + std::string(65'536, 'n') + R"(":1})";
                                               });
     }},
    {"paths: $elemMatch of 120 parts over 1,000 objects 120 deep, 100 rules", [] {
       return test::prerequisite_rules_payload(test::nested_values_array(1'000, 120, false), 100, [](int) {
         return R"({"value":{"$elemMatch":{")" + test::nested_path(120, false) + R"(":2}}})";
       });
     }},
    {"paths: $elemMatch of 120 parts over 1,000 arrays 120 deep, 100 rules", [] {
       return test::prerequisite_rules_payload(test::nested_values_array(1'000, 120, true), 100, [](int) {
         return R"({"value":{"$elemMatch":{")" + test::nested_path(120, true) + R"(":2}}})";
       });
     }},
    // As deep as a condition's nesting leaves room for.
    {"equality: $elemMatch of 109 levels over 1,000 objects 110 deep, 100 rules", [] {
       // 109 levels, one fewer than the 110-deep objects.
       const std::string expected = test::nested_value(109, false, "2");
       return test::prerequisite_rules_payload(test::nested_values_array(1'000, 110, false), 100, [&](int) {
         return R"({"value":{"$elemMatch":{"a":)" + expected + "}}}";
       });
     }},
    {"equality: $all of 1 array 110 deep in 1,000 such, 100 rules", [] {
       const std::string expected = "[" + test::nested_value(110, true, "2") + "]";
       return test::prerequisite_rules_payload(test::nested_values_array(1'000, 110, true), 100, [&](int) {
         return R"({"value":{"$all":)" + expected + "}}";
       });
     }},
    {"texts: $elemMatch $gt \"2\" over 1,000 arrays 120 deep, 100 rules", [] {
       return test::prerequisite_rules_payload(test::nested_values_array(1'000, 120, true), 100,
                                               [](int) { return std::string(R"({"value":{"$elemMatch":{"$gt":"2"}}})"); });
     }},
    {"numbers: $elemMatch $gt 2 over 1,000 arrays 120 deep, 100 rules", [] {
       return test::prerequisite_rules_payload(test::nested_values_array(1'000, 120, true), 100,
                                               [](int) { return std::string(R"({"value":{"$elemMatch":{"$gt":2}}})"); });
     }},
    {"lists: $and of 10,000 $nin [] over 100,000 numbers", [] {
       return test::prerequisite_rules_payload(test::zeros_array(100'000), 1, [](int) {
         return R"({"$and":[)" + test::joined(R"({"value":{"$nin":[]}})", 10'000) + "]}";
       });
     }},
    {"operators: $elemMatch of 10,000 in 100,000 empty arrays", [] {
       return test::prerequisite_rules_payload("[" + test::joined("[]", 100'000) + "]", 1, [](int) {
         return R"({"value":{"$elemMatch":{"$elemMatch":)" + test::unknown_operators(10'000) + "}}}";
       });
     }},
    {"parents: 25,000 empty parent conditions", [] { return test::empty_parents_payload(25'000); }},
    {"parents: 20,000 distinct ones under a chain of 63",
     [] { return test::deep_prerequisites_payload(63, 20'000); }},
    {"conditions: all of 3,000 in 3,000", [] { return test::over_budget_payload(); }},
    {"a default of 150,000 zeros", [] { return test::zeros_payload(150'000); }},
};

// Decoded into a bounded tree, checked and evaluated for both flags, from scratch each
// time: the whole cost of a fetched payload. The label names the outcome (a long value
// by its size); "eval_ms", "steps" and "ns_per_step" are the two evaluations' alone.
void BM_CostlyPayload(benchmark::State& state) {
  const CostlyPayload& payload = kCostlyPayloads[state.range(0)];
  // Generated once, outside the timed loop.
  const std::string text = payload.text();
  const boost::json::value attributes =
      boost::json::object{{"app", "tolv-service"}, {"deployment_env", "dev"}, {"id", "user-77"}};
  std::string outcome;
  std::chrono::steady_clock::duration evaluating{};
  std::size_t steps = 0;
  // Reset before the loop, so peak_MiB is this row's high point from the memory already resident.
  reset_peak_resident();
  std::expected<FeatureRules, std::string_view> rules = std::unexpected(std::string_view());
  for (auto _ : state) {
    // The last payload goes first, as a fetched one replaces it: the heap's upkeep after
    // it left is the decoding's.
    rules = std::unexpected(std::string_view());
    auto value = proto_json::decode_json_value(text, bounded_payload_storage());
    rules = parse_feature_payload(std::move(*value));
    // A refused payload puts its reason in the label and skips evaluation. Its steps stay 0, so
    // ns_per_step is 0 and no vs_ordinary is reported.
    if (!rules) {
      outcome = rules.error();
      continue;
    }
    outcome.clear();
    for (const auto key : {kWireStatsFeature, kPacketBufferingFeature}) {
      // Only evaluate_feature_within is timed; decoding and parsing are not.
      const auto start = std::chrono::steady_clock::now();
      const auto evaluation = evaluate_feature_within(*rules, key, attributes);
      evaluating += std::chrono::steady_clock::now() - start;
      steps += evaluation.steps;
      std::string shown = evaluation.over_budget ? "over budget" : boost::json::serialize(*evaluation.value);
      // A value over 40 characters is shown by size, so a 150,000-zero default appears as "a value
      // of N bytes".
      if (shown.size() > 40) shown = "a value of " + std::to_string(shown.size()) + " bytes";
      outcome += std::string(outcome.empty() ? "" : ", ") + shown;
    }
  }
  // Times and steps add up over both keys and all iterations. eval_ms is per iteration, and
  // ns_per_step is total time over total steps.
  const double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(evaluating).count());
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["peak_MiB"] = peak_resident_mib();
  state.counters["eval_ms"] = ns / 1e6 / iterations;
  state.counters["steps"] = static_cast<double>(steps) / iterations;
  const double ns_per_step = steps == 0 ? 0.0 : ns / static_cast<double>(steps);
  state.counters["ns_per_step"] = ns_per_step;
  // The ordinary rows run first; the mean of their last runs is the reference.
  static std::map<std::int64_t, double> ordinary;
  if (payload.ordinary && ns_per_step > 0) ordinary[state.range(0)] = ns_per_step;
  double reference = 0;
  // With ordinary rows at 20 and 40 ns per step, the reference is 30. A row at 75 then shows
  // vs_ordinary 2.5, within the three times.
  for (const auto& [row, value] : ordinary) reference += value / static_cast<double>(ordinary.size());
  // No counter when no ordinary row has run, as when a filter leaves them out.
  if (reference > 0 && ns_per_step > 0) state.counters["vs_ordinary"] = ns_per_step / reference;
  state.SetLabel(std::string(payload.name) + ": " + outcome);
}
BENCHMARK(BM_CostlyPayload)
    ->DenseRange(0, static_cast<std::int64_t>(std::size(kCostlyPayloads)) - 1)
    ->Unit(benchmark::kMillisecond);

void BM_BucketHash(benchmark::State& state) {
  const auto version = state.range(0);
  // The same seed and id under hash versions 1 and 2.
  for (auto _ : state) benchmark::DoNotOptimize(bucket_hash("exp-feature-seed", "user-1234567", version));
}
BENCHMARK(BM_BucketHash)->Arg(1)->Arg(2);

}  // namespace
}  // namespace tolv::gns_feature_flag
