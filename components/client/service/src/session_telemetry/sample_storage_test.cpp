// The sample and session storage worker over the real database thread on a file of its
// own, with a manual clock: what it writes at start, on each event and at its end, in
// which order, and how it reports failures. Rows are read back with SQL.

#include "session_telemetry/sample_storage.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rt/mpsc.hpp"
#include "session_telemetry/db_relay_test_support.hpp"
#include "session_telemetry/telemetry_test_support.hpp"
#include "session_telemetry_db/telemetry_db_test_support.hpp"
#include "state/client_core_state.hpp"
#include "state/sessions/route_analytics.hpp"
#include "state/state_test_support.hpp"

namespace tolv::session_telemetry {
namespace {

using namespace std::chrono_literals;
using Source = StorageEvent::Source;
using state::test::wait_until;
using Relay = test::TelemetryDbRelay;

// Index of each request kind in the relay's log, used with relay_.seen(kind) and count().
constexpr std::size_t kStarted = test::kind_index<session_telemetry_db::StartedSession>();
constexpr std::size_t kFlush = test::kind_index<session_telemetry_db::FlushBatch>();
constexpr std::size_t kSamples = test::kind_index<session_telemetry_db::NetworkSamples>();
constexpr std::size_t kPrune = test::kind_index<session_telemetry_db::Prune>();

DesktopAuthStatus signed_in(std::string user) { return {.user_id = std::move(user), .signed_in = true}; }

class SampleStorage : public session_telemetry_db::TelemetryDbTest {
 protected:
  // Cancels and joins any worker still running when a test ends.
  ~SampleStorage() override { stop(); }

  // The overlay session s1 under decision d1, as the runtime publishes it.
  void begin_session() {
    auto decision = std::make_shared<state::DecisionRecord>();
    decision->set_decision_id("d1");
    // Stores a destination route under decision d1 before the active route is published.
    state_->packet_path().store_destination_route(*state::test::kServer.v4_bits(), 5, decision,
                                                  state::test::kServer, state::kGameModeMatchmaking,
                                                  state::ForwardingDecisionReason::None);
    auto route = test::overlay_route("s1");
    // The copy plan is cleared so a later set_loss_mitigation shows up as a change.
    route.clear_current_copy_plan();
    auto& explanation = *route.mutable_selection_explanation();
    explanation.set_selected_transport(state::kTransportOverlay);
    explanation.set_provenance(1);
    state_->sessions().publish_active_route_state(route, state::test::kServer);
  }
  // A sample of s1 taken at `at_s` seconds after the test's start.
  void sample(std::uint64_t at_s) {
    // Sample times are offsets from the database fixture's kTestNowMs.
    const std::uint64_t at = session_telemetry_db::kTestNowMs + at_s * 1000;
    const auto route = state_->sessions().active_route().load();
    // Route quality is recorded before the counters are published; publishing the counters is what
    // raises the kPacketMetrics event.
    state_->sessions().record_active_route_quality(test::route_quality(*route, at));
    state_->sessions().publish_packet_metrics(test::packet_metrics("s1", at));
  }

  SampleStorageInputs inputs() {
    // The slot starts with no batch, location lookup or match state, so record_session_start skips
    // both lookups.
    return SampleStorageInputs{.state = state_,
                               .auth_status = auth_.second,
                               .policy = policy_.second,
                               .token = token_,
                               .slot = TelemetryBatchSlot{.active_batch = std::nullopt,
                                                          .db = relay_.db(),
                                                          .upload_kick = kick_.first,
                                                          .location_lookup = nullptr,
                                                          .match_state = nullptr},
                               .clock = clock_};
  }
  void run() { worker_.emplace(rt::spawn(runtime_.executor(), "sample storage", run_sample_storage(inputs()))); }
  // Cancels before joining; without the cancel, blocking_join would wait on a worker that never
  // ends.
  void stop() {
    token_.cancel();
    if (worker_) {
      ASSERT_TRUE(worker_->blocking_join());
    }
    worker_.reset();
  }

  std::size_t count(std::size_t kind) const { return relay_.seen(kind).size(); }
  // Polls until the relay has seen at least n requests of that kind.
  void wait_for(std::size_t kind, std::size_t n) {
    wait_until([&] { return count(kind) >= n; }, "telemetry database requests");
  }
  // Returns once every event published before it has been handled: the active-route
  // change it makes records a session start, and comes after the packet counters. No
  // other active-route change may be pending.
  void barrier() {
    // Works because of the biased order: the route event ranks after auth, policy and packet
    // metrics. Once its session start reaches the relay, those earlier events have been handled.
    const std::size_t before = count(kStarted);
    state_->sessions().republish_route_state();
    wait_for(kStarted, before + 1);
  }
  // Reads the analytics flag the worker sets through set_session_reporting_enabled.
  bool session_reporting() { return state_->sessions().route_state().lock()->analytics_enabled; }

  // Uses the base fixture's clock, so the state store and worker share the manual time.
  std::shared_ptr<state::ClientCoreState> state_ = state::new_client_core_state(1, clock_);
  session_telemetry_db::SessionTelemetryDb real_ = start();
  // The relay wraps the real database; it logs every request and can fail or hold answers.
  Relay relay_{runtime_, clock_, real_};
  std::pair<rt::watch::Sender<DesktopAuthStatus>, DesktopAuthStatusReceiver> auth_ =
      rt::watch::channel(signed_in("user-1"));
  std::pair<rt::watch::Sender<TelemetryPolicy>, rt::watch::Receiver<TelemetryPolicy>> policy_ =
      rt::watch::channel(TelemetryPolicy{});
  // The worker signals uploads on this channel; the tests read the receiving end.
  std::pair<UploadKickSender, UploadKickReceiver> kick_ = rt::mpsc::channel<UploadSignal>(kUploadKickCapacity);
  rt::CancellationToken token_;
  std::optional<rt::JoinHandle<void>> worker_;
};

// Start trace: sample(1) opens a batch, then the session start is written, the empty ended-session
// queue is checked, and the first prune runs at once while keeping that batch. stop then flushes
// it with reason 6.
TEST_F(SampleStorage, StartAndShutdown) {
  begin_session();
  sample(1);
  run();
  wait_for(kPrune, 1);
  EXPECT_TRUE(session_reporting());
  const auto started = relay_.seen(kStarted);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].user_id, "user-1");
  // The opening sample makes no request of its own, so the start is first in the log.
  EXPECT_EQ(relay_.seen()[0].kind, kStarted) << "the session start comes before the first prune";
  const auto pruned = relay_.seen(kPrune);
  ASSERT_TRUE(pruned[0].keep_event_id) << "the batch opened at start is kept";
  EXPECT_TRUE(kick_.second.try_recv()) << "a stored start wakes the upload";
  EXPECT_EQ(number("SELECT started_at_ms FROM game_sessions WHERE user_id = 'user-1' AND traffic_session_id = 's1'"),
            static_cast<std::int64_t>(*state_->sessions().traffic_session_started_at("s1")));

  stop();
  EXPECT_FALSE(session_reporting());
  const auto flushed = relay_.seen(kFlush);
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0].flush_reason, 6);
  EXPECT_EQ(flushed[0].event_id, *pruned[0].keep_event_id);
  EXPECT_EQ(texts("SELECT flush_reason || ':' || user_id || ':' || traffic_session_id FROM analytics_outbox"),
            std::vector<std::string>{"6:user-1:s1"});
  // The single sample(1) row, written by the shutdown flush.
  EXPECT_EQ(number("SELECT COUNT(*) FROM network_samples WHERE event_id = ?1", {flushed[0].event_id}), 1);
}

// A signed-out status gives no telemetry user, so only the prune reaches the database, and it
// keeps no batch because none was opened.
TEST_F(SampleStorage, WithoutAUserOnlyMaintenance) {
  auth_.first.send(DesktopAuthStatus{.user_id = "user-1", .signed_in = false});
  begin_session();
  sample(1);
  run();
  wait_for(kPrune, 1);
  stop();
  ASSERT_EQ(relay_.seen().size(), 1u) << "no sample, no session start";
  EXPECT_FALSE(relay_.seen(kPrune)[0].keep_event_id);
  EXPECT_EQ(number("SELECT COUNT(*) FROM game_sessions"), 0);
}

// Trace: samples 1–3 are in the batch at the 10 s tick, so 3 rows are written. Samples 4–5 go out
// at 20 s under the same event id. At 900 s nothing is new, and the second prune follows the first
// by exactly 900 s.
TEST_F(SampleStorage, TicksWriteOnlyNewSamplesAndPruneEveryFifteenMinutes) {
  begin_session();
  sample(1);
  run();
  wait_for(kPrune, 1);
  for (std::uint64_t at : {2, 3}) {
    sample(at);
    barrier();
  }
  clock_->advance(10s);
  wait_for(kSamples, 1);
  for (std::uint64_t at : {4, 5}) {
    sample(at);
    barrier();
  }
  clock_->advance(10s);
  wait_for(kSamples, 2);
  // Every sample is written now: the tick at 900 s writes nothing before the prune.
  clock_->advance(880s);
  wait_for(kPrune, 2);

  const auto written = relay_.seen(kSamples);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].samples, 3u);
  EXPECT_EQ(written[1].samples, 2u);
  EXPECT_EQ(written[1].event_id, written[0].event_id);
  const auto pruned = relay_.seen(kPrune);
  EXPECT_EQ(pruned[1].at - pruned[0].at, 900s);
  EXPECT_EQ(pruned[1].keep_event_id, written[0].event_id);
  EXPECT_EQ(number("SELECT COUNT(*) FROM network_samples WHERE event_id = ?1", {written[0].event_id}), 5);
  EXPECT_EQ(number("SELECT COUNT(*) FROM analytics_outbox"), 0) << "a storage write closes no batch";

  stop();
  // The shutdown flush leaves 5 rows, not 10.
  EXPECT_EQ(number("SELECT COUNT(*) FROM network_samples WHERE event_id = ?1", {written[0].event_id}), 5)
      << "the flush replaces the written samples";
}

TEST_F(SampleStorage, TheAuthenticationChangeComesFirst) {
  begin_session();
  sample(1);
  run();
  wait_for(kPrune, 1);
  // A hold set before the prune's answer went out would hold the prune instead.
  wait_until([this] { return relay_.all_answered(); }, "the prune's answer");
  // While held, the worker sits in its write, so the three events below all queue behind it.
  relay_.hold(true);
  const std::size_t before = relay_.seen().size();
  state_->sessions().republish_route_state();
  wait_for(kStarted, 2);
  // While the worker waits for that write: another user, new counters, a route change.
  auth_.first.send(signed_in("user-2"));
  sample(2);
  state_->sessions().republish_route_state();
  relay_.hold(false);
  wait_for(kStarted, 4);
  stop();

  const auto seen = relay_.seen();
  ASSERT_EQ(seen.size(), before + 5);
  EXPECT_EQ(seen[before + 1].kind, kFlush);
  EXPECT_EQ(seen[before + 1].user_id, "user-1");
  EXPECT_EQ(seen[before + 1].flush_reason, 6);
  EXPECT_EQ(seen[before + 1].samples, 1u) << "the new counters belong to the new user";
  EXPECT_EQ(seen[before + 2].kind, kStarted);
  EXPECT_EQ(seen[before + 2].user_id, "user-2");
  EXPECT_EQ(seen[before + 3].kind, kStarted);
  EXPECT_EQ(seen[before + 4].kind, kFlush);
  EXPECT_EQ(seen[before + 4].user_id, "user-2");
  EXPECT_EQ(texts("SELECT user_id || ':' || flush_reason FROM analytics_outbox ORDER BY user_id"),
            (std::vector<std::string>{"user-1:6", "user-2:6"}));
}

// Trace: the initial start fails and logs. The empty ended-session pass succeeds and re-arms the
// warning. Two failing barriers then log once, a passing tick re-arms, and one more failure logs
// the third warning. 890 s more reaches the second prune.
TEST_F(SampleStorage, OneWarningPerRunOfWriteFailures) {
  const auto logged = [this](std::string_view message, std::size_t n) {
    wait_until([&] { return capture_.find(message).size() >= n; }, message);
  };
  relay_.answer(Relay::Answer::kFail);
  begin_session();
  sample(1);
  run();  // the session start fails; storing the ended sessions then succeeds
  logged("session telemetry prune failed", 1);
  barrier();
  barrier();  // two failures in a row
  relay_.answer(Relay::Answer::kPass);
  clock_->advance(10s);
  wait_for(kSamples, 1);  // a success
  EXPECT_EQ(capture_.find("session telemetry write failed").size(), 2u);
  relay_.answer(Relay::Answer::kFail);
  barrier();
  logged("session telemetry write failed", 3);
  clock_->advance(890s);
  logged("session telemetry prune failed", 2);

  const auto written = capture_.find("session telemetry write failed");
  EXPECT_EQ(written.size(), 3u);
  // The error text the relay returns in fail mode.
  EXPECT_EQ(written[0].field("error"), "disk I/O error");
  EXPECT_EQ(written[0].target, "tolv_service::session_telemetry");
  EXPECT_EQ(capture_.find("session telemetry prune failed").size(), 2u) << "every failed prune";
  relay_.answer(Relay::Answer::kPass);
}

TEST_F(SampleStorage, PolicySwitchesSamplesAndRouteAnalytics) {
  auto events = rt::mpsc::channel<state::RouteEvent>(16);
  // The recorder's events are read back to count OverlayDetailRouteEvent entries.
  state_->sessions().install_route_analytics_recorder(
      std::make_shared<state::RouteAnalyticsRecorder>(std::move(events.first)));
  state_->api().set_api_session("https://api.example", state::test::token_with_subject("user-1"), false, 0);
  state_->sessions().set_desktop_user_id("user-1");
  const auto loss_mitigation_events = [&events] {
    std::size_t n = 0;
    while (auto event = events.second.try_recv()) n += std::holds_alternative<state::OverlayDetailRouteEvent>(event->body);
    return n;
  };
  begin_session();
  sample(1);
  // Session reporting is off until the worker applies the policy.
  EXPECT_EQ(loss_mitigation_events(), 0u) << "nothing recorded before telemetry is on";
  run();
  wait_for(kPrune, 1);
  EXPECT_EQ(loss_mitigation_events(), 1u);
  // The loss-mitigation change changes the route's copy plan, which the recorder sees and the
  // worker handles as a route change.
  ASSERT_TRUE(state_->sessions().set_loss_mitigation(0x3e, (5 + 1) << 1));
  EXPECT_EQ(loss_mitigation_events(), 1u) << "a copy-plan change with the policy on";
  wait_for(kStarted, 2);  // the route changed with its copy plan

  // Turning the policy off closes the batch. Session starts still happen, since they need only a
  // user, but samples do not.
  policy_.first.send(TelemetryPolicy{.interval_ms = 180'000, .enabled = false});
  barrier();
  ASSERT_EQ(relay_.seen(kFlush).size(), 1u);
  EXPECT_EQ(relay_.seen(kFlush)[0].flush_reason, 6);
  ASSERT_TRUE(state_->sessions().set_loss_mitigation(0x3e, (9 + 1) << 1));
  EXPECT_EQ(loss_mitigation_events(), 0u) << "none with the policy off";
  wait_for(kStarted, 4);
  sample(2);
  barrier();

  // On again, with batches of at most 2 s: a sample at once, the next one 3 s later
  // closes the batch by its age.
  policy_.first.send(TelemetryPolicy{.interval_ms = 2'000, .enabled = true});
  barrier();
  sample(5);
  barrier();
  stop();
  const auto flushed = relay_.seen(kFlush);
  ASSERT_EQ(flushed.size(), 3u);
  EXPECT_EQ(flushed[1].flush_reason, 2);
  EXPECT_EQ(flushed[1].samples, 1u) << "the sample taken when the policy came back";
  EXPECT_EQ(flushed[2].flush_reason, 6);
  // One row from the first batch, one from the reopened batch and one from the final batch;
  // sample(2), taken while off, is absent.
  EXPECT_EQ(number("SELECT COUNT(*) FROM network_samples"), 3) << "nothing of the time off";
}

TEST_F(SampleStorage, NoSessionStartForAWaitingOrUnnamedRoute) {
  begin_session();
  sample(1);
  run();
  wait_for(kPrune, 1);
  struct Case {
    const char* name;
    std::int32_t state;
    const char* session;
  };
  std::uint64_t at = 1;
  std::size_t ticks = 0;
  // State 1 and an empty session id are both rejected by record_session_start.
  for (const Case c : {Case{"waiting", 1, "s1"}, Case{"no session id", 2, ""}}) {
    SCOPED_TRACE(c.name);
    sample(++at);
    barrier();
    const std::size_t starts = count(kStarted);
    auto route = *state_->sessions().active_route().load();
    const auto kept = route;
    route.set_state(c.state);
    route.set_traffic_session_id(c.session);
    state_->sessions().active_route().store(route);
    state_->sessions().republish_route_state();
    // The storage tick writes the new sample after the route change was handled.
    clock_->advance(10s);
    wait_for(kSamples, ++ticks);
    EXPECT_EQ(count(kStarted), starts);
    // Restores the route, so the next case's barrier gets a session start.
    state_->sessions().active_route().store(kept);
  }
}

TEST_F(SampleStorage, EventsComeInTheirOrder) {
  begin_session();
  SampleStorageInputs in = inputs();
  // The source is built directly, without a worker, so each test step pulls one event.
  auto events = rt::block_on(runtime_.executor(),
                             [](SampleStorageInputs& in) -> boost::asio::awaitable<std::shared_ptr<StorageEventSource>> {
                               co_return std::make_shared<StorageEventSource>(co_await boost::asio::this_coro::executor,
                                                                              in);
                             }(in));
  const auto next = [&] {
    return rt::spawn(runtime_.executor(), "next storage event",
                     [](std::shared_ptr<StorageEventSource> source) -> boost::asio::awaitable<StorageEvent> {
                       co_return co_await source->next_storage_event();
                     }(events));
  };
  const auto take = [&] {
    auto event = next().blocking_join();
    EXPECT_TRUE(event);
    return event ? *event : StorageEvent{};
  };

  // Everything at once: each source in its turn.
  clock_->advance(10s);
  state_->sessions().finalize_traffic_session(state::test::ended_session("s0", 9'000));
  state_->sessions().republish_route_state();
  sample(1);
  policy_.first.send(TelemetryPolicy{.interval_ms = 60'000, .enabled = true});
  auth_.first.send(signed_in("user-2"));
  std::vector<Source> order;
  for (int i = 0; i < 7; ++i) {
    const StorageEvent event = take();
    EXPECT_FALSE(event.publisher_gone);
    order.push_back(event.source);
    // event() leaves these two unseen, so the test marks them as the worker's borrow_and_update
    // would.
    if (event.source == Source::kAuthStatus) in.auth_status.mark_seen();
    if (event.source == Source::kPolicy) in.policy.mark_seen();
  }
  EXPECT_EQ(order, (std::vector{Source::kAuthStatus, Source::kPolicy, Source::kPacketMetrics, Source::kActiveRoute,
                                Source::kTrafficSessionEnded, Source::kStorageTick, Source::kPruneTick}));

  // Missed ticks are skipped: 900 s later one storage tick and one prune.
  clock_->advance(900s);
  EXPECT_EQ(take().source, Source::kStorageTick);
  EXPECT_EQ(take().source, Source::kPruneTick);
  auto waiting = next();
  // A registered sleeper shows the call is parked until 920 s.
  wait_until([&] { return clock_->sleepers() >= 1; }, "the wait for the next tick");
  EXPECT_FALSE(waiting.is_finished());
  clock_->advance(10s);
  EXPECT_EQ(waiting.blocking_join()->source, Source::kStorageTick);

  {
    // Dropping the policy sender at the end of the scope closes the watch.
    auto gone = std::move(policy_.first);
  }
  // With no unread value left, the closed policy watch reports publisher_gone.
  const StorageEvent gone = take();
  EXPECT_EQ(gone.source, Source::kPolicy);
  EXPECT_TRUE(gone.publisher_gone);
  token_.cancel();
  EXPECT_EQ(take().source, Source::kCancelled);
}

}  // namespace
}  // namespace tolv::session_telemetry
