// The data-plane loop on loopback in proxy mode: a game client sends through
// the loop to two entry nodes (three copies) and the egress answers back.
// Compared with a bare recv/send relay of the same traffic.
//
// Counters: allocs (heap allocations per packet round trip, after warm-up),
// select_allocs (per handled event), out_p50/p99/p999_ns and ret_* (the
// loop's own hot-path histograms), and served_<event> (events per branch).

#include <benchmark/benchmark.h>
#include <poll.h>

#include <array>
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "runtime/data_plane/data_plane.hpp"
#include "runtime/data_plane/loopback_peer.hpp"
#include "runtime/controller/session_dirs.hpp"
#include "state/client_core_state.hpp"
#include "transport/overlay_data.hpp"
#include "util/temp_dir.hpp"

// Defined by the counting operator new of this binary (runtime_bench.cpp).
namespace tolv::util {
// The timed loop reads this counter before and after; the difference, divided by rounds and by
// handled events, gives the allocs and select_allocs counters.
extern std::atomic<std::uint64_t> g_allocations;
}

namespace tolv::runtime {
namespace {

namespace asio = boost::asio;

using Socket = test::LoopbackPeer;

// Stands in for the supervisor. Start-up succeeds at once, no companion tasks are started, the
// decision request is handed to the benchmark thread through a promise, and the session report is
// kept for reading after the run.
class Services : public DataPlaneServices {
 public:
  asio::awaitable<std::expected<void, DataPlaneError>> run_startup_phase() override {
    co_return std::expected<void, DataPlaneError>{};
  }
  void spawn_companions(const rt::CancellationToken&, bool) override {}
  // The benchmark thread waits on this promise's future to learn the destination and decision id
  // it must answer.
  void spawn_forwarding_decision(ForwardingDecisionRequest request) override { requests.set_value(std::move(request)); }
  asio::awaitable<void> report_session(std::uint64_t, const perf::HotPathReport& r) override {
    report = r;
    co_return;
  }
  std::optional<std::filesystem::path> telemetry_dir() override { return dir; }
  std::promise<ForwardingDecisionRequest> requests;
  std::optional<perf::HotPathReport> report;
  std::optional<std::filesystem::path> dir;
};

// The game client's payload. The bare relay's client sends kPayload + 32 bytes, so 232 bytes reach
// each node and 200 come back once the relay drops the first 32.
constexpr std::size_t kPayload = 200;

// The egress answers copy 0 of node A with the same sequence.
std::size_t answer(const Socket& node, std::span<std::uint8_t> buf, const util::SocketAddress& to) {
  // Datagrams whose first byte is nonzero are skipped and the next one is read. A datagram shorter
  // than 32 bytes ends the call with 0 and no answer. Bytes 2 and 3 are cleared before the echo.
  for (;;) {
    const std::size_t n = node.receive(buf);
    if (n < 32) return 0;
    if (buf[0] == 0) {
      buf[2] = buf[3] = 0;
      node.send(to, buf.first(n));
      return n;
    }
  }
}

void BM_DataPlaneLoopbackRoundTrip(benchmark::State& st) {
  auto state = state::new_client_core_state(7);
  // Forces the lifecycle so the loop's start-up can move on. The benchmark then spins until the
  // state reads Intercepting before it sends any traffic.
  state->control().force_lifecycle_for_test(state::ClientLifecycle::Preparing, true);
  auto ctx = new_runtime_context(state->shared_clock());
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto strand = asio::make_strand(io);
  // The loop runs on the strand in this thread, while the benchmark thread drives the sockets
  // directly.
  std::thread runner([&] { io.run(); });
  auto overlay = *overlay_socket::open_overlay_socket(strand);
  const auto overlay_addr = util::SocketAddress::v4(0x7F000001u, overlay->local_endpoint().port());
  Socket client, server, node_a, node_b;
  // The port of a temporary socket, closed at the end of this statement, becomes the proxy port
  // given to the loop's inputs.
  std::uint16_t proxy_port = Socket().address().port();
  const auto proxy = util::SocketAddress::v4(0x7F000001u, proxy_port);

  interceptor::Interceptor ic;
  test::NoCaptureHooks hooks;
  test::NoProbeReplies probes;
  Services services;
  util::TempDir reports("data-plane-bench");
  services.dir = reports.path() / "telemetry";
  std::uint64_t capture_changes = 0;
  // Written by the loop's thread through observe and read by the benchmark thread, so each slot is
  // atomic. The index is the DataPlaneEvent value.
  std::array<std::atomic<std::uint64_t>, kDataPlaneBranches> served{};
  rt::CancellationToken token;
  auto in = test::loopback_inputs(
      {state, token, proxy, server.address(), &ic, &ctx, overlay, &services, &capture_changes, &hooks, &probes});
  in.observe = [&](const DataPlaneObservation& o) { served[static_cast<std::size_t>(o.event)].fetch_add(1); };
  auto result = asio::co_spawn(strand, run_data_plane(std::move(in)), asio::use_future);
  while (state->control().lifecycle() != state::ClientLifecycle::Intercepting) std::this_thread::yield();

  std::array<std::uint8_t, 2048> payload{};
  std::array<std::uint8_t, 4096> buf{};
  // The first packet has no route yet, so it produces the single forwarding-decision request that
  // get() below waits for.
  client.send(proxy, std::span(payload).first(kPayload));
  auto request = services.requests.get_future().get();
  auto route = std::make_shared<state::OverlayRouteRecord>();
  route->destination = server.address();
  // Two ingress routes, to node A and node B. Only node A answers; node B's copies are read and
  // thrown away.
  route->ingress_routes = {{1, "", "", "", node_a.address(), "", 1, {}, {}}, {2, "", "", "", node_b.address(), "", 1, {}, {}}};
  route->egress_addr = node_a.address();
  route->single_route = false;
  // The route record is stored under the request's decision id before the decision that names node
  // A is sent.
  state->routes().accept_forwarding_decision_entry(request.destination, request.decision_id,
                                                   state::SharedRoute{route}, nullptr);
  ForwardingDecision d;
  d.destination = request.destination;
  d.decision_id = request.decision_id;
  d.candidate_address = node_a.address();
  (void)request.decisions.try_send(std::move(d));

  // One round is one client packet, node A's echo, a drain of node B's copy (which keeps its
  // socket from filling) and the client's receive. It returns the byte count the client got.
  auto round_trip = [&] {
    client.send(proxy, std::span(payload).first(kPayload));
    answer(node_a, buf, overlay_addr);
    node_b.receive(buf);
    return client.receive(buf);
  };
  for (int i = 0; i < 2000; ++i) round_trip();  // warm-up: flows, caches, frames
  // The route's promotion (a tick's, once a session) and the first publications of its
  // metrics belong to the warm-up too: the window sees the steady once-a-second tick.
  auto ticks = [&] { return served[static_cast<std::size_t>(DataPlaneEvent::Tick)].load(); };
  // Fault net only: promotion comes at the second tick.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Keeps traffic flowing until the active route reports overlay, or until 30 seconds pass.
  while (state->sessions().active_route().load()->state() != state::kActiveRouteOverlay &&
         std::chrono::steady_clock::now() < give_up) {
    round_trip();
  }
  // For example, if promotion is seen at tick 5, warm-up rounds go on until the tick count reaches
  // 7.
  for (const std::uint64_t promoted_at = ticks(); ticks() < promoted_at + 2;) round_trip();
  std::uint64_t events_before = 0;
  for (auto& s : served) events_before += s.load();
  const std::uint64_t allocs_before = util::g_allocations.load();
  std::int64_t rounds = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(round_trip());
    ++rounds;
  }
  const std::uint64_t allocs = util::g_allocations.load() - allocs_before;
  std::uint64_t events = 0;
  for (auto& s : served) events += s.load();
  // Leaves out the events handled during warm-up, so select_allocs covers the timed window only.
  events -= events_before;
  // Cancelling makes the loop write its latency report through report_session. get() waits for
  // that, so services.report is filled before it is read below.
  token.cancel();
  (void)result.get();
  st.SetItemsProcessed(rounds);
  // The max with 1 keeps the division defined when the timed loop ran zero rounds.
  st.counters["allocs"] = static_cast<double>(allocs) / static_cast<double>(std::max<std::int64_t>(rounds, 1));
  st.counters["select_allocs"] = static_cast<double>(allocs) / static_cast<double>(std::max<std::uint64_t>(events, 1));
  // The order follows the numbering of DataPlaneEvent, from Cancelled = 0 to CaptureSettingChanged
  // = 10.
  static constexpr std::array<const char*, kDataPlaneBranches> kNames = {
      "served_cancel", "served_tick", "served_policy", "served_flags", "served_decision", "served_packet",
      "served_overlay", "served_outbound_due", "served_return_due", "served_probe_due", "served_capture"};
  for (std::size_t i = 0; i < kDataPlaneBranches; ++i) st.counters[kNames[i]] = static_cast<double>(served[i].load());
  // Empty only if the loop never called report_session.
  if (services.report) {
    const auto& o = services.report->outbound;
    const auto& r = services.report->returned;
    st.counters["out_p50_ns"] = static_cast<double>(o.p50);
    st.counters["out_p99_ns"] = static_cast<double>(o.p99);
    st.counters["out_p999_ns"] = static_cast<double>(o.p999);
    st.counters["ret_p50_ns"] = static_cast<double>(r.p50);
    st.counters["ret_p99_ns"] = static_cast<double>(r.p99);
    st.counters["ret_p999_ns"] = static_cast<double>(r.p999);
  }
  // Releasing the work guard lets run() return. stop() then ends any handlers still queued before
  // the join.
  work.reset();
  io.stop();
  runner.join();
}
BENCHMARK(BM_DataPlaneLoopbackRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same traffic through a plain relay thread: one recv and the sends.
void BM_BareRelayRoundTrip(benchmark::State& st) {
  Socket client, relay, node_a, node_b;
  std::atomic<bool> stop{false};
  const auto relay_addr = relay.address();
  std::thread relay_thread([&] {
    std::array<std::uint8_t, 4096> buf{};
    util::SocketAddress game_client;
    while (!stop) {
      util::SocketAddress from;
      const std::size_t n = relay.receive(buf, &from);
      // An empty read is ignored so the loop can check stop again.
      if (n == 0) continue;
      if (from == node_a.address()) {
        // Node A's reply loses its first 32 bytes and goes to the last client seen: 232 bytes in,
        // 200 bytes out.
        relay.send(game_client, std::span(buf).subspan(32, n - 32));
      } else {
        // Any sender other than node A counts as the game client, and its datagram goes unchanged
        // to both nodes.
        game_client = from;
        relay.send(node_a.address(), std::span(buf).first(n));
        relay.send(node_b.address(), std::span(buf).first(n));
      }
    }
  });
  std::array<std::uint8_t, 2048> payload{};
  std::array<std::uint8_t, 4096> buf{};
  auto round_trip = [&] {
    client.send(relay_addr, std::span(payload).first(kPayload + 32));
    answer(node_a, buf, relay_addr);
    node_b.receive(buf);
    return client.receive(buf);
  };
  for (int i = 0; i < 2000; ++i) round_trip();
  std::int64_t rounds = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(round_trip());
    ++rounds;
  }
  st.SetItemsProcessed(rounds);
  stop = true;
  // After stop is set, a one-byte datagram makes the relay thread's pending receive return, so the
  // thread sees the flag and can be joined.
  client.send(relay_addr, std::span(payload).first(1));
  relay_thread.join();
}
BENCHMARK(BM_BareRelayRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolv::runtime
