// The data-plane loop end to end on loopback: the real loop, state store,
// proxy interceptor, overlay socket and schedulers; UDP sockets of the test
// play the game client, the game server and two overlay entry nodes.

#include "runtime/data_plane/data_plane.hpp"
#include "runtime/data_plane/loopback_peer.hpp"
#include "runtime/controller/session_dirs.hpp"

#include <poll.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "bypass/bypass.hpp"
#include "corvan_client_session_telemetry_v1.pb.h"
#include "logging/capture.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "transport/overlay_data.hpp"
#include "util/temp_dir.hpp"

namespace tolv::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Client instance id that the harness builds its state store with.
constexpr std::uint64_t kClientId = 0x0102030405060708ull;
// Ids of the two ingress routes. They are written into the frames the entry nodes receive, and the
// slow-path chaos rule selects route A by its id.
constexpr std::uint64_t kRouteA = 11;
constexpr std::uint64_t kRouteB = 22;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Fault net only: a condition that takes this long means the loop hung.
template <class Pred>
bool eventually(Pred pred) {
  // Polls every millisecond for up to ten seconds. A false result fails the caller's ASSERT
  // instead of hanging the test.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The test's peers hand datagrams back as byte vectors.
class Peer : public test::LoopbackPeer {
 public:
  // A failed ASSERT_TRUE inside this void member returns from the call only. The failure is still
  // recorded against the test.
  void send(const util::SocketAddress& to, const Bytes& data) { ASSERT_TRUE(LoopbackPeer::send(to, data)); }
  std::optional<std::pair<Bytes, util::SocketAddress>> receive() {
    // 4096 bytes is larger than any datagram the cases send to a peer.
    Bytes buf(4096);
    util::SocketAddress from;
    const std::size_t n = LoopbackPeer::receive(buf, &from);
    // A receive of 0 bytes is read as no datagram.
    if (n == 0) return std::nullopt;
    buf.resize(n);
    return std::pair{buf, from};
  }
};

// A wire-statistics worker that is always on; its captures keep what they were offered.
class RecordingGnsWorker : public GnsWireStatsWorker {
 public:
  struct Offer {
    std::uint8_t direction;
    Bytes payload;
    friend bool operator==(const Offer&, const Offer&) = default;
  };
  class Capture : public GnsWireStatsCapture {
   public:
    explicit Capture(RecordingGnsWorker& worker) : worker_(worker) {}
    // The loop's thread offers payloads while the test thread reads them, so every access takes
    // the worker's mutex.
    void offer(std::span<const std::uint8_t> payload, std::uint8_t direction, Instant) override {
      std::lock_guard lk(worker_.mu_);
      worker_.offers_.push_back({direction, Bytes(payload.begin(), payload.end())});
    }
    void finish(std::string_view) override {}

   private:
    RecordingGnsWorker& worker_;
  };

  bool feature_enabled() const override { return true; }
  // Every capture started appends to this worker's one list, so offered() sees payloads from all
  // of them, and captures_ counts how many were started.
  std::shared_ptr<GnsWireStatsCapture> start_capture(std::string_view, const util::SocketAddress&) override {
    std::lock_guard lk(mu_);
    ++captures_;
    return std::make_shared<Capture>(*this);
  }
  std::size_t captures() {
    std::lock_guard lk(mu_);
    return captures_;
  }
  bool offered(const Offer& offer) {
    std::lock_guard lk(mu_);
    return std::find(offers_.begin(), offers_.end(), offer) != offers_.end();
  }

 private:
  std::mutex mu_;
  std::size_t captures_ = 0;
  std::vector<Offer> offers_;
};

// A free loopback port for the proxy to listen on.
std::uint16_t free_port() {
  // The peer binds an ephemeral port and releases it on return, leaving that port number for the
  // proxy.
  Peer probe;
  return probe.address().port();
}

// Start-up at once, decisions scripted by the test.
class ScriptedServices : public DataPlaneServices {
 public:
  asio::awaitable<std::expected<void, DataPlaneError>> run_startup_phase() override {
    co_return std::expected<void, DataPlaneError>{};
  }
  void spawn_companions(const rt::CancellationToken&, bool) override {}
  // Requests are only recorded and no decision is sent, so a flow's first packet stays pending
  // until the test calls decide().
  void spawn_forwarding_decision(ForwardingDecisionRequest request) override {
    std::lock_guard lk(mu);
    requests.push_back(std::move(request));
  }
  // reports is written without the mutex, and the cases read it only after finish() has returned.
  asio::awaitable<void> report_session(std::uint64_t, const perf::HotPathReport& report) override {
    reports.push_back(report);
    if (on_report) on_report();
    co_return;
  }
  std::optional<std::filesystem::path> telemetry_dir() override { return runtime::telemetry_dir(); }

  std::size_t request_count() {
    std::lock_guard lk(mu);
    return requests.size();
  }
  // Returns a copy, so the caller can use the request's channel after the lock is released.
  ForwardingDecisionRequest request(std::size_t i) {
    std::lock_guard lk(mu);
    return requests.at(i);
  }

  std::mutex mu;
  std::vector<ForwardingDecisionRequest> requests;
  std::vector<perf::HotPathReport> reports;
  std::function<void()> on_report;
};

class Harness {
 public:
  // The lifecycle is forced to Preparing here. start() then waits for the loop to move it to
  // Intercepting.
  Harness() : state(state::new_client_core_state(kClientId)), ctx(new_runtime_context(state->shared_clock())) {
    state->control().force_lifecycle_for_test(state::ClientLifecycle::Preparing, true);
    // The socket is opened on the same strand the loop later runs on.
    auto socket = overlay_socket::open_overlay_socket(strand);
    EXPECT_TRUE(socket);
    overlay = *socket;
    overlay_addr = util::SocketAddress::v4(0x7F000001u, overlay->local_endpoint().port());
    // One thread runs the io_context, and the work guard keeps run() from returning while the loop
    // is idle.
    runner = std::thread([this] { io.run(); });
  }

  ~Harness() {
    // Only a started loop is cancelled and given up to ten seconds to end before the io_context
    // stops.
    if (result.valid()) {
      inputs_token.cancel();
      result.wait_for(10s);
    }
    // Releasing the guard and stopping io lets run() return, so the runner thread can be joined.
    work.reset();
    io.stop();
    runner.join();
  }

  void start() {
    // Each start takes a fresh port just before the loop binds it.
    proxy_addr = util::SocketAddress::v4(0x7F000001u, free_port());
    // When dest_override is set before start, it replaces the loopback server as the proxy's
    // destination.
    auto in = test::loopback_inputs({state, inputs_token, proxy_addr, dest_override.value_or(server.address()),
                                     &interceptor, &ctx, overlay, &services, &capture_changes, &hooks, &probes});
    in.observe = [this](const DataPlaneObservation& o) { observe(o); };
    in.settings.record_flow_stats = record_flow_stats;
    // The loop runs on the strand. use_future gives the result as a future that finish() and the
    // destructor wait on.
    result = asio::co_spawn(strand, run_data_plane(std::move(in)), asio::use_future);
    // start() returns only after the loop has set Intercepting, so a case can send at once.
    ASSERT_TRUE(eventually([&] { return state->control().lifecycle() == state::ClientLifecycle::Intercepting; }));
  }

  std::expected<void, DataPlaneError> finish() {
    EXPECT_EQ(result.wait_for(10s), std::future_status::ready) << "the loop did not end";
    // After get(), the future is no longer valid, so the destructor skips its cancel-and-wait.
    return result.get();
  }

  // The route through entry nodes A (also the egress) and B.
  std::shared_ptr<const state::OverlayRouteRecord> overlay_route(std::uint8_t route_byte = 0,
                                                                 std::uint32_t hold_ms = 0) {
    auto r = std::make_shared<state::OverlayRouteRecord>();
    r->destination = server.address();
    // Both ingress routes serve one destination. Node A's entry address doubles as the egress, so
    // return frames are expected from node A.
    r->ingress_routes = {{kRouteA, "", "", "", node_a.address(), "", 1, {}, {}}, {kRouteB, "", "", "", node_b.address(), "", 1, {}, {}}};
    r->egress_addr = node_a.address();
    r->preferred_path = 0;
    r->single_route = false;
    // The ordered-delivery case passes route_byte 1 and a 60000 ms value in return_dedup_value,
    // while every other case keeps both at 0.
    r->route_byte = route_byte;
    r->return_dedup_value = hold_ms;
    return r;
  }

  // The first packet of the flow asks for a decision, which the test then
  // completes with `route`.
  void decide(state::DecidedRoute route) {
    // The first packet leads to exactly one request, and the test then plays the part of the
    // decision task.
    client.send(proxy_addr, bytes("first"));
    ASSERT_TRUE(eventually([&] { return services.request_count() == 1; }));
    auto request = services.request(0);
    const bool overlay = std::holds_alternative<state::SharedRoute>(route);
    // As in deliver_direct_decision, the store entry is accepted before the decision is sent on
    // the request's channel.
    ASSERT_TRUE(state->routes().accept_forwarding_decision_entry(request.destination, request.decision_id,
                                                                 std::move(route), nullptr));
    ForwardingDecision d;
    d.destination = request.destination;
    d.decision_id = request.decision_id;
    // Direct decisions here use selection 1. Overlay ones also name node A as the candidate
    // address.
    d.selection = overlay ? kSelectionOverlay : 1;
    d.candidate_address = overlay ? std::optional(node_a.address()) : std::nullopt;
    ASSERT_TRUE(request.decisions.try_send(std::move(d)));
    // Waits until the loop has applied the decision, so packets sent after decide() are forwarded
    // rather than held.
    ASSERT_TRUE(eventually([&] { return events_of(DataPlaneEvent::DecisionReady) == 1; }));
  }

  // A decision put straight into the state store before the loop starts, with
  // the game's reply address; no game packet passes the proxy, so injections
  // go to `local_game`.
  void install(state::DecidedRoute route, util::SocketAddress local_game) {
    const auto dest = server.address();
    // A new decision id is begun and accepted at once, as if a decision task had already finished.
    // begin_forwarding_decision must return false for this destination.
    const std::uint64_t id = state->routes().next_decision_id();
    ASSERT_FALSE(state->routes().begin_forwarding_decision(dest, id, 0));
    ASSERT_TRUE(state->routes().accept_forwarding_decision_entry(dest, id, std::move(route), nullptr));
    // With no game packet through the proxy there is no learned reply address, so one is set here.
    // With kPortZero, every injection fails.
    ctx.reply_addresses.insert_or_assign(dest, local_game);
  }

  // A return frame as the egress node writes it.
  Bytes return_frame(std::uint32_t sequence, std::string_view payload, util::SocketAddress game) {
    // The header carries the sequence and route id, and the game server address tells the loop
    // which flow the return belongs to.
    transport::OverlayDataFrameHeader h;
    h.sequence = sequence;
    h.route_id = kRouteA;
    h.game_server_ip = game.v4_octets();
    h.game_server_port = game.port();
    // A 32-byte header ahead of the payload, the same as kOverlayHeaderLength.
    Bytes frame(32 + payload.size());
    EXPECT_TRUE(transport::encode_overlay_data_frame(h, bytes(payload), frame));
    return frame;
  }

  std::uint64_t counter(state::PacketCounter c) const { return state->packet_path().packet_counters().get(c); }

  std::size_t events_of(DataPlaneEvent e) {
    std::lock_guard lk(mu);
    return events_of_locked(e);
  }
  // For callers already holding mu, such as the capture-off case.
  std::size_t events_of_locked(DataPlaneEvent e) const {
    return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), e));
  }

  // Runs on the loop's thread for every observation. The scheduler views are read while the loop
  // is inside this callback, never from the test thread.
  void observe(const DataPlaneObservation& o) {
    std::lock_guard lk(mu);
    seen.push_back(o.event);
    if (o.event == DataPlaneEvent::Packet) {
      // The saved deadline and send start let the three-copies case compare the delayed copy's due
      // time with the send time.
      delayed_deadline = o.schedulers.outbound.next_deadline();
      send_start = o.last_send_start;
      if (on_packet) on_packet(o);
    }
    if (o.event == DataPlaneEvent::CaptureSettingChanged) {
      // The double optional tells "no capture change yet" apart from "a change after which the
      // outbound scheduler had no deadline".
      outbound_after_capture_change = o.schedulers.outbound.next_deadline();
      returns_after_capture_change = o.schedulers.returns.len();
    }
  }

  // io, work and strand are declared first, so they are destroyed after every member that uses
  // them, including the socket opened on the strand.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::strand<asio::io_context::executor_type> strand{io.get_executor()};
  std::thread runner;
  std::shared_ptr<state::ClientCoreState> state;
  RuntimeContext ctx;
  interceptor::Interceptor interceptor;
  overlay_socket::SharedOverlaySocket overlay;
  util::SocketAddress overlay_addr;
  util::SocketAddress proxy_addr;
  Peer client, server, node_a, node_b;
  test::NoCaptureHooks hooks;
  test::NoProbeReplies probes;
  ScriptedServices services;
  rt::CancellationToken inputs_token;
  // Passed to the loop by pointer. The capture-off case expects it to be 1 after one
  // capture-setting change.
  std::uint64_t capture_changes = 0;
  std::future<std::expected<void, DataPlaneError>> result;
  std::optional<util::SocketAddress> dest_override;
  bool record_flow_stats = false;

  std::mutex mu;
  std::vector<DataPlaneEvent> seen;
  std::optional<Instant> delayed_deadline;
  Instant send_start{};
  std::function<void(const DataPlaneObservation&)> on_packet;
  std::optional<std::optional<Instant>> outbound_after_capture_change;
  std::size_t returns_after_capture_change = 0;
};

// What an entry node receives for the game payload "hello" (sequence 1).
Bytes expected_frame(std::uint8_t copy_index, std::uint64_t route_id, const util::SocketAddress& server) {
  // After the copy index and a fixed prefix come the route id with its high byte first, the
  // server's IPv4 octets, its port with the high byte first, and the payload.
  Bytes f = {copy_index, 1, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 1};
  for (int i = 7; i >= 0; --i) f.push_back(static_cast<std::uint8_t>(route_id >> (8 * i)));
  for (auto o : server.v4_octets()) f.push_back(o);
  f.push_back(static_cast<std::uint8_t>(server.port() >> 8));
  f.push_back(static_cast<std::uint8_t>(server.port()));
  for (char c : std::string_view("hello")) f.push_back(static_cast<std::uint8_t>(c));
  return f;
}

// Periodic summaries may come between, on a slow machine.
std::size_t final_flow_summaries(logging::CaptureSink& capture) {
  std::size_t n = 0;
  // Only a final_summary field of exactly "true" counts.
  for (const auto& e : capture.find("flow stats summary")) n += e.field("final_summary") == "true" ? 1 : 0;
  return n;
}

struct Scenario {
  std::string name;
  std::function<void(Harness&)> run;
};

// A Valve relay flow: four game packets over the overlay, then one reply.
// The relay diagnostics follow the --record-flow-stats switch; the route
// statistics and the relay attribution do not.
void relay_flow_milestones(Harness& h, bool record_flow_stats) {
  // Captures from debug level up, so every milestone line the loop writes is seen.
  logging::CaptureSink capture(logging::Level::kDebug);
  h.record_flow_stats = record_flow_stats;
  h.start();
  // A mutable copy of the route record, so the relay fields can be filled in.
  auto route = std::make_shared<state::OverlayRouteRecord>(*h.overlay_route());
  route->valve_pop_code = "fra";
  route->egress_node_id = "egress-a";
  route->session_id = "relay-session";
  h.decide(state::SharedRoute{route});
  for (int i = 0; i < 4; ++i) h.client.send(h.proxy_addr, bytes("hello"));
  // Five Packet events: the dropped first packet and the four sent over the overlay.
  ASSERT_TRUE(eventually([&] { return h.events_of(DataPlaneEvent::Packet) == 5; }));
  h.node_a.send(h.overlay_addr, h.return_frame(7, "reply", h.server.address()));
  ASSERT_TRUE(h.client.receive());
  // The client's receive does not show that the counter has moved yet, so the counter is awaited
  // separately.
  ASSERT_TRUE(eventually([&] { return h.counter(state::PacketCounter::ReturnsInjected) == 1; }));
  h.inputs_token.cancel();
  ASSERT_TRUE(h.finish());

  EXPECT_EQ(capture.find("cs2 packet routed").size(), 1u);
  EXPECT_EQ(capture.find("route established overlay").size(), 1u);
  const std::size_t expected = record_flow_stats ? 1 : 0;
  const auto forwarded = capture.find("cs2 relay packet forwarded");
  ASSERT_EQ(forwarded.size(), expected);
  if (record_flow_stats) {
    // The count covers the four forwarded packets, not the dropped first one.
    EXPECT_EQ(forwarded[0].field("overlay_selected"), "4");
  }
  EXPECT_EQ(capture.find("cs2 return observed").size(), expected);
  EXPECT_EQ(capture.find("cs2 return injected").size(), expected);
  EXPECT_EQ(capture.find("cs2 return path ready").size(), expected);
  // The once-only flags follow the same switch as the log lines.
  EXPECT_EQ(h.ctx.cs2_relay_forward_logged, record_flow_stats);
  EXPECT_EQ(h.ctx.cs2_return_path_ready_logged, record_flow_stats);
  const FlowStats& flow = h.ctx.flows.at(h.server.address());
  EXPECT_EQ(flow.return_observed && flow.return_injected, record_flow_stats);
  // The route label comes from the route's session id whether or not flow stats are recorded.
  EXPECT_EQ(*flow.route_label, "relay-session");
  // The loop's end writes the final flow summary.
  const auto summary = capture.find("flow stats summary");
  ASSERT_EQ(summary.size(), expected);
  if (record_flow_stats) {
    EXPECT_EQ(summary[0].field("final_summary"), "true");
  }
}

state::InlineRoute direct_route(Harness& h) {
  state::InlineRoute direct;
  direct.destination = h.server.address();
  return direct;
}

// The names and texts of an event's fields, in order.
std::vector<std::pair<std::string, std::string>> fields_of(const logging::CapturedEvent& e) {
  // Field order is kept, so the comparison below also checks the order in which the loop logs the
  // fields.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : e.fields) out.emplace_back(f.name, f.text);
  return out;
}

// A destination's first forwarded packet is logged once, with how it went
// and how long it took; later packets log nothing.
void first_forward_logged(Harness& h, state::DecidedRoute route, std::string_view path, std::string_view reason) {
  logging::CaptureSink capture(logging::Level::kInfo);
  h.start();
  h.decide(std::move(route));  // its first packet, "first", waits for the decision and is dropped
  for (int i = 0; i < 3; ++i) h.client.send(h.proxy_addr, bytes("hello!"));
  // Four Packet events: the dropped "first" and the three "hello!" packets.
  ASSERT_TRUE(eventually([&] { return h.events_of(DataPlaneEvent::Packet) == 4; }));
  const auto logged = capture.find("first destination packet forwarded");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "tolv_service::runtime");
  const std::string server = h.server.address().to_string();
  auto fields = fields_of(logged[0]);
  ASSERT_EQ(fields.size(), 11u);
  // Timings depend on the machine; that they are there is what counts.
  for (const std::size_t timing : {5, 6, 7}) fields[timing].second = "ms";
  // The lengths 5 and 6 belong to "first" and "hello!", so the line describes the dropped packet
  // and the forwarded one separately, along with the single drop before the decision.
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                        {"dest_ip", "127.0.0.1"},
                        {"first_packet_dest_addr", server},
                        {"forwarded_dest_addr", server},
                        {"path", std::string(path)},
                        {"direct_reason", std::string(reason)},
                        {"first_seen_to_first_forward_ms", "ms"},
                        {"first_seen_to_route_ready_ms", "ms"},
                        {"route_ready_to_first_forward_ms", "ms"},
                        {"dropped_packets_before_forward", "1"},
                        {"first_packet_len", "5"},
                        {"forwarded_packet_len", "6"},
                    }));
}

// A recorder waiting for the first flow routed to claim it.
std::shared_ptr<packet_analysis::PacketCapture> waiting_recorder(Harness& h) {
  namespace pa = packet_analysis;
  // The startup history holds 64 entries, more than the at most seven observations any case
  // expects.
  auto recorder = pa::new_packet_capture(pa::CaptureOrigin{.monotonic_anchor = std::chrono::steady_clock::now() - 1s},
                                         std::make_shared<pa::StartupHistory>(64));
  // Only a weak reference is queued. The returned shared_ptr is what keeps the recorder alive
  // during the case.
  state::capture_ready_queue(*h.state)->push(std::weak_ptr<pa::PacketCapture>(recorder));
  return recorder;
}

// The observations a recorder holds: direction, stage, outcome, sequence,
// copy index (or -1).
using Observed = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t, int>;
std::vector<Observed> observed(packet_analysis::PacketCapture& recorder) {
  std::vector<Observed> seen;
  // The expected vectors list the entries in the order this history yields them.
  auto history = packet_analysis::adopt_startup_history(recorder);
  for (const auto& e : **history) {
    const auto& o = e.observation;
    // A missing copy index is written as -1, so entries without one still fit the tuple.
    seen.emplace_back(o.direction, o.stage, o.outcome, e.sequence, o.has_copy_index ? o.copy_index : -1);
  }
  return seen;
}

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> table = {
      {"first packet of a new destination is dropped and asks for one decision",
       [](Harness& h) {
         h.start();
         h.client.send(h.proxy_addr, bytes("one"));
         ASSERT_TRUE(eventually([&] { return h.services.request_count() == 1; }));
         // A second packet before any decision must not start another request, and the Packet
         // count of 2 shows the loop handled it.
         h.client.send(h.proxy_addr, bytes("two"));
         ASSERT_TRUE(eventually([&] { return h.events_of(DataPlaneEvent::Packet) == 2; }));
         EXPECT_EQ(h.services.request_count(), 1u);
         EXPECT_EQ(h.services.request(0).destination, h.server.address());
         // Neither counter moved, so both packets were dropped rather than sent.
         EXPECT_EQ(h.counter(state::PacketCounter::OverlaySent), 0u);
         EXPECT_EQ(h.counter(state::PacketCounter::DirectSent), 0u);
       }},
      {"overlay packet leaves as three copies, the delayed one due at send start plus the spacing",
       [](Harness& h) {
         h.start();
         h.decide(state::SharedRoute{h.overlay_route()});
         h.client.send(h.proxy_addr, bytes("hello"));
         // Two copies leave at once, one per ingress route, both with copy index 0.
         auto a0 = h.node_a.receive();
         auto b0 = h.node_b.receive();
         ASSERT_TRUE(a0 && b0);
         EXPECT_EQ(a0->first, expected_frame(0, kRouteA, h.server.address()));
         EXPECT_EQ(b0->first, expected_frame(0, kRouteB, h.server.address()));
         // The entry node sees the overlay socket as the sender, which is where returns come back.
         EXPECT_EQ(a0->second, h.overlay_addr);
         ASSERT_TRUE(eventually([&] { return h.events_of(DataPlaneEvent::Packet) == 2; }));
         {
           std::lock_guard lk(h.mu);
           ASSERT_TRUE(h.delayed_deadline);
           // 10 ms is the spacing in the case name. The deadline was read from the outbound
           // scheduler inside the Packet observation.
           EXPECT_EQ(*h.delayed_deadline, h.send_start + 10ms);
         }
         auto a1 = h.node_a.receive();
         ASSERT_TRUE(a1);
         // The delayed copy goes to node A again, this time with copy index 1.
         EXPECT_EQ(a1->first, expected_frame(1, kRouteA, h.server.address()));
         // OverlaySent reaches 1 for one game packet even though three datagrams left.
         EXPECT_TRUE(eventually([&] { return h.counter(state::PacketCounter::OverlaySent) == 1; }));
       }},
      {"a returned frame is injected once and its duplicate only counted",
       [](Harness& h) {
         h.start();
         h.decide(state::SharedRoute{h.overlay_route()});
         const auto game = h.server.address();
         h.node_a.send(h.overlay_addr, h.return_frame(7, "reply", game));
         auto got = h.client.receive();
         ASSERT_TRUE(got);
         EXPECT_EQ(got->first, bytes("reply"));
         // The injected reply appears to come from the proxy address, the one the client sent to.
         EXPECT_EQ(got->second, h.proxy_addr);
         // Resending sequence 7 is a duplicate, so it is counted and not delivered.
         h.node_a.send(h.overlay_addr, h.return_frame(7, "reply", game));
         ASSERT_TRUE(eventually([&] { return h.counter(state::PacketCounter::DuplicateReturns) == 1; }));
         // Sequence 8 is new and is still delivered after the duplicate.
         h.node_a.send(h.overlay_addr, h.return_frame(8, "next", game));
         got = h.client.receive();
         ASSERT_TRUE(got);
         EXPECT_EQ(got->first, bytes("next"));
         EXPECT_TRUE(eventually([&] { return h.counter(state::PacketCounter::ReturnsInjected) == 2; }));
       }},
      {"an ordered route holds a frame ahead of a gap and releases both in order",
       [](Harness& h) {
         h.start();
         // With these arguments, frame 3 arriving before frame 2 is held. 60000 ms is far longer
         // than the test runs, so only frame 2's arrival can release it.
         h.decide(state::SharedRoute{h.overlay_route(1, 60'000)});
         const auto game = h.server.address();
         h.node_a.send(h.overlay_addr, h.return_frame(1, "a", game));
         h.node_a.send(h.overlay_addr, h.return_frame(3, "c", game));
         h.node_a.send(h.overlay_addr, h.return_frame(2, "b", game));
         // The client must receive the frames in sequence order, not in arrival order.
         for (std::string_view want : {"a", "b", "c"}) {
           auto got = h.client.receive();
           ASSERT_TRUE(got);
           EXPECT_EQ(got->first, bytes(want));
         }
       }},
      {"a recorded flow observes its dropped first packet, each copy and the returned frame",
       [](Harness& h) {
         namespace pa = packet_analysis;
         const auto recorder = waiting_recorder(h);
         h.start();
         h.decide(state::SharedRoute{h.overlay_route()});
         h.client.send(h.proxy_addr, bytes("hello"));
         // All three copies, the two immediate and the delayed one, must leave before the return
         // is sent.
         ASSERT_TRUE(h.node_a.receive() && h.node_b.receive() && h.node_a.receive());
         h.node_a.send(h.overlay_addr, h.return_frame(7, "reply", h.server.address()));
         ASSERT_TRUE(h.client.receive());
         // Seven observations: two for the game packets at the source, three copies and two for
         // the return.
         ASSERT_TRUE(eventually([&] { return recorder->total.load() == 7; }));
         EXPECT_EQ(recorder->in_flight.load(), 0u) << "the delayed copy's observation was finished";
         const std::uint32_t F = pa::kDirectionForward, R = pa::kDirectionReturn;
         EXPECT_EQ(observed(*recorder), (std::vector<Observed>{
                             {F, pa::kStageEndpointSource, pa::kOutcomeOtherDrop, 1, -1},  // pending decision
                             {F, pa::kStageEndpointSource, pa::kOutcomeObserved, 1, -1},
                             {F, pa::kStageOverlaySend, pa::kOutcomeAccepted, 1, 0},
                             {F, pa::kStageOverlaySend, pa::kOutcomeAccepted, 1, 0},
                             {F, pa::kStageOverlaySend, pa::kOutcomeAccepted, 1, 1},  // the delayed copy
                             {R, pa::kStageOverlayReceive, pa::kOutcomeAccepted, 7, 0},
                             {R, pa::kStageEndpointDelivery, pa::kOutcomeAccepted, 7, 0},
                         }));
       }},
      {"a recorded direct flow observes the server's reply on arrival and at delivery",
       [](Harness& h) {
         namespace pa = packet_analysis;
         const auto recorder = waiting_recorder(h);
         h.start();
         h.decide(direct_route(h));
         h.client.send(h.proxy_addr, bytes("raw"));
         auto at_server = h.server.receive();
         ASSERT_TRUE(at_server);
         h.server.send(at_server->second, bytes("pong"));
         ASSERT_TRUE(h.client.receive());
         // Five observations: the dropped packet, the forwarded one at source and at delivery, and
         // the reply at source and at delivery.
         ASSERT_TRUE(eventually([&] { return recorder->total.load() == 5; }));
         const std::uint32_t F = pa::kDirectionForward, R = pa::kDirectionReturn;
         EXPECT_EQ(observed(*recorder), (std::vector<Observed>{
                                            {F, pa::kStageEndpointSource, pa::kOutcomeOtherDrop, 1, -1},
                                            {F, pa::kStageEndpointSource, pa::kOutcomeObserved, 2, -1},
                                            {F, pa::kStageEndpointDelivery, pa::kOutcomeAccepted, 2, -1},
                                            {R, pa::kStageEndpointSource, pa::kOutcomeObserved, 4, -1},
                                            {R, pa::kStageEndpointDelivery, pa::kOutcomeAccepted, 4, -1},
                                        }));
       }},
      {"a far sequence from the egress or an entry node leaves the flow's replies flowing",
       [](Harness& h) {
         h.start();
         h.decide(state::SharedRoute{h.overlay_route()});
         const auto game = h.server.address();
         // Frames with sequence 0xFFFFFFFF, far ahead of 1, come from both the egress and the
         // other entry node. Replies 1 to 40 must still arrive in order.
         h.node_a.send(h.overlay_addr, h.return_frame(1, "r1", game));
         h.node_a.send(h.overlay_addr, h.return_frame(0xFFFFFFFFu, "forged", game));
         h.node_b.send(h.overlay_addr, h.return_frame(0xFFFFFFFFu, "forged", game));
         for (std::uint32_t s = 2; s <= 40; ++s) {
           h.node_a.send(h.overlay_addr, h.return_frame(s, "r" + std::to_string(s), game));
         }
         for (std::uint32_t s = 1; s <= 40; ++s) {
           auto got = h.client.receive();
           ASSERT_TRUE(got) << s;
           EXPECT_EQ(got->first, bytes("r" + std::to_string(s)));
         }
         // Both far frames are counted as unconfirmed jumps, and none of the later frames as
         // obsolete.
         EXPECT_TRUE(eventually([&] { return h.counter(state::PacketCounter::UnconfirmedJumpReturns) == 2; }));
         EXPECT_EQ(h.counter(state::PacketCounter::ObsoleteReturns), 0u);
       }},
      {"the traffic session's recorder learns how late its delayed copies left and which found no room",
       [](Harness& h) {
         h.start();
         h.decide(state::SharedRoute{h.overlay_route()});
         // The loop's tick makes the busy flow the active route, whose traffic session gets a recorder.
         ASSERT_TRUE(eventually([&] {
           h.client.send(h.proxy_addr, bytes("hello"));
           std::this_thread::sleep_for(5ms);
           return h.state->sessions().lateness_recorder() != nullptr;
         }));
         const auto recorder = h.state->sessions().lateness_recorder();
         EXPECT_EQ(recorder->game_server(), h.server.address());
         // Keeps sending until the recorder holds at least one game sample.
         EXPECT_TRUE(eventually([&] {
           h.client.send(h.proxy_addr, bytes("hello"));
           std::this_thread::sleep_for(5ms);
           return recorder->summary().game().sample_count() > 0;
         }));
         // Copies to node A now wait a minute: 2049 more packets leave two of them without a slot.
         state::ChaosState chaos;
         state::ChaosPathRule slow;
         slow.route_id = kRouteA;
         // A minute is far longer than the test runs, so every copy to node A stays queued.
         slow.latency_out_ms = 60'000;
         chaos.path_rules.push_back(slow);
         h.state->probing().chaos_config().store(std::move(chaos));
         const std::size_t before = h.events_of(DataPlaneEvent::Packet);
         // Checks the Packet count every 64 sends and at the last one, so every packet is known to
         // be handled before the summary is read.
         for (std::size_t i = 1; i <= 2049; ++i) {
           h.client.send(h.proxy_addr, bytes("hello"));
           if (i % 64 == 0 || i == 2049) {
             ASSERT_TRUE(eventually([&] { return h.events_of(DataPlaneEvent::Packet) == before + i; }));
           }
         }
         const auto summary = recorder->summary();
         EXPECT_EQ(summary.game_queue_overflow_drops(), 2u);
         EXPECT_EQ(summary.game_send_failures(), 0u);
         EXPECT_EQ(h.state->sessions().lateness_recorder(), recorder) << "one traffic session throughout";
       }},
      {"an overlay destination's first forwarded packet is logged once",
       [](Harness& h) { first_forward_logged(h, state::SharedRoute{h.overlay_route()}, "overlay", "none"); }},
      {"a direct destination's first forwarded packet is logged once, with its reason",
       [](Harness& h) {
         state::InlineRoute direct = direct_route(h);
         direct.reason = state::ForwardingDecisionReason::DirectVsOverlayDirectRttLower;
         // The log is expected to show the reason in snake case.
         first_forward_logged(h, direct, "direct", "direct_vs_overlay_direct_rtt_lower");
       }},
      {"99 unstamped frames are dropped, the 100th from the egress ends the run without a final flow summary",
       [](Harness& h) {
         logging::CaptureSink capture(logging::Level::kDebug);
         h.record_flow_stats = true;
         h.start();
         h.decide(state::SharedRoute{h.overlay_route()});
         const auto unstamped = h.return_frame(5, "x", util::SocketAddress::v4(0u, 0));
         for (int i = 0; i < 99; ++i) h.node_a.send(h.overlay_addr, unstamped);
         ASSERT_TRUE(eventually([&] { return h.counter(state::PacketCounter::UnstampedReturnsDropped) == 99; }));
         // After 99 drops the loop is still running, and only one warning line was written for all
         // of them.
         EXPECT_EQ(h.result.wait_for(0s), std::future_status::timeout);
         EXPECT_EQ(capture.find("return packet from Egress with unstamped header dropped").size(), 1u);
         // The hundredth such frame ends the loop with an error that names the sender.
         h.node_a.send(h.overlay_addr, unstamped);
         auto ended = h.finish();
         ASSERT_FALSE(ended);
         EXPECT_EQ(ended.error().message, "return demux unstamped header from " + h.node_a.address().to_string());
         EXPECT_EQ(capture.find("FATAL: return packet from Egress with unstamped header — Egress proto mismatch. "
                                "Client cannot attribute returns to a game flow without risking cross-destination "
                                "dedup contamination. Aborting runtime.")
                       .size(),
                   1u);
         // An aborted run writes no final flow summary, unlike a cancelled run that records flow
         // stats.
         EXPECT_EQ(final_flow_summaries(capture), 0u);
       }},
      {"a direct decision sends the packet raw and re-injects the server's reply",
       [](Harness& h) {
         h.start();
         state::InlineRoute direct;
         direct.destination = h.server.address();
         direct.reason = state::ForwardingDecisionReason::DirectVsOverlayDirectRttLower;
         h.decide(direct);
         h.client.send(h.proxy_addr, bytes("raw"));
         auto at_server = h.server.receive();
         ASSERT_TRUE(at_server);
         EXPECT_EQ(at_server->first, bytes("raw"));
         h.server.send(at_server->second, bytes("pong"));
         auto back = h.client.receive();
         ASSERT_TRUE(back);
         EXPECT_EQ(back->first, bytes("pong"));
         // DirectSent is read right after the server received the packet. The reply counter is
         // awaited because it may lag behind the client's receive.
         EXPECT_EQ(h.counter(state::PacketCounter::DirectSent), 1u);
         EXPECT_TRUE(eventually([&] { return h.counter(state::PacketCounter::DirectRepliesInjected) == 1; }));
       }},
      {"a direct flow's wire statistics see the game's packets and the server's replies",
       [](Harness& h) {
         auto worker = std::make_shared<RecordingGnsWorker>();
         // The worker and the target settings are set before start(), so they are in place for the
         // loop's first packet.
         h.ctx.gns_wire_stats_worker = worker;
         h.state->control().set_target_exe("cs2.exe");
         h.state->control().set_gns_wire_stats_enabled(true);
         h.start();
         h.decide(direct_route(h));
         // The loop's tick makes the busy flow the active route, whose traffic session starts the
         // capture; the game's packets after that are offered to it.
         const Bytes out = {0x81, 'o', 'u', 't'};
         ASSERT_TRUE(eventually([&] {
           h.client.send(h.proxy_addr, out);
           std::this_thread::sleep_for(5ms);
           return worker->offered({kGnsDirectionOutbound, out});
         }));
         // Repeated sends still start only one capture for the flow.
         EXPECT_EQ(worker->captures(), 1u);
         const auto at_server = h.server.receive();
         ASSERT_TRUE(at_server);
         const Bytes reply = {0x83, 'r', 'e', 't'};
         h.server.send(at_server->second, reply);
         auto back = h.client.receive();
         ASSERT_TRUE(back);
         EXPECT_EQ(back->first, reply);
         EXPECT_TRUE(worker->offered({kGnsDirectionReturn, reply}));
       }},
      {"a direct flow's replies are re-injected whatever their first bytes, which overlay messages also use",
       [](Harness& h) {
         h.start();
         h.decide(direct_route(h));
         h.client.send(h.proxy_addr, bytes("raw"));
         auto at_server = h.server.receive();
         ASSERT_TRUE(at_server);
         struct Reply {
           std::uint8_t first, second;
           std::size_t size;
         };
         // Probe reply, route refusal and data frame types, at and above the frame header's size.
         const Reply replies[] = {{0, 7, 31}, {0, 7, 120}, {0, 8, 32}, {0, 8, 120}, {5, 1, 32}, {5, 1, 120}};
         for (const Reply& r : replies) {
           Bytes payload(r.size, 0x2a);
           payload[0] = r.first;
           payload[1] = r.second;
           // Each reply must come back to the client byte for byte, however its first two bytes
           // look.
           h.server.send(at_server->second, payload);
           auto back = h.client.receive();
           ASSERT_TRUE(back) << int(r.first) << " " << int(r.second) << " " << r.size;
           EXPECT_EQ(back->first, payload);
         }
       }},
      {"replies from a sender without a known flow are dropped with one limited warning",
       [](Harness& h) {
         logging::CaptureSink capture(logging::Level::kWarn);
         h.start();
         state::InlineRoute direct;
         direct.destination = h.server.address();
         h.decide(direct);
         // Same IPv4 address as the decided server, so its entry holds a decision.
         Peer stranger;
         // The stranger sends to the overlay socket, the same socket that direct replies reach.
         for (int i = 0; i < 3; ++i) stranger.send(h.overlay_addr, bytes("noise"));
         ASSERT_TRUE(eventually([&] { return h.events_of(DataPlaneEvent::OverlayDatagram) == 3; }));
         const auto warned = capture.find("direct reply unknown flow");
         ASSERT_EQ(warned.size(), 1u);
         EXPECT_EQ(warned[0].field("src"), stranger.address().to_string());
         // Three datagrams give one warning with burst 1, so the later two add no line.
         EXPECT_EQ(warned[0].field("burst"), "1");
         EXPECT_EQ(h.result.wait_for(0s), std::future_status::timeout);
       }},
      {"a bypassed destination is sent raw without a decision",
       [](Harness& h) {
         bypass::BypassTrie trie;
         auto malformed_log = bypass::malformed_cidr_log();
         bypass::parse_bypass_cidr(trie, "127.0.0.0/8", malformed_log, {});
         // Stored before start(), so the very first packet sees the range.
         h.state->packet_path().bypass_ranges().store(std::move(trie));
         h.start();
         h.client.send(h.proxy_addr, bytes("bypassed"));
         auto at_server = h.server.receive();
         ASSERT_TRUE(at_server);
         EXPECT_EQ(at_server->first, bytes("bypassed"));
         // No request was made and the packet was not dropped, unlike the first packet of a normal
         // destination.
         EXPECT_EQ(h.services.request_count(), 0u);
         h.server.send(at_server->second, bytes("back"));
         auto back = h.client.receive();
         ASSERT_TRUE(back);
         EXPECT_EQ(back->first, bytes("back"));
       }},
      {"switching capture off drops every scheduled copy",
       [](Harness& h) {
         h.start();
         h.decide(state::SharedRoute{h.overlay_route()});
         // Runs inside the loop's Packet observation. As soon as a copy is scheduled, capture is
         // switched off, so the change lands while that copy is still waiting.
         h.on_packet = [&h](const DataPlaneObservation& o) {
           if (o.schedulers.outbound.next_deadline()) {
             h.state->capture().request_target_capture(state::TargetProcessCapture::Disabled);
           }
         };
         h.client.send(h.proxy_addr, bytes("hello"));
         ASSERT_TRUE(eventually([&] { return h.events_of(DataPlaneEvent::CaptureSettingChanged) == 1; }));
         std::lock_guard lk(h.mu);
         ASSERT_TRUE(h.outbound_after_capture_change);
         // The outer optional is set, so the change was observed. The inner one is empty, so no
         // copy was left scheduled.
         EXPECT_FALSE(*h.outbound_after_capture_change);
         // No OutboundDue event, so the cleared copy never came due.
         EXPECT_EQ(h.events_of_locked(DataPlaneEvent::OutboundDue), 0u);
         EXPECT_EQ(h.capture_changes, 1u);
       }},
      {"with --record-flow-stats a relay flow reaches its milestones",
       [](Harness& h) { relay_flow_milestones(h, true); }},
      {"without --record-flow-stats a relay flow logs no milestone and sets no flag",
       [](Harness& h) { relay_flow_milestones(h, false); }},
      {"cancelling writes the latency report into the data directory, then the final flow summary",
       [](Harness& h) {
         logging::CaptureSink capture(logging::Level::kDebug);
         // The temp dir becomes the data directory through an environment variable, which
         // telemetry_dir() reads when the report is written.
         util::TempDir data("data-plane");
         ::setenv("CORVAN_SERVICE_DATA_DIR", data.path().c_str(), 1);
         h.record_flow_stats = true;
         std::optional<std::size_t> summaries_at_report;
         // Counts final summaries at report time. A count of zero shows the report comes before
         // the final summary.
         h.services.on_report = [&] { summaries_at_report = final_flow_summaries(capture); };
         h.start();
         h.decide(state::SharedRoute{h.overlay_route()});
         h.client.send(h.proxy_addr, bytes("hello"));
         ASSERT_TRUE(h.node_a.receive());
         h.inputs_token.cancel();
         // The variable is unset straight after finish(), before any assertion can return early,
         // so later cases do not inherit it.
         auto ended = h.finish();
         ::unsetenv("CORVAN_SERVICE_DATA_DIR");
         ASSERT_TRUE(ended) << ended.error().message;
         ASSERT_EQ(h.services.reports.size(), 1u);
         // The report counts one outbound packet, the "hello" sent after the decision.
         EXPECT_EQ(h.services.reports[0].outbound.count, 1u);
         EXPECT_EQ(summaries_at_report, 0u);
         EXPECT_EQ(final_flow_summaries(capture), 1u);
         // Only a prober that started is announced.
         EXPECT_FALSE(capture.contains("probe runner spawned"));
         const auto telemetry = data.path() / "telemetry";
         ASSERT_TRUE(std::filesystem::exists(telemetry / "latest.json"));
         std::vector<std::filesystem::path> sessions;
         // One session directory is expected for the one run.
         for (const auto& e : std::filesystem::directory_iterator(telemetry / "sessions")) sessions.push_back(e.path());
         ASSERT_EQ(sessions.size(), 1u);
         for (const char* file : {"client_packet_latency.hlog", "client_packet_latency_out.txt",
                                  "client_packet_latency_ret.txt", "meta.json"}) {
           EXPECT_TRUE(std::filesystem::exists(sessions[0] / file)) << file;
         }
       }},
  };
  return table;
}

// Bad input from peers, the game and the system: each gets its outcome and
// text, and the loop goes on selecting afterwards.
struct BadInput {
  std::string name;
  std::function<void(Harness&)> prepare;  // before the loop starts; may be empty
  std::function<void(Harness&, logging::CaptureSink&)> act;
};

// Not routable: a send to it fails at once.
const util::SocketAddress kPortZero = util::SocketAddress::v4(0x7F000001u, 0);

std::size_t logged(logging::CaptureSink& capture, std::string_view text, std::string_view target) {
  std::size_t n = 0;
  // Matches both the text and the logging target.
  for (const auto& e : capture.find(text)) n += e.target == target ? 1 : 0;
  return n;
}

// Sends `data` from `from` and waits until the loop has taken it.
void overlay_datagram(Harness& h, Peer& from, const Bytes& data) {
  // Counts OverlayDatagram events before sending and waits for the count to rise, so the call
  // returns only after the loop has taken its datagram.
  const std::size_t before = h.events_of(DataPlaneEvent::OverlayDatagram);
  from.send(h.overlay_addr, data);
  ASSERT_TRUE(eventually([&] { return h.events_of(DataPlaneEvent::OverlayDatagram) > before; }));
}

constexpr std::string_view kRuntime = "tolv_service::runtime";

const std::vector<BadInput>& bad_inputs() {
  static const std::vector<BadInput> table = {
      {"datagrams of 0 to 31 bytes take the direct road, even with byte 1 = 1",
       {},
       [](Harness& h, logging::CaptureSink& capture) {
         h.decide(direct_route(h));
         Peer stranger;
         overlay_datagram(h, stranger, {});
         Bytes short_frame(31, 0);
         // Setting byte 1 to 1 still leaves a 31-byte datagram on the direct road.
         short_frame[1] = 1;
         overlay_datagram(h, stranger, short_frame);
         EXPECT_EQ(logged(capture, "direct reply unknown flow", kRuntime), 1u) << "rate-limited to one line";
         EXPECT_EQ(logged(capture, "overlay packet unknown source", kRuntime), 0u);
       }},
      {"00 07 of any length is a probe reply and reaches no road",
       {},
       [](Harness& h, logging::CaptureSink& capture) {
         h.decide(direct_route(h));
         Peer stranger;
         // A two-byte datagram and a 300-byte one are both taken as probe replies, so no direct
         // warning appears.
         overlay_datagram(h, stranger, {0, 7});
         Bytes long_reply(300, 0);
         long_reply[1] = 7;
         overlay_datagram(h, stranger, long_reply);
         EXPECT_EQ(logged(capture, "direct reply unknown flow", kRuntime), 0u);
       }},
      {"00 08 with route id 0 is the refusal sentinel",
       [](Harness& h) { h.state->packet_path().add_overlay_peers(std::vector{h.node_a.address()}); },
       [](Harness& h, logging::CaptureSink& capture) {
         // Node A was registered in prepare. With route id 0, the expected line is the sentinel
         // one and not the observed one.
         Bytes refusal(32, 0);
         refusal[1] = 8;
         overlay_datagram(h, h.node_a, refusal);
         const auto seen = capture.find("route dispatch nack sentinel");
         ASSERT_EQ(seen.size(), 1u);
         EXPECT_EQ(seen[0].field("src"), h.node_a.address().to_string());
         EXPECT_EQ(logged(capture, "route dispatch nack observed", kRuntime), 0u);
       }},
      {"a registered peer's refusals count and log, a stranger's flood of them does neither",
       [](Harness& h) { h.state->packet_path().add_overlay_peers(std::vector{h.node_b.address()}); },
       [](Harness& h, logging::CaptureSink& capture) {
         Bytes refusal(32, 0);
         refusal[1] = 8;
         refusal[25] = 5;  // route 5
         Peer stranger;
         // Fifty refusals from an unregistered peer must leave the counters and the log untouched.
         for (int i = 0; i < 50; ++i) overlay_datagram(h, stranger, refusal);
         overlay_datagram(h, h.node_b, refusal);
         overlay_datagram(h, h.node_b, refusal);
         // Node B's second refusal is counted both as a refusal and as throttled, and only its
         // first is logged.
         EXPECT_EQ(h.counter(state::PacketCounter::RouteDispatchRefusals), 2u);
         EXPECT_EQ(h.counter(state::PacketCounter::RouteDispatchRefusalsThrottled), 1u);
         const auto observed = capture.find("route dispatch nack observed");
         ASSERT_EQ(observed.size(), 1u);
         EXPECT_EQ(observed[0].field("src"), h.node_b.address().to_string());
         EXPECT_EQ(observed[0].field("route_id"), "5");
       }},
      {"a stranger's flood of data frames is one line that counts it",
       {},
       [](Harness& h, logging::CaptureSink& capture) {
         h.decide(state::SharedRoute{h.overlay_route()});
         Peer stranger;
         for (int i = 0; i < 200; ++i) overlay_datagram(h, stranger, h.return_frame(1, "x", h.server.address()));
         const auto seen = capture.find("overlay packet unknown source");
         ASSERT_EQ(seen.size(), 1u);
         EXPECT_EQ(seen[0].field("burst"), "1");
         EXPECT_EQ(h.counter(state::PacketCounter::ReturnsInjected), 0u);
       }},
      {"a data frame from a source that is no overlay node",
       {},
       [](Harness& h, logging::CaptureSink& capture) {
         h.decide(state::SharedRoute{h.overlay_route()});
         Peer stranger;
         overlay_datagram(h, stranger, h.return_frame(1, "x", h.server.address()));
         const auto seen = capture.find("overlay packet unknown source");
         ASSERT_EQ(seen.size(), 1u);
         EXPECT_EQ(seen[0].field("src"), stranger.address().to_string());
         EXPECT_EQ(h.counter(state::PacketCounter::ReturnsInjected), 0u);
       }},
      {"a data frame for a game server without overlay route, or without reply address",
       {},
       [](Harness& h, logging::CaptureSink& capture) {
         h.decide(state::SharedRoute{h.overlay_route()});
         const auto unrouted = util::SocketAddress::v4(0x0A000001u, 27015);
         overlay_datagram(h, h.node_a, h.return_frame(1, "x", unrouted));
         EXPECT_EQ(capture.find("return packet missing overlay route").at(0).field("game_addr"), unrouted.to_string());
         // Same IPv4 key as the routed server, another port: no game socket sent to it.
         const auto other_port = util::SocketAddress::v4(0x7F000001u, kPortZero.port() + 1);
         // Port 1 on the routed IPv4 address: the route is found but no local flow, which gives a
         // different line.
         overlay_datagram(h, h.node_a, h.return_frame(2, "x", other_port));
         EXPECT_EQ(capture.find("return packet unknown local flow").at(0).field("game_addr"), other_port.to_string());
         EXPECT_EQ(h.counter(state::PacketCounter::ReturnsInjected), 0u);
       }},
      {"duplicates and sequences 64 behind are counted, not injected",
       {},
       [](Harness& h, logging::CaptureSink&) {
         h.decide(state::SharedRoute{h.overlay_route()});
         const auto game = h.server.address();
         // Sequence 100 comes first. 36 is 64 behind it and is counted as obsolete, and the second
         // 100 is counted as a duplicate.
         overlay_datagram(h, h.node_a, h.return_frame(100, "new", game));
         overlay_datagram(h, h.node_a, h.return_frame(100, "new", game));
         overlay_datagram(h, h.node_a, h.return_frame(36, "old", game));
         EXPECT_EQ(h.counter(state::PacketCounter::DuplicateReturns), 1u);
         EXPECT_EQ(h.counter(state::PacketCounter::ObsoleteReturns), 1u);
         EXPECT_EQ(h.counter(state::PacketCounter::ReturnsInjected), 1u);
         auto got = h.client.receive();
         ASSERT_TRUE(got);
         EXPECT_EQ(got->first, bytes("new"));
       }},
      {"a return frame with a 2049-byte payload does not fit and is never delivered cut short",
       {},
       [](Harness& h, logging::CaptureSink& capture) {
         h.decide(state::SharedRoute{h.overlay_route()});
         overlay_datagram(h, h.node_a, h.return_frame(1, "small", h.server.address()));
         Bytes big = h.return_frame(2, "p", h.server.address());
         // 32 + 2049 bytes is one payload byte more than kMaxGamePayload.
         big.resize(32 + 2049, 'p');
         // Sent directly: the case then waits for the receive-error line instead of a datagram
         // event.
         h.node_a.send(h.overlay_addr, big);
         ASSERT_TRUE(eventually([&] { return !capture.find("overlay udp receive error").empty(); }));
         EXPECT_EQ(capture.find("overlay udp receive error")[0].field("error_class"), "message_too_large");
         // Only the earlier small frame was injected.
         EXPECT_EQ(h.counter(state::PacketCounter::ReturnsInjected), 1u);
       }},
      {"a packet to an IPv6 destination is dropped without a decision",
       [](Harness& h) { h.dest_override = util::SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 27015); },
       [](Harness& h, logging::CaptureSink&) {
         // With an IPv6 destination, the packet is taken as one Packet event, but no request or
         // send follows.
         h.client.send(h.proxy_addr, bytes("six"));
         ASSERT_TRUE(eventually([&] { return h.events_of(DataPlaneEvent::Packet) == 1; }));
         EXPECT_EQ(h.services.request_count(), 0u);
         EXPECT_EQ(h.counter(state::PacketCounter::OverlaySent), 0u);
         EXPECT_EQ(h.counter(state::PacketCounter::DirectSent), 0u);
       }},
      {"the copy after 4096 waiting ones is not sent",
       [](Harness& h) {
         state::ChaosState chaos;
         state::ChaosPathRule slow;
         slow.route_id = kRouteA;
         slow.latency_out_ms = 60'000;
         chaos.path_rules.push_back(slow);
         h.state->probing().chaos_config().store(std::move(chaos));
       },
       [](Harness& h, logging::CaptureSink& capture) {
         h.decide(state::SharedRoute{h.overlay_route()});
         // Both copies for node A wait; 2049 packets make 4098 of them.
         for (std::size_t i = 1; i <= 2049; ++i) {
           h.client.send(h.proxy_addr, bytes("hello"));
           if (i % 64 == 0 || i == 2049) {
             // i + 1 also counts the first packet that decide() sent and the loop dropped.
             ASSERT_TRUE(eventually([&] { return h.events_of(DataPlaneEvent::Packet) == i + 1; }));
           }
         }
         const auto full = capture.find("outbound scheduler full");
         // Two refusals, each logged by the overlay-data transport with node A's address.
         ASSERT_EQ(full.size(), 2u);
         EXPECT_EQ(full[0].target, "tolv_service::transport::overlay_data");
         EXPECT_EQ(full[0].field("addr"), h.node_a.address().to_string());
       }},
      {"a failed overlay send is logged and the other copies still go",
       {},
       [](Harness& h, logging::CaptureSink& capture) {
         auto route = std::const_pointer_cast<state::OverlayRouteRecord>(h.overlay_route());
         // Broadcast without the socket's permission: the send is refused.
         const auto refused = util::SocketAddress::v4(0xFFFFFFFFu, 9);
         // Only node B's entry address is replaced, so node A's copy is still sent and received.
         route->ingress_routes[1].entry_addr = refused;
         h.decide(state::SharedRoute{route});
         h.client.send(h.proxy_addr, bytes("hello"));
         ASSERT_TRUE(h.node_a.receive());
         ASSERT_TRUE(eventually([&] { return !capture.find("overlay send failed").empty(); }));
         const auto failed = capture.find("overlay send failed")[0];
         EXPECT_EQ(failed.target, "tolv_service::transport::overlay_data");
         EXPECT_EQ(failed.field("addr"), refused.to_string());
         // The error field must hold some text. Its wording comes from the system.
         EXPECT_FALSE(failed.field("error")->empty());
       }},
      {"a failed injection of a returned frame",
       [](Harness& h) { h.install(state::SharedRoute{h.overlay_route()}, kPortZero); },
       [](Harness& h, logging::CaptureSink& capture) {
         // The reply address installed in prepare has port 0, so injecting the return fails.
         overlay_datagram(h, h.node_a, h.return_frame(1, "x", h.server.address()));
         const auto failed = capture.find("inject failed");
         ASSERT_EQ(failed.size(), 1u);
         EXPECT_EQ(failed[0].field("game_addr"), h.server.address().to_string());
         EXPECT_FALSE(failed[0].field("error")->empty());
         EXPECT_EQ(h.counter(state::PacketCounter::ReturnsInjected), 0u);
       }},
      {"a failed injection of a direct reply",
       [](Harness& h) { h.install(direct_route(h), kPortZero); },
       [](Harness& h, logging::CaptureSink& capture) {
         // Sent from the server's own address to the overlay socket, as a direct reply arrives.
         // The port-0 reply address makes its injection fail.
         overlay_datagram(h, h.server, bytes("pong"));
         const auto failed = capture.find("direct inject failed");
         ASSERT_EQ(failed.size(), 1u);
         EXPECT_EQ(failed[0].field("src"), h.server.address().to_string());
         EXPECT_EQ(h.counter(state::PacketCounter::DirectRepliesInjected), 0u);
       }},
  };
  return table;
}

// Each case gets a fresh harness and log capture. prepare runs before start(), so its setup is in
// place when the loop begins.
TEST(DataPlaneLoopback, BadInputNeverEndsTheLoop) {
  for (const auto& c : bad_inputs()) {
    SCOPED_TRACE(c.name);
    logging::CaptureSink capture(logging::Level::kDebug);
    Harness h;
    if (c.prepare) c.prepare(h);
    h.start();
    c.act(h, capture);
    // Still selecting: one more datagram is taken.
    Peer late;
    // A two-byte probe reply from a new peer is enough to raise the OverlayDatagram count.
    overlay_datagram(h, late, {0, 7});
    // wait_for(0s) only polls the future, and a timeout means the loop is still running.
    EXPECT_EQ(h.result.wait_for(0s), std::future_status::timeout) << "the loop ended";
  }
}

TEST(DataPlaneLoopback, Scenarios) {
  for (const auto& s : scenarios()) {
    SCOPED_TRACE(s.name);
    // A new harness for each scenario gives it its own sockets, state store and loop.
    Harness h;
    s.run(h);
  }
}

}  // namespace
}  // namespace tolv::runtime
