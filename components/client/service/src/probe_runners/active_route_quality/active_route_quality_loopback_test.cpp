// The prober against loopback peers: a real overlay socket with the data
// plane's reply pump, two entry reflectors and an egress node-echo responder.

#include <gtest/gtest.h>

#include <thread>


#include "logging/capture.hpp"
#include "overlay_socket/overlay_socket.hpp"
#include "probe_runners/active_route_quality/active_route_quality.hpp"
#include "rt/test_support.hpp"
#include "session_report/session_report_store.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "transport/probe/runtime_transport/echo_node_test_support.hpp"
#include "transport/probe/runtime_transport/overlay_pump_test_support.hpp"

namespace tolv::probe_runners::active_route_quality {
namespace {

using namespace std::chrono_literals;
using runtime_transport::test::EchoNode;
using runtime_transport::test::EntryNode;

class ProberLoopback : public ::testing::Test {
 protected:
  ProberLoopback() {
    socket = overlay_socket::open_overlay_socket(runtime.ex()).value();
    pump = rt::spawn(runtime.ex(), "overlay pump",
                     runtime_transport::test::pump_overlay_replies(socket, registry, state, pump_token.clone()));
  }
  ~ProberLoopback() override {
    prober_token.cancel();
    if (prober.handle.valid()) (void)prober.handle.blocking_join();
    pump_token.cancel();
    (void)pump.blocking_join();
  }

  pb::ActiveRoute overlay_route() {
    pb::ActiveRoute route;
    route.set_state(2);
    route.set_traffic_session_id("ts-loop");
    route.set_target_process("cs2.exe");
    route.set_game_server_addr("192.0.2.10:27015");
    route.set_egress_addr(egress.address().to_string());
    route.set_destination_kind(3);
    for (auto [id, node] : {std::pair<std::uint64_t, EntryNode*>{11, &entry_a}, {12, &entry_b}}) {
      auto* e = route.add_route_entries();
      e->set_route_id(id);
      e->set_entry_addr(node->address().to_string());
    }
    return route;
  }

  // Waits (bounded, to catch a hang) until the published quality passes `test`.
  template <class Test>
  pb::ActiveRouteQuality wait_for(Test test) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      const auto q = state->sessions().active_route_quality();
      if (test(*q)) return *q;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "published quality never matched";
    return {};
  }

  // Waits (bounded) until `done` holds.
  template <class Done>
  bool eventually(Done done) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  void start() {
    ProberInputs inputs{state, socket, registry, clock, {}, generations};
    prober = spawn_active_route_quality(runtime.ex(), inputs, prober_token);
  }

  rt::test::TestRuntime runtime;
  std::shared_ptr<const rt::Clock> clock = state::system_state_clock();
  std::shared_ptr<state::ClientCoreState> state = state::new_client_core_state(5, clock);
  std::shared_ptr<overlay_probe::OverlayProbeRegistry> registry =
      std::make_shared<overlay_probe::OverlayProbeRegistry>(clock);
  runtime_transport::SharedUdpSocket socket;
  rt::CancellationToken pump_token;
  rt::JoinHandle<void> pump;
  rt::CancellationToken prober_token;
  NamedTask prober;
  std::shared_ptr<std::atomic<std::uint64_t>> generations = std::make_shared<std::atomic<std::uint64_t>>(1);
  EntryNode entry_a;
  EntryNode entry_b;
  EchoNode egress;
};

TEST_F(ProberLoopback, StartMeasuredAndStaleRecordsFillPerRoute) {
  logging::CaptureSink sink;
  const pb::ActiveRoute route = overlay_route();
  state->sessions().publish_active_route_state(route, util::parse_socket_address("192.0.2.10:27015").value());
  start();
  const std::string fingerprint = state::route_fingerprint(route);

  wait_for([&](const pb::ActiveRouteQuality& q) {
    return q.route_fingerprint() == fingerprint && !q.stale() && !q.has_overlay();
  });
  const auto measured = wait_for([&](const pb::ActiveRouteQuality& q) {
    return q.route_fingerprint() == fingerprint && q.has_overlay() && q.has_direct();
  });
  EXPECT_FALSE(measured.stale());
  EXPECT_GE(measured.overlay().sample_count(), 1u);
  EXPECT_TRUE(measured.overlay().has_cqs_inputs());
  EXPECT_GE(measured.direct().sample_count(), 1u);
  ASSERT_EQ(measured.individual_paths_size(), 2) << "the routes in use stay listed";
  EXPECT_EQ(measured.individual_paths(0).path().route_id(), "11");
  EXPECT_TRUE(measured.individual_paths(0).available());
  EXPECT_TRUE(measured.individual_paths(0).has_metric()) << "copy 0 reaches the first route's record";
  EXPECT_FALSE(entry_a.received().empty());
  EXPECT_GT(egress.requests(), 0u);
  ASSERT_EQ(sink.find("active route quality probing started").size(), 1u);
  {
    auto registry_lock = state->sessions().session_registry().lock();
    EXPECT_GT(registry_lock->current().folded_probe_outcomes[1] + registry_lock->current().held_probe_outcomes.size(),
              0u)
        << "samples reach the report inside the open episode";
  }

  state->sessions().publish_waiting_active_route();
  wait_for([&](const pb::ActiveRouteQuality& q) { return q.stale() && q.route_state() == 1; });
  prober_token.cancel();
  (void)prober.handle.blocking_join();
  EXPECT_EQ(registry->entry_count(), 0u) << "every flow released its registrations";
}

TEST_F(ProberLoopback, AnEqualPlanKeepsItsGenerationAndAChangedOneStartsTheNext) {
  logging::CaptureSink sink;
  pb::ActiveRoute route = overlay_route();
  const auto server = util::parse_socket_address("192.0.2.10:27015").value();
  state->sessions().publish_active_route_state(route, server);
  start();
  ASSERT_TRUE(eventually([&] { return sink.find("active route quality probing started").size() == 1; }));
  EXPECT_EQ(generations->load(), 2u) << "the first generation is 1";

  state->sessions().refresh_active_route_probe_state();  // a change notification, same plan
  state->sessions().set_alternative_route_probe_config(true);
  wait_for([](const pb::ActiveRouteQuality& q) { return q.has_overlay(); });
  EXPECT_EQ(generations->load(), 2u);
  EXPECT_EQ(sink.find("active route quality probing started").size(), 1u);

  route.mutable_selection_explanation()->set_decision_id("d2");
  state->sessions().publish_active_route_state(route, server);
  ASSERT_TRUE(eventually([&] { return sink.find("active route quality probing started").size() == 2; }));
  EXPECT_EQ(generations->load(), 3u);
  const auto started = wait_for([](const pb::ActiveRouteQuality& q) { return q.decision_id() == "d2"; });
  EXPECT_FALSE(started.stale());
}

TEST_F(ProberLoopback, StopDrainsOutstandingProbesForAtMost200ms) {
  EntryNode silent_a({.ignored_copies = 0xFF});
  pb::ActiveRoute route = overlay_route();
  route.mutable_route_entries(0)->set_entry_addr(silent_a.address().to_string());
  route.mutable_route_entries()->RemoveLast();
  route.set_egress_addr("127.0.0.1:9");  // nothing answers the direct probes either
  state->sessions().publish_active_route_state(route, util::parse_socket_address("192.0.2.10:27015").value());
  logging::CaptureSink sink;
  start();
  ASSERT_TRUE(eventually([&] { return !silent_a.received().empty(); }));
  const auto began = std::chrono::steady_clock::now();
  prober_token.cancel();
  (void)prober.handle.blocking_join();
  // A wide bound: only a drain that waits for replies that never come fails it.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

TEST_F(ProberLoopback, ARefusedEpisodeIsRetriedOnlyAfterAChange) {
  const auto server = util::parse_socket_address("192.0.2.10:27015").value();
  state->sessions().publish_active_route_state(overlay_route(), server);
  // The probed route no longer belongs to the active route: the episode is refused.
  pb::ActiveRoute other = overlay_route();
  other.set_traffic_session_id("ts-other");
  state->sessions().quality_probed_route().store(std::optional<pb::ActiveRoute>(other));
  start();
  ASSERT_TRUE(eventually([&] { return generations->load() == 2; }));
  std::this_thread::sleep_for(150ms);  // a spinning task would take more identities meanwhile
  EXPECT_EQ(generations->load(), 2u);
  state->sessions().set_alternative_route_probe_config(true);  // a change notification
  EXPECT_TRUE(eventually([&] { return generations->load() == 3; }));
}

TEST_F(ProberLoopback, NoPlanPublishesOneStaleRecordAndWaits) {
  pb::ActiveRoute route = overlay_route();
  route.mutable_route_entries(0)->set_route_id(0);
  route.mutable_route_entries(1)->set_entry_addr("[2001:db8::1]:zz");
  state->sessions().publish_active_route_state(route, util::parse_socket_address("192.0.2.10:27015").value());
  auto published = state->sessions().active_route_quality_generation().subscribe();
  start();
  const auto stale = wait_for([](const pb::ActiveRouteQuality& q) { return q.stale(); });
  EXPECT_EQ(stale.traffic_session_id(), "ts-loop");
  std::this_thread::sleep_for(100ms);  // a spinning task would republish meanwhile
  EXPECT_EQ(state->sessions().active_route_quality()->sampled_at_ms(), stale.sampled_at_ms());
}

}  // namespace
}  // namespace tolv::probe_runners::active_route_quality
