// Our codec against libprotobuf's generated parser and serializer, on the same messages.
// Goals: decode within 2x of ParseFromString, encode within 1.2x of SerializeToString,
// one allocation per encode (the `allocations` counter, per iteration).
// The *_OwnEncoder rows time our table-driven encoder alone, which encode() uses only
// where libprotobuf's serializer would write other bytes (see encode.cpp); the
// Attributes rows are such a message, with their map entries written in key order.

#include <benchmark/benchmark.h>

#include "proto/codec/analytics_test_events.hpp"
#include "proto/codec/codec.hpp"
#include "proto/codec/engine.hpp"
#include "proto/codec/test_messages.hpp"
#include "util/counting_new.hpp"

namespace {

using namespace tolv::proto_codec;
namespace pb = corvan::client::session_telemetry::v1;
using tolv::util::g_allocations;

// The function-local static builds each source message once, on the first call, which happens
// while the benchmark's arguments are evaluated and so before its timed loop starts. Every row
// that names the same message therefore measures the same object.
const pb::TrafficSessionSnapshot& large() {
  static const pb::TrafficSessionSnapshot m = test_support::large_snapshot();
  return m;
}
const pb::SessionNetworkTelemetrySample& small() {
  static const pb::SessionNetworkTelemetrySample m = test_support::small_sample();
  return m;
}

// The input comes from libprotobuf's own serializer and is built once, before the loop. Both
// decode rows of a message therefore parse identical bytes, and the timing holds only the parse
// itself.
template <class M>
void decode_ours(benchmark::State& state, const M& source) {
  const std::string bytes = source.SerializeAsString();
  for (auto _ : state) {
    // The returned std::expected owns a fresh message each iteration, so the time includes
    // building and destroying that message, not only reading the bytes.
    auto m = decode<M>(std::string_view(bytes));
    benchmark::DoNotOptimize(m);
  }
  // Throughput counts the input once per iteration. For example, a 1 000-byte input over 50 000
  // iterations reports 50 000 000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

template <class M>
void decode_libprotobuf(benchmark::State& state, const M& source) {
  const std::string bytes = source.SerializeAsString();
  for (auto _ : state) {
    // A new message per iteration mirrors decode_ours, which also builds a fresh one each time.
    // Neither row gains from reusing storage left by the previous parse.
    M m;
    // Wrapping the parse result keeps the call from being dropped as unused; the second call does
    // the same for the message it filled.
    benchmark::DoNotOptimize(m.ParseFromString(bytes));
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

template <class M>
void encode_ours(benchmark::State& state, const M& source) {
  // The global allocation counter is read before and after the loop. The difference, averaged over
  // iterations by kAvgIterations, gives allocations per encode; 200 000 allocations over 200 000
  // iterations reads as 1, the goal.
  const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    auto bytes = encode(source);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(g_allocations.load(std::memory_order_relaxed) - before), benchmark::Counter::kAvgIterations);
  // encoded_length runs after the loop, so its cost falls outside both the timing and the
  // allocation count. The bytes reported are our encoding's length, which need not equal
  // ByteSizeLong for the same message.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded_length(source)));
}

template <class M>
void encode_own(benchmark::State& state, const M& source) {
  const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    // Forces the table-driven in-place encoder whatever encode() would choose for this message.
    // This row sets no bytes processed, so it reports only time and the allocation average.
    auto bytes = detail::encode_with(detail::EncodePath::kInPlace, source);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(g_allocations.load(std::memory_order_relaxed) - before), benchmark::Counter::kAvgIterations);
}

template <class M>
void encode_libprotobuf(benchmark::State& state, const M& source) {
  for (auto _ : state) {
    // The string is declared inside the loop, so each iteration starts empty and pays for its own
    // buffer, just as encode() returns a new vector each time.
    std::string bytes;
    benchmark::DoNotOptimize(source.SerializeToString(&bytes));
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.ByteSizeLong()));
}

namespace ts = tolv::proto_codec::test_support;

// Built once like large(), through the same function-local static pattern.
const ts::api::AnalyticsEvent& sample_batch() {
  static const ts::api::AnalyticsEvent m = ts::sample_batch_event(180, 18);
  return m;
}
const ts::api::AnalyticsEvent& route_selection() {
  static const ts::api::AnalyticsEvent m = ts::route_selection_event();
  return m;
}
const ts::api::AnalyticsEvent& packet_sequence() {
  static const ts::api::AnalyticsEvent m = ts::packet_sequence_event(512);
  return m;
}
// A session end whose attributes hold 24 entries, some nested.
const ts::api::AnalyticsEvent& attributes() {
  // An immediately invoked lambda lets the static const message be built with several statements
  // and still be initialized only once.
  static const ts::api::AnalyticsEvent m = [] {
    ts::api::AnalyticsEvent e;
    e.set_event_id("0190f3a2-7c4e-7b1d-9a55-3f1e2d4c5b6d");
    auto& ended = *e.mutable_session_ended();
    ended.set_exit_reason("idle_timeout");
    auto& fields = *ended.mutable_attributes()->mutable_fields();
    for (int i = 0; i < 24; ++i) {
      // Because 7 and 24 share no factor, (i * 7) % 24 visits every key attribute_0 to
      // attribute_23 exactly once, in a scrambled order: i = 1 gives 7, i = 2 gives 14, i = 3
      // gives 21, i = 4 gives 4. The map thus holds 24 distinct keys filled out of key order.
      auto& v = fields["attribute_" + std::to_string((i * 7) % 24)];
      // Every third index (0, 3, …, 21, eight entries) holds a nested struct with two fields; the
      // other sixteen hold strings.
      if (i % 3 == 0) {
        (*v.mutable_struct_value()->mutable_fields())["value"].set_number_value(i);
        (*v.mutable_struct_value()->mutable_fields())["unit"].set_string_value("ms");
      } else {
        v.set_string_value("text-" + std::to_string(i));
      }
    }
    return e;
  }();
  return m;
}

// Each wrapper binds one helper to one message so it can be registered by name. Attributes has no
// OwnEncoder row, since per the header above encode() already takes the table-driven encoder for
// it.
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

void BM_DecodeSampleBatch_Ours(benchmark::State& s) { decode_ours(s, sample_batch()); }
void BM_DecodeSampleBatch_Libprotobuf(benchmark::State& s) { decode_libprotobuf(s, sample_batch()); }
void BM_EncodeSampleBatch_Ours(benchmark::State& s) { encode_ours(s, sample_batch()); }
void BM_EncodeSampleBatch_Libprotobuf(benchmark::State& s) { encode_libprotobuf(s, sample_batch()); }
void BM_EncodeSampleBatch_OwnEncoder(benchmark::State& s) { encode_own(s, sample_batch()); }
void BM_DecodeRouteSelection_Ours(benchmark::State& s) { decode_ours(s, route_selection()); }
void BM_DecodeRouteSelection_Libprotobuf(benchmark::State& s) { decode_libprotobuf(s, route_selection()); }
void BM_EncodeRouteSelection_Ours(benchmark::State& s) { encode_ours(s, route_selection()); }
void BM_EncodeRouteSelection_Libprotobuf(benchmark::State& s) { encode_libprotobuf(s, route_selection()); }
void BM_EncodeRouteSelection_OwnEncoder(benchmark::State& s) { encode_own(s, route_selection()); }
void BM_DecodePacketSequence_Ours(benchmark::State& s) { decode_ours(s, packet_sequence()); }
void BM_DecodePacketSequence_Libprotobuf(benchmark::State& s) { decode_libprotobuf(s, packet_sequence()); }
void BM_EncodePacketSequence_Ours(benchmark::State& s) { encode_ours(s, packet_sequence()); }
void BM_EncodePacketSequence_Libprotobuf(benchmark::State& s) { encode_libprotobuf(s, packet_sequence()); }
void BM_EncodePacketSequence_OwnEncoder(benchmark::State& s) { encode_own(s, packet_sequence()); }
void BM_DecodeAttributes_Ours(benchmark::State& s) { decode_ours(s, attributes()); }
void BM_DecodeAttributes_Libprotobuf(benchmark::State& s) { decode_libprotobuf(s, attributes()); }
void BM_EncodeAttributes_Ours(benchmark::State& s) { encode_ours(s, attributes()); }
void BM_EncodeAttributes_Libprotobuf(benchmark::State& s) { encode_libprotobuf(s, attributes()); }

// Registration order sets the report order, which places each Ours row next to its Libprotobuf
// baseline.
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
BENCHMARK(BM_DecodeSampleBatch_Ours);
BENCHMARK(BM_DecodeSampleBatch_Libprotobuf);
BENCHMARK(BM_EncodeSampleBatch_Ours);
BENCHMARK(BM_EncodeSampleBatch_Libprotobuf);
BENCHMARK(BM_EncodeSampleBatch_OwnEncoder);
BENCHMARK(BM_DecodeRouteSelection_Ours);
BENCHMARK(BM_DecodeRouteSelection_Libprotobuf);
BENCHMARK(BM_EncodeRouteSelection_Ours);
BENCHMARK(BM_EncodeRouteSelection_Libprotobuf);
BENCHMARK(BM_EncodeRouteSelection_OwnEncoder);
BENCHMARK(BM_DecodePacketSequence_Ours);
BENCHMARK(BM_DecodePacketSequence_Libprotobuf);
BENCHMARK(BM_EncodePacketSequence_Ours);
BENCHMARK(BM_EncodePacketSequence_Libprotobuf);
BENCHMARK(BM_EncodePacketSequence_OwnEncoder);
BENCHMARK(BM_DecodeAttributes_Ours);
BENCHMARK(BM_DecodeAttributes_Libprotobuf);
BENCHMARK(BM_EncodeAttributes_Ours);
BENCHMARK(BM_EncodeAttributes_Libprotobuf);

}  // namespace
