// The route-activation work of the data-plane loop: the per-packet flow
// counting, the return-flow cache, the once-a-second evaluation and the reset
// when capture is switched off.
//
// Counter allocs: heap allocations per operation; the per-packet operations
// must show 0 once the flow's record exists.

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

#include "packet_analysis/packet_capture.hpp"
#include "runtime/route_activation/active_route.hpp"
#include "runtime/decisions/destination_tracking.hpp"
#include "runtime/route_activation/flow_stats_logs.hpp"
#include "runtime/route_activation/flow_table.hpp"
#include "runtime/route_activation/relay_attribution.hpp"
#include "runtime/roads/return_road.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "util/counting_new.hpp"

namespace tolv::runtime {
namespace {

using util::g_allocations;

util::SocketAddress game_server(std::size_t i) {
  return util::SocketAddress::v4({10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                                  static_cast<std::uint8_t>(i)},
                                 27015);
}

// Allocations per iteration since `before`.
void report_allocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

constexpr std::array<std::uint8_t, 64> kPayload = [] {
  std::array<std::uint8_t, 64> p{};
  p[0] = 0x81;
  return p;
}();

// Each per-packet operation on a flow whose record already exists.
template <class Op>
void per_packet(benchmark::State& state, Op op) {
  RuntimeContext ctx = new_runtime_context();
  const util::SocketAddress dest = game_server(1);
  op(ctx, dest, std::uint64_t{0});  // creates the record
  std::uint64_t sequence = 1;
  const auto before = g_allocations.load();
  for (auto _ : state) {
    op(ctx, dest, sequence++);
    benchmark::ClobberMemory();
  }
  report_allocations(state, before);
}

void BM_CountFlowIntercept(benchmark::State& state) {
  const Instant at = std::chrono::steady_clock::now();
  per_packet(state, [at](RuntimeContext& ctx, const util::SocketAddress& dest, std::uint64_t) {
    benchmark::DoNotOptimize(mark_flow_routed(ctx, dest, kPayload, at));
  });
}
BENCHMARK(BM_CountFlowIntercept);

void BM_TouchFlow(benchmark::State& state) {
  const Instant start = std::chrono::steady_clock::now();
  per_packet(state, [start](RuntimeContext& ctx, const util::SocketAddress& dest, std::uint64_t sequence) {
    // A packet every millisecond: the mark moves every 500th call.
    benchmark::DoNotOptimize(
        touch_flow(ctx, dest, 1'700'000'000'000 + sequence, start + std::chrono::milliseconds(sequence)));
  });
}
BENCHMARK(BM_TouchFlow);

void BM_CountOverlayGamePacket(benchmark::State& state) {
  per_packet(state, [](RuntimeContext& ctx, const util::SocketAddress& dest, std::uint64_t sequence) {
    count_overlay_game_packet(ctx, dest, sequence, kPayload.size());
  });
}
BENCHMARK(BM_CountOverlayGamePacket);

void BM_AddOverlaySendCounts(benchmark::State& state) {
  per_packet(state, [](RuntimeContext& ctx, const util::SocketAddress& dest, std::uint64_t) {
    add_overlay_send_counts(ctx, dest, OverlaySendOutcome{2, 1, 0, 0});
  });
}
BENCHMARK(BM_AddOverlaySendCounts);

// The cache lookup of the return path over a set of game addresses: a set of
// at most 1,000 stays resident (every lookup hits), a larger one cycled in
// order misses every time and evicts the least recently used entry.
void BM_ReturnFlowLookup(benchmark::State& state) {
  const auto addresses = static_cast<std::size_t>(state.range(0));
  RuntimeContext ctx = new_runtime_context();
  std::vector<util::SocketAddress> keys;
  for (std::size_t i = 0; i < addresses; ++i) keys.push_back(game_server(i));
  const auto make = [] { return ReturnFlowState(0, false); };
  for (const auto& key : keys) ctx.return_flows.get_or_insert(key, make);
  std::size_t next = 0;
  const auto before = g_allocations.load();
  for (auto _ : state) {
    ReturnFlowState& flow = ctx.return_flows.get_or_insert(keys[next], make);
    benchmark::DoNotOptimize(flow.window.accepted++);
    if (++next == keys.size()) next = 0;
  }
  report_allocations(state, before);
}
BENCHMARK(BM_ReturnFlowLookup)->Arg(1000)->Arg(2000);

// One tick with this many flows, each with an overlay route in the route map;
// one flow carries the game and holds the active route, the others are quiet.
void BM_EvaluateActiveRoute(benchmark::State& state) {
  const auto flows = static_cast<std::size_t>(state.range(0));
  auto store = state::new_client_core_state(1);
  store->capture().set_capture_gate(true);
  store->capture().request_target_capture(state::TargetProcessCapture::Enabled);
  RuntimeContext ctx = new_runtime_context();
  auto routes = state::new_ipv4_map<state::RouteEntry>(flows);
  for (std::size_t i = 0; i < flows; ++i) {
    const util::SocketAddress dest = game_server(i);
    auto route = std::make_shared<state::OverlayRouteRecord>();
    route->destination = dest;
    route->destination_kind = 3;
    route->session_id = "route-session";
    route->egress_addr = util::SocketAddress::v4({198, 51, 100, 9}, 4500);
    routes.emplace(*dest.v4_bits(), state::RouteEntry{i + 1, nullptr, state::SharedRoute{std::move(route)}});
    FlowStats& flow = flow_entry(ctx, dest);
    flow.overlay_selected = flow.overlay_sent = 100;
  }
  store->packet_path().destination_routes().store(std::move(routes));
  FlowStats& busy = flow_entry(ctx, game_server(0));
  const auto tick = [&] {
    busy.overlay_selected += 50;
    busy.overlay_sent += 50;
    busy.returns += 50;
    busy.injected += 50;
    evaluate_active_route(ctx, *store);
  };
  tick();
  tick();  // the busy flow is promoted
  if (!ctx.overlay_active_route) state.SkipWithError("the busy flow was not promoted");
  const auto before = g_allocations.load();
  for (auto _ : state) tick();
  report_allocations(state, before);
}
BENCHMARK(BM_EvaluateActiveRoute)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Capture switched off while this many flows each hold a live session handle.
// The per-flow variant releases the handles one destination at a time, each
// release asking again whether any handle is still live.
template <bool kPerFlow>
void capture_off(benchmark::State& state) {
  const auto flows = static_cast<std::size_t>(state.range(0));
  auto store = state::new_client_core_state(1);
  RuntimeContext ctx = new_runtime_context();
  auto history = std::make_shared<packet_analysis::StartupHistory>(packet_analysis::kStartupHistoryCapacity);
  std::vector<std::shared_ptr<SessionHandle>> handles;
  for (std::size_t i = 0; i < flows; ++i) {
    flow_entry(ctx, game_server(i));
    handles.push_back(packet_analysis::new_packet_capture(packet_analysis::CaptureOrigin{.monotonic_anchor = std::chrono::steady_clock::now()}, history));
  }
  // Table order, as a walk over the flows would release them.
  std::vector<util::SocketAddress> order;
  for (const auto& [destination, flow] : ctx.flows) order.push_back(destination);
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < flows; ++i) {
      handles[i]->closed.store(0);
      FlowStats& flow = flow_entry(ctx, game_server(i));
      flow.session_metrics = handles[i];
      flow.accounting_started = true;
    }
    ctx.session_handles_outstanding = true;
    state.ResumeTiming();
    if constexpr (kPerFlow) {
      for (const auto& destination : order) release_flow_session_handle(ctx, *store, destination);
    } else {
      close_traffic_sessions_on_capture_off(ctx, *store);
    }
    if (ctx.session_handles_outstanding) state.SkipWithError("a handle stayed outstanding");
  }
}

void BM_CaptureDisabledReset(benchmark::State& state) { capture_off<false>(state); }
BENCHMARK(BM_CaptureDisabledReset)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_CaptureDisabledResetPerFlowRefresh(benchmark::State& state) { capture_off<true>(state); }
BENCHMARK(BM_CaptureDisabledResetPerFlowRefresh)->Arg(5000)->Unit(benchmark::kMillisecond);

// ---- the overlay socket's road and the route statistics ---------------------

class NoProbes : public transport::OverlayProbeReplyHandler {
 public:
  bool handle_overlay_probe_reply(std::span<const std::uint8_t>, const util::SocketAddress&) override { return true; }
};

struct OverlayRoad {
  OverlayRoad() : state(state::new_client_core_state(1)), ctx(new_runtime_context(state->shared_clock())) {
    auto route = std::make_shared<state::OverlayRouteRecord>();
    route->egress_addr = egress;
    route->ingress_routes = {{7, "", "", "", egress, "", 1, {}, {}}};
    // Many installed routes, so that the source check's cost shows.
    for (std::size_t i = 0; i < 1000; ++i) {
      const auto dest = i == 0 ? game : game_server(i + 1);
      state->routes().begin_forwarding_decision(dest, 9, 0);
      state->routes().accept_forwarding_decision_entry(dest, 9, state::SharedRoute{route}, nullptr);
    }
    state->packet_path().add_overlay_peers(std::vector{egress});
    ctx.reply_addresses.insert_or_assign(game, util::SocketAddress::v4(0x7F000001u, 40000));
  }
  std::vector<std::uint8_t> frame(std::uint8_t type) const {
    std::vector<std::uint8_t> d(96, 0);
    d[1] = type;
    d[17] = 1;
    d[25] = 7;
    const auto ip = game.v4_octets();
    std::copy(ip.begin(), ip.end(), d.begin() + 26);
    d[30] = static_cast<std::uint8_t>(game.port() >> 8);
    d[31] = static_cast<std::uint8_t>(game.port());
    return d;
  }
  util::SocketAddress egress = util::SocketAddress::v4(0x0B000001u, 5000);
  util::SocketAddress game = game_server(1);
  std::shared_ptr<state::ClientCoreState> state;
  RuntimeContext ctx;
  NoProbes probes;
  transport::ProbeReplyScheduler replies{16};
  RefusalThrottle throttle = new_refusal_throttle();
  UnstampedReturnGuard guard;
};

// A registered peer's refusal of a route refused a moment ago (the throttled path).
void BM_RouteDispatchRefusal(benchmark::State& state) {
  OverlayRoad road;
  const auto refusal = road.frame(8);
  const Instant now = std::chrono::steady_clock::now();
  auto& counters = road.state->packet_path().packet_counters();
  handle_route_dispatch_nack(refusal, road.egress, counters, road.throttle, road.probes, road.replies, *road.state, now);
  const auto before = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(handle_route_dispatch_nack(refusal, road.egress, counters, road.throttle, road.probes,
                                                        road.replies, *road.state, now));
  }
  report_allocations(state, before);
}
BENCHMARK(BM_RouteDispatchRefusal);

// A return frame from the route's egress, attributed to its game flow.
void BM_EgressReturn(benchmark::State& state) {
  OverlayRoad road;
  const auto frame = road.frame(1);
  const Instant now = std::chrono::steady_clock::now();
  const auto before = g_allocations.load();
  for (auto _ : state) {
    auto ret = handle_egress_return(frame, road.egress, now, *road.state, road.ctx, road.guard);
    benchmark::DoNotOptimize(ret);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_EgressReturn);

// One overlay send counted in its destination's window under the route's label.
void BM_LogRouteStats(benchmark::State& state) {
  RuntimeContext ctx = new_runtime_context();
  const auto label = std::make_shared<const std::string>("42");
  const Instant now = std::chrono::steady_clock::now();
  log_route_stats(ctx, 0x0A000001u, label, kRouteKindOverlay, false, now);
  const auto before = g_allocations.load();
  for (auto _ : state) log_route_stats(ctx, 0x0A000001u, label, kRouteKindOverlay, false, now);
  report_allocations(state, before);
}
BENCHMARK(BM_LogRouteStats);

// What every overlay send adds after its copies: the relay attribution of the
// flow (the same route object as last time) and its route statistics.
void BM_OverlaySendAttribution(benchmark::State& state) {
  RuntimeContext ctx = new_runtime_context();
  const util::SocketAddress dest = game_server(1);
  auto record = std::make_shared<state::OverlayRouteRecord>();
  record->session_id = "route-session";
  record->valve_pop_code = "fra";
  record->egress_node_id = "egress-1";
  record->ingress_routes = {{7, "", "in-1", "", dest, "", 3, {}, {}}, {8, "", "in-2", "", dest, "", 3, {}, {}}};
  const std::shared_ptr<const state::OverlayRouteRecord> route = record;
  const Instant now = std::chrono::steady_clock::now();
  mark_flow_routed(ctx, dest, kPayload, now);
  note_flow_relay_route(ctx, dest, route);
  log_route_stats(ctx, *dest.v4_bits(), ctx.flows.at(dest).route_label, kRouteKindOverlay, false, now);
  const auto before = g_allocations.load();
  for (auto _ : state) {
    note_flow_relay_route(ctx, dest, route);
    const auto flow = ctx.flows.find(dest);
    log_route_stats(ctx, *dest.v4_bits(), flow->second.route_label, kRouteKindOverlay, false, now);
    benchmark::ClobberMemory();
  }
  report_allocations(state, before);
}
BENCHMARK(BM_OverlaySendAttribution);

// Decision installs over 1,000 destinations, 8 installers at once: each
// iteration starts one decision and installs it.
std::shared_ptr<state::ClientCoreState> g_install_state;
void BM_DecisionInstall(benchmark::State& state) {
  if (state.thread_index() == 0) g_install_state = state::new_client_core_state(1);
  auto route = std::make_shared<const state::OverlayRouteRecord>();
  std::uint64_t id = 1 + static_cast<std::uint64_t>(state.thread_index()) * (1ull << 40);
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    const auto dest = game_server(i % 1000);
    i += static_cast<std::size_t>(state.threads());
    g_install_state->routes().begin_forwarding_decision(dest, id, 0);
    benchmark::DoNotOptimize(
        g_install_state->routes().accept_forwarding_decision_entry(dest, id, state::SharedRoute{route}, nullptr));
    ++id;
  }
  if (state.thread_index() == 0) state.counters["destinations"] = 1000;
}
BENCHMARK(BM_DecisionInstall)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace tolv::runtime
