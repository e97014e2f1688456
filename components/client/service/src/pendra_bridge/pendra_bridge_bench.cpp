// The match-state path of the bridge.
//
//   BM_MatchStateMessage     one valid text message: decode, validate, remember the platform
//                            user, record the match; ns and heap allocations per message
//   BM_EightConnections/N    eight WebSocket clients (Beast, in-process) each sending N valid
//                            messages to the served bridge, then closing; signed out, and
//                            signed in with every observation posted to a fake control plane
//                            that answers 204 after 50 ms; messages/s and resident memory
//                            before and after (kB)

#include <benchmark/benchmark.h>

#include <cstdio>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include "control_plane/testing/fake_control_plane.hpp"
#include "pendra_bridge/fake_sign_in_test_support.hpp"
#include "pendra_bridge/match_messages.hpp"
#include "pendra_bridge/observation_upload.hpp"
#include "pendra_bridge/server.hpp"
#include "proto/json/tolv_api_json.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "tls/http_client.hpp"
#include "tolv_api_v1.pb.h"
#include "util/counting_new.hpp"

namespace {

using namespace tolv;
using namespace tolv::pendra_bridge;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

// Every iteration and every client sends exactly these bytes, so each run measures one valid
// ONGOING snapshot over and over.
constexpr std::string_view kMessage = R"({"state":"ONGOING","userId":"abc_1","matchId":"m-1"})";

// Returns the number parsed from the first /proc/self/status line that matches the sscanf pattern
// in `field`; for example, "VmRSS: %ld kB" gives the resident size in kB. It returns 0 when the
// file cannot be opened or no line matches.
long resident_kib(const char* field) {
  long kib = 0;
  if (FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
      // sscanf returns 1 only when the literal prefix matched and the number was converted, so
      // every other line is passed over.
      if (std::sscanf(line, field, &kib) == 1) break;
    }
    std::fclose(status);
  }
  return kib;
}

// Times the whole per-message path in one thread. No sockets or tasks are involved, so the time
// and allocations counted belong to the decode, the validation and the two state updates alone.
void BM_MatchStateMessage(benchmark::State& state) {
  auto clock = state::system_state_clock();
  MatchRecord record(clock);
  PendingUserSlot pending;
  std::uint64_t messages = 0;
  // Global allocation count taken before the loop. The difference after the loop, divided by the
  // message count, gives allocations per message: 3000 allocations over 1000 messages is 3.
  const std::uint64_t before = util::g_allocations.load();
  for (auto _ : state) {
    auto decoded = proto_json::decode_pendra_match_state_snapshot(kMessage);
    if (!decoded || !validate_match_state_snapshot(*decoded)) state.SkipWithError("refused");
    const auto now = clock->now();
    remember_pendra_user(pending, decoded->user_id(), now);
    update_match_record(record, "u1", *decoded, now, state::unix_millis(*clock), "S1");
    ++messages;
  }
  state.counters["allocs_per_message"] =
      benchmark::Counter(static_cast<double>(util::g_allocations.load() - before) / static_cast<double>(messages));
}
BENCHMARK(BM_MatchStateMessage);

// One blocking client on its own io_context, run on its own thread. The Origin is one of the
// domains the bench gives the bridge, and the protocol header names the match-state subprotocol.
void client(std::uint16_t port, int messages) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.set(boost::beast::http::field::origin, "https://pendra.example");
    request.set(boost::beast::http::field::sec_websocket_protocol, "pendra.match-state.v1");
  }));
  ws.handshake("127.0.0.1", "/pendra-match");
  ws.text(true);
  // Each write returns once its frame is handed to the socket, not once the bridge has handled it.
  for (int i = 0; i < messages; ++i) ws.write(asio::buffer(kMessage));
  // The bridge completes the close after it has handled every message before it.
  ws.close(websocket::close_code::normal);
}

// range(0) is the number of messages per connection and range(1) selects signed in. Only the
// client phase is timed: runtime start, bind, serving and teardown all fall outside `seconds`.
void BM_EightConnections(benchmark::State& state) {
  const int per_connection = static_cast<int>(state.range(0));
  const bool signed_in = state.range(1) != 0;
  rt::Runtime runtime(4);
  runtime.start();
  control_plane::testing::FakeControlPlane fake;
  // Every observation POST waits 50 ms before its 204, so signed-in runs are paced by the
  // uploader.
  fake.script("POST", std::string(kObservationPath), control_plane::testing::ScriptedReply{.status = 204, .delay = std::chrono::milliseconds(50)});
  auto sign_in = std::make_shared<test::FakeSignIn>();
  // Tokens are answered in both modes; the two runs differ only in whether "u1" is signed in.
  if (signed_in) sign_in->sign_in("u1");
  sign_in->answer_tokens(std::optional(test::token_for("u1", fake.base_url())));
  auto clock = state::system_state_clock();
  rt::CancellationToken token;
  // first is the sender held in the bridge state; second is the receiver handed to the uploader
  // below.
  auto channel = rt::mpsc::channel<PendraObservation>(kObservationCapacity);
  auto bridge = std::make_shared<const PendraBridgeState>(PendraBridgeState{
      .state = state::new_client_core_state(1),
      .sign_in = sign_in,
      .match_record = std::make_shared<MatchRecord>(clock),
      .pending_user = std::make_shared<PendingUserSlot>(),
      .observations = channel.first,
      .connections = rt::Semaphore(kConnectionPermits),
      .shutdown = token,
      .clock = clock,
      .domains = PendraDomains{"pendra.example", "staging.pendra.example"},
      .timeouts = {}});
  // Port 0 lets the OS pick a free port. The bind runs on the runtime, and .get() blocks the bench
  // thread until it is done.
  auto listener = rt::detail::start_for_future(runtime.executor(), []() -> asio::awaitable<std::shared_ptr<BridgeListener>> {
                    auto bound = co_await bind_bridge_listener("127.0.0.1:0");
                    co_return std::make_shared<BridgeListener>(std::move(*bound));
                  }()).get();
  const std::uint16_t port = listener->port();
  auto serving = rt::spawn(runtime.executor(), "serve",
                           serve_bridge_listener(std::move(*listener), PendraRouter{bridge}, token));
  auto uploading = rt::spawn(runtime.executor(), "upload",
                             post_pendra_observation(sign_in, std::move(channel.second), token, tls::new_http_client(), clock));

  // Measured after the runtime, the bridge and both tasks are up, so the after/before difference
  // covers the client traffic only.
  const long rss_before = resident_kib("VmRSS: %ld kB");
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    // One client thread per connection permit, all sending at once.
    for (std::size_t c = 0; c < kConnectionPermits; ++c) clients.emplace_back(client, port, per_connection);
    for (auto& c : clients) c.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // For example, one iteration of eight clients at 1000 messages each gives 8000 messages, divided
  // by the timed seconds.
  const double messages = static_cast<double>(state.iterations()) * kConnectionPermits * per_connection;
  state.counters["messages_per_s"] = benchmark::Counter(messages / seconds);
  state.counters["rss_before_kB"] = benchmark::Counter(static_cast<double>(rss_before));
  state.counters["rss_after_kB"] = benchmark::Counter(static_cast<double>(resident_kib("VmRSS: %ld kB")));
  // These are the requests the fake had recorded when the clients finished, which is before the
  // uploader is cancelled.
  state.counters["observations_posted"] = benchmark::Counter(static_cast<double>(fake.requests().size()));
  // Cancelling first lets the serve and upload loops see shutdown, so the joins below return.
  token.cancel();
  (void)serving.blocking_join();
  (void)uploading.blocking_join();
}
// Signed in, the uploader's one-at-a-time posts (50 ms each) hold the connections back
// once 64 observations wait: fewer messages keep the run short.
BENCHMARK(BM_EightConnections)->Args({1000, 0})->Args({50, 1})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
