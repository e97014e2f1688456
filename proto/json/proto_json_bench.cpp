/*
 * Benchmarks JSON encoding and decoding of protobuf messages through tolv::proto_json, and races
 * some of them against libprotobuf's json_util on the same input. Global operator new and delete
 * are replaced so the process keeps an allocation count plus live and peak heap bytes, measured
 * with malloc_usable_size. HeapProbe snapshots those globals when constructed, so a loop body can
 * report its allocations or its peak heap rise. Fixture builders make a small Kinds document,
 * route answers scaled by group count, a 512-event analytics batch and wire statistics with many
 * snapshots; each benchmark builds its input once, outside the timed loop.
 */
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <google/protobuf/util/json_util.h>

#include "proto/json/json_value.hpp"
#include "proto/json/message_json.hpp"
#include "proto/json/tolv_api_json.hpp"
#include "testdata/json_mapping_test.pb.h"
#include "tolv_api_v1.pb.h"

// Allocation count and live heap bytes of this process, for allocations per event and the
// peak memory of a decode.
namespace {
// Counts every call of the replaced operator new since process start; it is never decremented, so
// only differences between two reads mean anything.
std::atomic<std::uint64_t> g_allocations{0};
// Sum of usable sizes of blocks still held from operator new; signed so the subtraction in
// operator delete cannot wrap. Memory taken straight from malloc is not counted.
std::atomic<std::int64_t> g_live_bytes{0};
// Highest live byte count seen since the last HeapProbe reset it.
std::atomic<std::int64_t> g_peak_bytes{0};

// fetch_add returns the old total, so the block size is added again to get the total after this
// allocation: old 1000 plus a 48-byte block gives live 1048. A failed compare_exchange_weak
// reloads the current peak into `peak`, so the loop retries until the peak is at least `live` or
// the store succeeds.
void note_allocation(void* p) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const auto live = g_live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)),
                                           std::memory_order_relaxed) +
                    static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = g_peak_bytes.load(std::memory_order_relaxed);
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}
}  // namespace

void* operator new(std::size_t size) {
  // A zero-byte request is turned into one byte so each call still returns a distinct non-null
  // pointer.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  note_allocation(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  // Subtracts the same malloc_usable_size that note_allocation added, so a paired new and delete
  // leave the live total where it was. Null returns early, before any accounting.
  g_live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
// The size argument is ignored because accounting relies on malloc_usable_size, not on the size
// that was requested.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace pb = tolv::api::v1;
namespace gp = google::protobuf;

// Measures allocations and the rise of the live heap over one run of `body`.
struct HeapProbe {
  // Default member initializers run before the constructor body, so these baselines are taken
  // before the peak is reset.
  std::uint64_t allocations_before = g_allocations.load();
  std::int64_t live_before = g_live_bytes.load();
  // The peak is a single global, so constructing a probe resets the peak for every probe alive at
  // the same time.
  HeapProbe() { g_peak_bytes.store(live_before); }
  [[nodiscard]] std::uint64_t allocations() const { return g_allocations.load() - allocations_before; }
  // Bytes by which the live heap rose above its level at construction, at its highest point since
  // then.
  [[nodiscard]] double peak_rise() const { return static_cast<double>(g_peak_bytes.load() - live_before); }
};

// Builds a Kinds message with the largest uint64 value, 50 hops, 50 map entries and 50 route ids.
// It then dereferences the result of encode_message, which assumes encoding succeeded.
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
  // Throughput counts the input JSON bytes, once for each iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_DecodeMessage);

void BM_SkipUnknownMembers(benchmark::State& state) {
  // Nests the whole sample document as the value of a member that NoFields lacks, so the decoder
  // has to skip the entire subtree. The document is 12 characters longer than the sample.
  const std::string doc = R"({"unknown":)" + sample_document() + "}";
  for (auto _ : state) {
    auto decoded = tolv::proto_json::decode<jsontest::NoFields>(doc);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_SkipUnknownMembers);

void BM_EncodeMessage(benchmark::State& state) {
  // The message comes from decoding the sample document, so the encoder is fed data that has
  // already made one round trip.
  const auto message = *tolv::proto_json::decode<jsontest::Kinds>(sample_document());
  std::string out;
  for (auto _ : state) {
    // clear keeps the buffer's capacity, so later iterations reuse it; after the loop out holds
    // exactly one encoding, which is what the byte count uses.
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

// ---- Route answers: groups x 5 bundles x 8 routes of 4 hops (200 groups: 5 MB) -----------------------------------

void set_endpoint(pb::CorvanNodeEndpoint& e, int group, int n) {
  e.set_node_id("node-" + std::to_string(group) + "-" + std::to_string(n));
  e.set_addr("10." + std::to_string(group % 250) + "." + std::to_string(n % 250) + ".7:27015");
  e.set_city("Frankfurt am Main");
  e.set_datacenter("fra-dc-" + std::to_string(n % 4) + "-hall-b-row-17");
}

// Each group gets 4 destination IPs and 5 bundles, each bundle 8 routes of 4 hops: 40 routes and
// 160 hops per group. With 200 groups that is 8000 routes.
std::string route_answer_json(int groups) {
  pb::RouteByValveSdrResponse answer;
  auto& snapshot = *answer.mutable_routing_snapshot();
  snapshot.set_corvan_pop_matrix_seq(123456789);
  snapshot.set_destination_nodes_seq(42);
  for (int g = 0; g < groups; ++g) {
    auto& group = (*answer.mutable_bundle_candidates_by_destination_pop())["pop-" + std::to_string(g)];
    group.set_destination_kind(pb::DESTINATION_KIND_SDR);
    for (int ip = 0; ip < 4; ++ip) group.add_destination_ips("155.133." + std::to_string(g % 250) + "." + std::to_string(ip));
    for (int b = 0; b < 5; ++b) {
      auto& bundle = *group.add_bundle_candidates();
      set_endpoint(*bundle.mutable_egress(), g, 1000 + b);
      bundle.set_cost(12.25 + b);
      for (int r = 0; r < 8; ++r) {
        auto& route = *bundle.add_routes();
        // Route ids are g*100000 + b*100 + r + 1, unique because b < 5 and r < 8; g=2, b=3, r=7
        // gives 200308.
        route.set_route_id(static_cast<std::uint64_t>(g) * 100000 + static_cast<std::uint64_t>(b) * 100 + static_cast<std::uint64_t>(r) + 1);
        set_endpoint(*route.mutable_ingress(), g, r);
        set_endpoint(*route.mutable_entry(), g, r + 10);
        route.set_cost(3.5 + r);
        route.set_rtt_ms(21.75 + r);
        route.set_hop_count(4);
        for (int h = 0; h < 4; ++h) {
          auto& hop = *route.add_hops();
          hop.set_node_id("node-" + std::to_string(g) + "-" + std::to_string(h));
          hop.set_pop_id("pop-" + std::to_string(h));
          hop.set_city("Amsterdam-Noord");
        }
      }
    }
  }
  (*answer.mutable_non_routable_destination_ips())["1.2.3.4"] = pb::ROUTE_FALLBACK_REASON_DEST_EXCLUDED;
  std::string out;
  (void)tolv::proto_json::encode_message(answer, out);
  return out;
}

template <class Decode>
void decode_route_answer(benchmark::State& state, Decode decode) {
  const std::string body = route_answer_json(static_cast<int>(state.range(0)));
  double peak = 0;
  for (auto _ : state) {
    // The probe is created inside the loop so each iteration measures its own peak. Only the last
    // iteration's value reaches the counter.
    HeapProbe probe;
    decode(body);
    peak = probe.peak_rise();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_kb"] = static_cast<double>(body.size()) / 1024.0;
  state.counters["peak_heap_kb"] = peak / 1024.0;
}

void BM_RouteAnswerDecode(benchmark::State& state) {
  decode_route_answer(state, [](const std::string& body) {
    tolv::proto_json::JsonReader reader(body);
    auto decoded = tolv::proto_json::decode_route_by_valve_sdr_response(reader);
    benchmark::DoNotOptimize(decoded);
  });
}
// Arguments are group counts passed to route_answer_json; the native decoder and the libprotobuf
// one below run on identical bodies.
BENCHMARK(BM_RouteAnswerDecode)->Arg(4)->Arg(40)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_RouteAnswerDecodeLibprotobuf(benchmark::State& state) {
  decode_route_answer(state, [](const std::string& body) {
    pb::RouteByValveSdrResponse decoded;
    benchmark::DoNotOptimize(gp::util::JsonStringToMessage(body, &decoded));
  });
}
BENCHMARK(BM_RouteAnswerDecodeLibprotobuf)->Arg(4)->Arg(40)->Arg(200)->Unit(benchmark::kMillisecond);

// ---- Analytics batch: 512 events, every eighth a 300-sample network batch ---------------------

void fill_sample_batch(pb::GameSessionNetworkSampleBatch& batch) {
  batch.set_traffic_session_id("ts-0123456789");
  batch.set_overlay_session_id("os-1");
  batch.set_game("cs2");
  batch.set_route_fingerprint("by-destination-sdr-fra-0a000005-27015-edge-a-7-9");
  batch.set_route_state(pb::GAME_SESSION_NETWORK_ROUTE_STATE_ACTIVE);
  batch.mutable_window_started_at()->set_seconds(1714564800);
  batch.mutable_window_ended_at()->set_seconds(1714564830);
  batch.set_sample_period_ms(100);
  batch.set_flush_reason(pb::GAME_SESSION_NETWORK_BATCH_FLUSH_REASON_SAMPLE_COUNT_LIMIT);
  for (int i = 0; i < 300; ++i) {
    auto& s = *batch.add_samples();
    s.set_offset_ms(static_cast<std::uint32_t>(i) * 100);
    for (auto* q : {s.mutable_direct(), s.mutable_overlay()}) {
      q->set_rtt_ewma_ms(31.25 + i % 7);
      q->set_jitter_ewma_ms(1.5);
      q->set_loss_pct(0.25);
      q->set_sample_count(64);
      q->set_sent_count(64);
      q->set_confidence(0.97);
    }
    s.set_fwd_tx(6400 + static_cast<std::uint64_t>(i));
    s.set_return_rx(6390);
    s.set_game_rx(6390);
    s.set_fwd_tx_pps(64.0);
    s.set_return_rx_pps(63.9);
    s.set_source_sample_window_ms(100);
    s.set_decision_id("decision-1");
    s.mutable_loss_mitigation()->set_mode(pb::LOSS_MITIGATION_MODE_AUTOMATIC);
    s.mutable_quality_sampled_at()->set_seconds(1714564800 + i / 10);
  }
}

// i % 8 picks the event kind. Remainder 0 gives 64 network batches (19200 samples), 1 a route
// request, 2 a session end with Struct attributes, and 3 through 7 a transport event.
pb::AnalyticsBatchRequest analytics_batch() {
  pb::AnalyticsBatchRequest batch;
  batch.set_client_id_hex("00000000DEADBEEF");
  batch.set_client_version("0.1.0");
  for (int i = 0; i < 512; ++i) {
    auto& e = *batch.add_events();
    // The suffix is 100000000000 + i, always 12 digits for i below 512.
    e.set_event_id("6f1c0d0e-0000-4000-8000-" + std::to_string(100000000000 + i));
    e.mutable_occurred_at()->set_seconds(1714564800 + i);
    e.mutable_occurred_at()->set_nanos(500000000);
    switch (i % 8) {
      case 0: fill_sample_batch(*e.mutable_game_session_network_sample_batch()); break;
      case 1: {
        auto& r = *e.mutable_route_request_completed();
        r.set_route_request_id("req-" + std::to_string(i));
        r.set_request_kind(pb::ROUTE_RESPONSE_REQUEST_KIND_BY_DESTINATION_ADDR);
        r.set_outcome(pb::ROUTE_RESPONSE_OUTCOME_SUCCEEDED);
        r.set_response_elapsed_ms(85);
        auto& g = *r.add_destination_groups();
        g.set_destination_pop_id("fra");
        auto& b = *g.add_bundles();
        b.set_cost(12.5);
        for (int k = 0; k < 4; ++k) {
          auto& route = *b.add_routes();
          route.set_route_id(1000 + static_cast<std::uint64_t>(k));
          route.set_rtt_ms(30.5);
          route.add_hops()->set_node_id("a");
          route.set_topology_complete(false);
        }
        break;
      }
      case 2: {
        auto& s = *e.mutable_session_ended();
        s.mutable_session()->set_session_id("s");
        (*s.mutable_attributes()->mutable_fields())["build"].set_string_value("abc");
        (*s.mutable_attributes()->mutable_fields())["score"].set_number_value(0.5);
        s.mutable_metrics()->mutable_direct_match_cqs()->set_score(87.5);
        break;
      }
      default: {
        auto& t = *e.mutable_session_transport_applied();
        t.set_traffic_session_id("ts-" + std::to_string(i));
        t.set_decision_id("d");
        t.set_transport(pb::ROUTE_SELECTED_TRANSPORT_OVERLAY);
      }
    }
  }
  return batch;
}

template <class Encode>
void encode_analytics_batch(benchmark::State& state, Encode encode) {
  const auto batch = analytics_batch();
  std::string out;
  // Holds only the last iteration's count. Since out keeps its capacity, its string growth mostly
  // allocates in the first iteration alone.
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    out.clear();
    HeapProbe probe;
    encode(batch, out);
    allocations = probe.allocations();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  state.counters["body_kb"] = static_cast<double>(out.size()) / 1024.0;
  // Divides by the 512 events of the batch, whatever their kind.
  state.counters["allocs_per_event"] = static_cast<double>(allocations) / batch.events_size();
}

void BM_AnalyticsBatchEncode(benchmark::State& state) {
  encode_analytics_batch(state, [](const pb::AnalyticsBatchRequest& batch, std::string& out) {
    benchmark::DoNotOptimize(tolv::proto_json::serialize_analytics_batch_request(batch, out));
  });
}
BENCHMARK(BM_AnalyticsBatchEncode)->Unit(benchmark::kMillisecond);

void BM_AnalyticsBatchEncodeLibprotobuf(benchmark::State& state) {
  encode_analytics_batch(state, [](const pb::AnalyticsBatchRequest& batch, std::string& out) {
    benchmark::DoNotOptimize(gp::util::MessageToJsonString(batch, &out));
  });
}
BENCHMARK(BM_AnalyticsBatchEncodeLibprotobuf)->Unit(benchmark::kMillisecond);

// ---- Wire-statistics chunk sizing: the payload without snapshots, then each snapshot alone ----

pb::Cs2GnsWireStats wire_stats(int snapshots) {
  pb::Cs2GnsWireStats stats;
  stats.set_traffic_session_id("ts-1");
  stats.set_destination_addr("155.133.226.75:27015");
  stats.set_event_name("cs2.gns_wire_stats");
  stats.set_decoder_schema_revision(std::string(40, 'a'));
  for (auto* peer : {stats.mutable_client_reported(), stats.mutable_server_reported()}) {
    peer->set_connection_id(7);
    (*peer->mutable_current()->mutable_fields())["ping_ms"].set_number_value(31);
    peer->set_current_raw_protobuf(std::string(120, '\x05'));
  }
  // blobs_seen is set to the snapshot count requested.
  stats.mutable_health()->set_blobs_seen(static_cast<std::uint64_t>(snapshots));
  for (int i = 0; i < snapshots; ++i) {
    auto& s = *stats.add_snapshots();
    s.mutable_observed_at()->set_seconds(1714564800 + i);
    s.set_elapsed_ms(static_cast<std::uint64_t>(i) * 1000);
    s.set_reporter(i % 2 == 0 ? pb::CS2_GNS_STATS_REPORTER_CLIENT : pb::CS2_GNS_STATS_REPORTER_SERVER);
    s.set_connection_id(7);
    auto& fields = *s.mutable_stats()->mutable_fields();
    for (const char* key : {"ping_ms", "quality_local", "quality_remote", "packets_in", "packets_out",
                            "bytes_in", "bytes_out", "jitter_us"}) {
      fields[key].set_number_value(1000.5 + i);
    }
    s.set_raw_protobuf(std::string(180, '\x11'));
  }
  return stats;
}

void BM_WireStatsChunkSizing(benchmark::State& state) {
  auto stats = wire_stats(static_cast<int>(state.range(0)));
  // Copies the snapshots out before clearing them, so the first serialize measures the payload
  // without snapshots.
  const auto snapshots = stats.snapshots();
  stats.clear_snapshots();
  std::string scratch;
  std::size_t total = 0;
  for (auto _ : state) {
    scratch.clear();
    (void)tolv::proto_json::serialize_cs2_gns_wire_stats(stats, scratch);
    total = scratch.size();
    for (const auto& snapshot : snapshots) {
      scratch.clear();
      (void)tolv::proto_json::serialize_cs2_gns_stats_snapshot(snapshot, scratch);
      // Each snapshot adds its JSON length plus one byte.
      total += scratch.size() + 1;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  // The value is the snapshot count; iteration-invariant rate with invert turns it into elapsed
  // time per snapshot serialized.
  state.counters["per_snapshot_ns"] = benchmark::Counter(
      static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// 600 snapshots per payload.
BENCHMARK(BM_WireStatsChunkSizing)->Arg(600);

}  // namespace
