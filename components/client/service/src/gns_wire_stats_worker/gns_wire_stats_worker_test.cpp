/*
 * Tests the wire-stats worker from two ends. A seam test drives it through the runtime's spawner
 * and real client core state, then reads the route event that comes out. A table of scripted cases
 * runs each session story against the Worker fixture, whose feature switch, recorder and
 * route-analytics queue the test controls, and then counts the chunks sent and compares the
 * warnings logged under the worker's target. Two drain tests check that drain times out and closes
 * the worker while a capture is held, and that it logs no drain failure when no session was taken.
 */
#include "gns_wire_stats_worker/gns_wire_stats_worker.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "gns_link_stats.pb.h"
#include "logging/capture.hpp"
#include "rt/mpsc.hpp"
#include "runtime/data_plane/housekeeping.hpp"
#include "runtime/data_plane/runtime_context.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "state/sessions/route_analytics.hpp"

namespace tolv::gns_wire_stats_worker {
namespace {

using namespace std::chrono_literals;
namespace api = ::tolv::api::v1;

// Only events under this target count as worker warnings, so messages from other components in the
// sink never change a case's expected list.
constexpr std::string_view kWorkerTarget = "tolv_service::gns_wire_stats_worker";
// The destination of every capture; the seam test checks the address text the report carries for
// it.
const util::SocketAddress kServer = util::SocketAddress::v4(0xC0000201u, 27015);

// A data packet whose inline blob carries instantaneous statistics with `ping_ms`.
std::vector<std::uint8_t> stats_packet(std::uint32_t ping_ms) {
  CMsgSteamSocketsUdpStats stats;
  stats.mutable_stats()->mutable_instantaneous()->set_ping_ms(ping_ms);
  const std::string blob = stats.SerializeAsString();
  // The last header byte is the blob's length, taken as one byte, and the serialized blob follows
  // it directly.
  std::vector<std::uint8_t> packet{0x81, 7, 0, 0, 0, 0, 1, static_cast<std::uint8_t>(blob.size())};
  packet.insert(packet.end(), blob.begin(), blob.end());
  return packet;
}

// Keeps the logging order, so a case fails on a missing, extra or reordered warning.
std::vector<std::string> worker_warnings(const logging::CaptureSink& capture) {
  std::vector<std::string> out;
  for (const auto& event : capture.events()) {
    if (event.target == kWorkerTarget) out.push_back(event.message);
  }
  return out;
}

// The first sync runs with the feature off and must leave the context without a worker; only after
// the switch is turned on does sync spawn one through the spawner.
TEST(GnsWireStatsWorkerSeam, TheRuntimesSpawnerReportsASessionToRouteAnalytics) {
  logging::CaptureSink capture;
  auto state = state::new_client_core_state(1);
  auto [tx, rx] = rt::mpsc::channel<state::RouteEvent>(8);
  auto recorder = std::make_shared<state::RouteAnalyticsRecorder>(tx);
  state->sessions().install_route_analytics_recorder(recorder);
  recorder->set_route_analytics_user("user-1");

  runtime::RuntimeContext ctx = runtime::new_runtime_context(state->shared_clock());
  ctx.spawn_gns_wire_stats_worker = gns_wire_stats_spawner(state);
  runtime::sync_gns_wire_stats_worker(ctx, *state);
  ASSERT_FALSE(ctx.gns_wire_stats_worker) << "no worker while the feature is off";
  state->control().set_gns_wire_stats_enabled(true);
  runtime::sync_gns_wire_stats_worker(ctx, *state);
  ASSERT_TRUE(ctx.gns_wire_stats_worker);
  auto worker = ctx.gns_wire_stats_worker;
  EXPECT_TRUE(worker->feature_enabled());

  auto session = worker->start_capture("s-1", kServer);
  ASSERT_TRUE(session);
  session->offer(stats_packet(20), runtime::kGnsDirectionOutbound, state->clock().now());
  session->offer(stats_packet(30), runtime::kGnsDirectionReturn, state->clock().now());
  session->finish("TRAFFIC_SESSION_END_REASON_IDLE_TIMEOUT");
  // Drain waits for the worker thread to finish the ended session, so the route event is already
  // queued when try_recv runs.
  worker->drain();

  auto event = rx.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->user_id, "user-1");
  // Stamped when the session ended, not when the chunk was queued.
  EXPECT_LE(event->recorded_at_ms, state::unix_millis(state->clock()));
  // Together with the check above, this bounds the stamp to at most 60 s before the current
  // wall-clock time.
  EXPECT_GE(event->recorded_at_ms + 60'000, state::unix_millis(state->clock()));
  const auto* body = std::get_if<state::WireStatsRouteEvent>(&event->body);
  ASSERT_TRUE(body && body->stats);
  EXPECT_EQ(body->stats->traffic_session_id(), "s-1");
  EXPECT_EQ(body->stats->destination_addr(), "192.0.2.1:27015");
  EXPECT_EQ(body->stats->end_reason(), "TRAFFIC_SESSION_END_REASON_IDLE_TIMEOUT");
  EXPECT_TRUE(body->stats->has_client_reported());
  EXPECT_TRUE(body->stats->has_server_reported());
  EXPECT_EQ(body->stats->snapshots_size(), 2);
  // Both offered packets count, one per direction, which gives the client and server reports
  // checked above.
  EXPECT_EQ(body->stats->health().blobs_seen(), 2u);
  // Exactly one chunk: the whole session fits in a single route event.
  EXPECT_FALSE(rx.try_recv());
  EXPECT_TRUE(capture.contains("gns wire stats session summary"));
  EXPECT_TRUE(worker_warnings(capture).empty());
}

// A worker over a scripted feature switch and route-analytics queue.
class Worker {
 public:
  // The feature lambda notes when a thread other than the test thread reads the switch, which is
  // how wait_for_worker knows the worker thread has taken a session. Each report is stamped with
  // user "user-1" and an end time of 5 ms.
  explicit Worker(std::size_t queue_capacity = 8) : channel_(rt::mpsc::channel<state::RouteEvent>(queue_capacity)) {
    recorder_ = std::make_shared<state::RouteAnalyticsRecorder>(channel_.first);
    GnsWireStatsSystem system;
    system.clock = clock_;
    system.feature = [this] {
      std::lock_guard lock(mutex_);
      if (std::this_thread::get_id() != test_thread_) {
        worker_looked_ = true;
        looked_.notify_all();
      }
      return feature_;
    };
    system.recorder = [this]() -> std::optional<GnsRouteAnalyticsRecorder> {
      if (!recorder_available) return std::nullopt;
      return GnsRouteAnalyticsRecorder{recorder_, "user-1", 5};
    };
    // The table also asserts that no drain-unavailable warning is logged, so a generous wait keeps
    // a slow run from failing that check.
    system.drain_wait = 10s;  // only a hang takes that long
    worker_ = spawn_gns_wire_stats_worker(std::move(system));
  }

  // The revision rises only on a real change. Turning the switch off and then on leaves it enabled
  // at revision 3, not the revision 1 the capture began under, so the worker drops the session
  // ("feature off and on again" expects 0 sent).
  void enable(bool on) {
    std::lock_guard lock(mutex_);
    if (feature_.enabled == on) return;
    feature_.enabled = on;
    ++feature_.revision;
  }

  // The flag is cleared before start_capture, so a later wait_for_worker returns only after the
  // worker has read the feature for this start or a later one.
  std::shared_ptr<runtime::GnsWireStatsCapture> start(std::string_view id = "s-1") {
    {
      std::lock_guard lock(mutex_);
      worker_looked_ = false;
    }
    return worker_->start_capture(id, kServer);
  }

  // Until the worker thread has looked at the feature since the last start.
  void wait_for_worker() {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(looked_.wait_for(lock, 10s, [this] { return worker_looked_; }));
  }

  void offer_stats(runtime::GnsWireStatsCapture& capture) {
    capture.offer(stats_packet(20), runtime::kGnsDirectionOutbound, clock_->now());
  }

  // Drains the receiver and counts everything in it, including the filler event from fill_queue.
  // That is why the queue-full case expects 1 sent even though the session's own chunk was
  // refused.
  std::size_t sent() {
    std::size_t n = 0;
    while (channel_.second.try_recv()) ++n;
    return n;
  }

  runtime::GnsWireStatsWorker& worker() { return *worker_; }
  // With queue capacity 1, this event occupies the only slot, so the session's chunk is refused.
  void fill_queue() { ASSERT_TRUE(channel_.first.try_send(state::RouteEvent{})); }

  // The recorder lambda reads this when a session ends; the "no recorder" case clears it before
  // starting the capture.
  bool recorder_available = true;

 private:
  std::shared_ptr<state::ManualClock> clock_ = std::make_shared<state::ManualClock>();
  std::pair<rt::mpsc::Sender<state::RouteEvent>, rt::mpsc::Receiver<state::RouteEvent>> channel_;
  std::shared_ptr<state::RouteAnalyticsRecorder> recorder_;
  std::mutex mutex_;
  std::condition_variable looked_;
  bool worker_looked_ = false;
  const std::thread::id test_thread_ = std::this_thread::get_id();
  // Starts enabled at revision 1, so a capture can be started without calling enable first.
  state::GnsWireStatsFeature feature_{.revision = 1, .enabled = true};
  std::shared_ptr<runtime::GnsWireStatsWorker> worker_;
};

TEST(GnsWireStatsWorker, SessionOutcomes) {
  struct Case {
    const char* label;
    std::function<void(Worker&)> script;
    std::vector<std::string> warnings;
    std::size_t sent;
    std::size_t queue_capacity = 8;
  };
  // An identifier of 200,000 characters makes the report chunk too large to convert, so nothing is
  // sent and a conversion failure is logged.
  const std::string long_id(200'000, 'i');
  const Case cases[] = {
      {"reported", [](Worker& w) {
         auto c = w.start();
         w.offer_stats(*c);
         c->finish("TRAFFIC_SESSION_END_REASON_SERVICE_STOPPING");
       }, {}, 1},
      {"capture dropped without an end", [](Worker& w) {
         auto c = w.start();
         w.offer_stats(*c);
         c.reset();
       }, {"gns wire stats session end unavailable"}, 0},
      {"feature off before the end", [](Worker& w) {
         auto c = w.start();
         w.offer_stats(*c);
         w.enable(false);
         c->finish("TRAFFIC_SESSION_END_REASON_CAPTURE_DISABLED");
       }, {}, 0},
      {"feature off and on again", [](Worker& w) {
         auto c = w.start();
         w.offer_stats(*c);
         w.enable(false);
         w.enable(true);
         c->finish("TRAFFIC_SESSION_END_REASON_IDLE_TIMEOUT");
       }, {}, 0},
      {"feature off, capture dropped", [](Worker& w) {
         auto c = w.start();
         w.enable(false);
         c.reset();
       }, {}, 0},
      {"no recorder", [](Worker& w) {
         w.recorder_available = false;
         auto c = w.start();
         w.offer_stats(*c);
         c->finish("TRAFFIC_SESSION_END_REASON_IDLE_TIMEOUT");
       }, {"gns wire stats analytics unavailable"}, 0},
      {"route analytics queue full", [](Worker& w) {
         w.fill_queue();
         auto c = w.start();
         w.offer_stats(*c);
         c->finish("TRAFFIC_SESSION_END_REASON_IDLE_TIMEOUT");
       }, {"gns wire stats analytics unavailable"}, 1, 1},
      {"chunk over the limit", [&long_id](Worker& w) {
         auto c = w.start(long_id);
         w.offer_stats(*c);
         c->finish("TRAFFIC_SESSION_END_REASON_IDLE_TIMEOUT");
       }, {"gns wire stats chunk conversion failed"}, 0},
      {"nothing captured", [](Worker& w) {
         w.start()->finish("TRAFFIC_SESSION_END_REASON_IDLE_TIMEOUT");
       }, {}, 0},
      {"feature off at the start", [](Worker& w) {
         w.enable(false);
         EXPECT_FALSE(w.start());
         w.enable(true);
         auto c = w.start();
         w.offer_stats(*c);
         c->finish("TRAFFIC_SESSION_END_REASON_IDLE_TIMEOUT");
       }, {}, 1},
      {"a fifth waiting session", [](Worker& w) {
         std::vector<std::shared_ptr<runtime::GnsWireStatsCapture>> captures{w.start("s-0")};
         w.wait_for_worker();
         for (int i = 1; i <= 4; ++i) captures.push_back(w.start("s-" + std::to_string(i)));
         EXPECT_FALSE(w.start("s-5")) << "refused";
         for (auto& c : captures) {
           ASSERT_TRUE(c);
           w.offer_stats(*c);
           c->finish("TRAFFIC_SESSION_END_REASON_IDLE_TIMEOUT");
         }
       }, {"gns wire stats worker queue full"}, 5},
  };
  for (const Case& c : cases) {
    logging::CaptureSink capture;
    std::size_t sent = 0;
    {
      // A fresh fixture and sink for each case. The Worker is destroyed before the warnings are
      // compared.
      Worker w(c.queue_capacity);
      c.script(w);
      w.worker().drain();
      sent = w.sent();
    }
    EXPECT_EQ(worker_warnings(capture), c.warnings) << c.label;
    EXPECT_EQ(sent, c.sent) << c.label;
    // The field checks apply only to cases whose sole warning is the one named.
    if (c.warnings == std::vector<std::string>{"gns wire stats worker queue full"}) {
      EXPECT_EQ(capture.find("gns wire stats worker queue full").at(0).field("skipped_sessions"), "1");
    }
    if (c.warnings == std::vector<std::string>{"gns wire stats analytics unavailable"}) {
      const auto event = capture.find("gns wire stats analytics unavailable").at(0);
      EXPECT_EQ(event.field("traffic_session_id"), "s-1") << c.label;
      EXPECT_EQ(event.field("snapshot_chunk_index"), "0") << c.label;
      EXPECT_EQ(event.field("snapshot_chunk_count"), "1") << c.label;
    }
    // No case may need the drain to time out.
    EXPECT_FALSE(capture.contains("gns wire stats worker drain unavailable")) << c.label;
  }
}

// A capture that is never finished keeps the worker busy, so the 50 ms drain logs one timeout and
// closes the worker to new sessions. The held capture is finished only afterwards.
TEST(GnsWireStatsWorker, DrainWhileASessionIsHeldTimesOut) {
  logging::CaptureSink capture;
  auto state = state::new_client_core_state(1);
  state->control().set_gns_wire_stats_enabled(true);
  GnsWireStatsSystem system = gns_wire_stats_system(state);
  system.drain_wait = 50ms;
  auto worker = spawn_gns_wire_stats_worker(system);
  ASSERT_TRUE(worker);
  auto held = worker->start_capture("s-1", kServer);
  ASSERT_TRUE(held);
  worker->drain();
  const auto events = capture.find("gns wire stats worker drain unavailable");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("error"), "timed out waiting on channel");
  // Closed: no further session is taken.
  EXPECT_FALSE(worker->start_capture("s-2", kServer));
  held->finish("TRAFFIC_SESSION_END_REASON_SERVICE_STOPPING");
}

TEST(GnsWireStatsWorker, AnIdleWorkerDrainsAtOnce) {
  logging::CaptureSink capture;
  auto state = state::new_client_core_state(1);
  // The feature is never enabled here, so the worker takes no session before drain is called.
  GnsWireStatsSystem system = gns_wire_stats_system(state);
  system.drain_wait = 10s;
  spawn_gns_wire_stats_worker(system)->drain();
  EXPECT_FALSE(capture.contains("gns wire stats worker drain unavailable"));
}

}  // namespace
}  // namespace tolv::gns_wire_stats_worker
