// Our codec against libprotobuf's generated parser and serializer, on the same messages.
// Goals: decode within 2x of ParseFromString, encode within 1.2x of SerializeToString.
// The *_OwnEncoder rows time our table-driven encoder alone, which encode() uses only
// where libprotobuf's serializer would write other bytes (see encode.cpp).

#include <benchmark/benchmark.h>

#include "proto/codec/codec.hpp"
#include "proto/codec/engine.hpp"
#include "proto/codec/test_messages.hpp"

namespace {

using namespace tolv::proto_codec;
namespace pb = corvan::client::session_telemetry::v1;

const pb::TrafficSessionSnapshot& large() {
  static const pb::TrafficSessionSnapshot m = test_support::large_snapshot();
  return m;
}
const pb::SessionNetworkTelemetrySample& small() {
  static const pb::SessionNetworkTelemetrySample m = test_support::small_sample();
  return m;
}

template <class M>
void decode_ours(benchmark::State& state, const M& source) {
  const std::string bytes = source.SerializeAsString();
  for (auto _ : state) {
    auto m = decode<M>(std::string_view(bytes));
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

template <class M>
void decode_libprotobuf(benchmark::State& state, const M& source) {
  const std::string bytes = source.SerializeAsString();
  for (auto _ : state) {
    M m;
    benchmark::DoNotOptimize(m.ParseFromString(bytes));
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

template <class M>
void encode_ours(benchmark::State& state, const M& source) {
  for (auto _ : state) {
    auto bytes = encode(source);
    benchmark::DoNotOptimize(bytes);
  }
}

template <class M>
void encode_own(benchmark::State& state, const M& source) {
  for (auto _ : state) {
    auto bytes = detail::encode_with(detail::EncodePath::kInPlace, source);
    benchmark::DoNotOptimize(bytes);
  }
}

template <class M>
void encode_libprotobuf(benchmark::State& state, const M& source) {
  for (auto _ : state) {
    std::string bytes;
    benchmark::DoNotOptimize(source.SerializeToString(&bytes));
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_DecodeLargeSnapshot_Ours(benchmark::State& s) { decode_ours(s, large()); }
void BM_DecodeLargeSnapshot_Libprotobuf(benchmark::State& s) { decode_libprotobuf(s, large()); }
void BM_EncodeLargeSnapshot_Ours(benchmark::State& s) { encode_ours(s, large()); }
void BM_EncodeLargeSnapshot_Libprotobuf(benchmark::State& s) { encode_libprotobuf(s, large()); }
void BM_EncodeLargeSnapshot_OwnEncoder(benchmark::State& s) { encode_own(s, large()); }
void BM_DecodeSmallSample_Ours(benchmark::State& s) { decode_ours(s, small()); }
void BM_DecodeSmallSample_Libprotobuf(benchmark::State& s) { decode_libprotobuf(s, small()); }
void BM_EncodeSmallSample_Ours(benchmark::State& s) { encode_ours(s, small()); }
void BM_EncodeSmallSample_Libprotobuf(benchmark::State& s) { encode_libprotobuf(s, small()); }
void BM_EncodeSmallSample_OwnEncoder(benchmark::State& s) { encode_own(s, small()); }

BENCHMARK(BM_DecodeLargeSnapshot_Ours);
BENCHMARK(BM_DecodeLargeSnapshot_Libprotobuf);
BENCHMARK(BM_EncodeLargeSnapshot_Ours);
BENCHMARK(BM_EncodeLargeSnapshot_Libprotobuf);
BENCHMARK(BM_EncodeLargeSnapshot_OwnEncoder);
BENCHMARK(BM_DecodeSmallSample_Ours);
BENCHMARK(BM_DecodeSmallSample_Libprotobuf);
BENCHMARK(BM_EncodeSmallSample_Ours);
BENCHMARK(BM_EncodeSmallSample_Libprotobuf);
BENCHMARK(BM_EncodeSmallSample_OwnEncoder);

}  // namespace
