#include <benchmark/benchmark.h>

#include <string>

#include "proto/json/json_value.hpp"
#include "proto/json/message_json.hpp"
#include "testdata/json_mapping_test.pb.h"

namespace {

std::string sample_document() {
  jsontest::Kinds message;
  message.set_text("route answer");
  message.set_big_count(18446744073709551615ULL);
  message.set_ratio(12.5);
  message.set_kind(jsontest::DESTINATION_KIND_SDR);
  message.mutable_occurred_at()->set_seconds(1714564800);
  for (int i = 0; i < 50; ++i) {
    auto* hop = message.add_hops();
    hop->set_node_id("node-" + std::to_string(i));
    hop->set_seq(static_cast<std::uint64_t>(i) * 1000);
    (*message.mutable_hop_by_pop())["pop-" + std::to_string(i)].set_node_id("n");
    message.add_route_ids(static_cast<std::uint64_t>(i));
  }
  return *tolv::proto_json::encode_message(message);
}

void BM_DecodeMessage(benchmark::State& state) {
  const std::string doc = sample_document();
  for (auto _ : state) {
    auto decoded = tolv::proto_json::decode<jsontest::Kinds>(doc);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_DecodeMessage);

void BM_SkipUnknownMembers(benchmark::State& state) {
  const std::string doc = R"({"unknown":)" + sample_document() + "}";
  for (auto _ : state) {
    auto decoded = tolv::proto_json::decode<jsontest::NoFields>(doc);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_SkipUnknownMembers);

void BM_EncodeMessage(benchmark::State& state) {
  const auto message = *tolv::proto_json::decode<jsontest::Kinds>(sample_document());
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(tolv::proto_json::encode_message(message, out));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeMessage);

void BM_DecodeJsonValue(benchmark::State& state) {
  const std::string doc = sample_document();
  for (auto _ : state) {
    auto value = tolv::proto_json::decode_json_value(doc);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_DecodeJsonValue);

}  // namespace
