/*
 * Exercises the destination probe legs end to end against in-process fake nodes on a test runtime.
 * Each LegTest builds requests bound to one OverlayPump, whose state, registry, socket and clock
 * the legs share. Tests read the state's outcome counters per surface, often as a before/after
 * difference, so cases in a loop stay independent. EchoNode answers direct node-echo probes and
 * EntryNode receives overlay probes, in modes that drop, misroute or alter replies. kShort keeps
 * every run at ten attempts, so counts such as ten replies or ten timeouts come straight from it.
 */
#include "probe_runners/destination_probe/destination_legs.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/capture.hpp"
#include "rt/rwlock.hpp"
#include "probe_runners/destination_probe/overlay_pump_test_support.hpp"
#include "state/probing/first_mile.hpp"
#include "state/probing/probe_pause.hpp"
#include "transport/probe/runtime_transport/echo_node_test_support.hpp"

namespace tolv::probe_runners {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using probe_observability::ProbeSurface;
using runtime_transport::test::EchoNode;
using runtime_transport::test::EntryNode;
namespace api = tolv::api::v1;

// 10 attempts 22.2 ms apart, each waiting 60 ms.
const LegScheduleParams kShort{200, 60, 10, 50};

// Holds one runtime and one pump per test, so counter totals start fresh in each test but
// accumulate across runs within it.
class LegTest : public ::testing::Test {
 protected:
  // Both legs count into the state's shared counters, each on its own surface, which counted()
  // reads back.
  LegCounting counting(ProbeSurface surface) { return {pump.state->probing().probe_outcome_counters(), surface}; }
  probe_observability::ProbeOutcomeSnapshot counted(ProbeSurface surface) {
    return pump.state->probing().probe_outcome_counters()->read(surface);
  }
  // Every direct request uses kShort, so its results should report plan_leg(kShort) as their
  // planned schedule.
  DirectLegRequest direct(api::DestinationDirectMeasurementContext context,
                          std::optional<SteamworksSnapshotView> snapshot = std::nullopt) {
    return DirectLegRequest{.counting = counting(ProbeSurface::DirectVsOverlayDirect),
                            .steamworks_snapshot = std::move(snapshot),
                            .context = std::make_shared<const api::DestinationDirectMeasurementContext>(context),
                            .schedule = kShort,
                            .clock = pump.clock};
  }
  OverlayLegRequest overlay(std::vector<runtime_transport::OverlayTarget> targets,
                            runtime_transport::OverlayCopyMode mode = {}) {
    return OverlayLegRequest{.copy_plan = mode,
                             .targets = std::move(targets),
                             .registry = pump.registry,
                             .overlay_socket = pump.socket,
                             .state = pump.state,
                             .counting = counting(ProbeSurface::DirectVsOverlayOverlay),
                             .clock = pump.clock};
  }
  static runtime_transport::OverlayTarget target_of(const EntryNode& node, std::uint64_t route) {
    return {node.address(), route, {10, 1, 2, 3}};
  }

  // Declared before pump, so it is constructed first, since pump is built from it, and destroyed
  // after pump.
  rt::test::TestRuntime runtime;
  test::OverlayPump pump{runtime};
};

// Empty strings leave the target fields unset, so the has_ checks in representative_target see
// them as absent.
api::DestinationDirectMeasurementContext context(api::DirectMeasurementStrategy strategy, std::string pop = "",
                                                 std::string egress = "", std::string ingress = "") {
  api::DestinationDirectMeasurementContext c;
  c.set_direct_measurement_strategy(strategy);
  c.set_destination_pop_id(pop);
  if (!egress.empty()) c.mutable_representative_egress_node_echo_target()->set_addr(egress);
  if (!ingress.empty()) c.mutable_representative_ingress_node_echo_target()->set_addr(ingress);
  return c;
}

// Every case ends before any probe is sent, so sent stays 0 and no statistics, p95 or revisions
// appear.
TEST_F(LegTest, DirectLegWithoutProbingAnswersByStrategyAndTarget) {
  struct Case {
    const char* what;
    api::DestinationDirectMeasurementContext context;
    std::optional<SteamworksSnapshotView> snapshot;
    MeasurementStatus status;
    InsufficientReason reason;
    RttBasis basis;
    std::uint64_t unavailable;
  };
  const auto sdr = api::DIRECT_MEASUREMENT_STRATEGY_STEAMWORKS_SDR;
  const auto pendra = api::DIRECT_MEASUREMENT_STRATEGY_PENDRA_REPRESENTATIVE_NODE_ECHO;
  const SteamworksSnapshotView snap{"fra", 37};
  // Cases with no snapshot basis report RttBasis::Packet. Number 7 is an undefined strategy and
  // takes the default branch. The two pendra target strings fail to parse as socket addresses.
  const std::vector<Case> cases = {
      {"unspecified", context(api::DIRECT_MEASUREMENT_STRATEGY_UNSPECIFIED), {}, MeasurementStatus::Unavailable,
       InsufficientReason::UnsupportedStrategy, RttBasis::Packet, 1},
      {"unavailable", context(api::DIRECT_MEASUREMENT_STRATEGY_UNAVAILABLE), {}, MeasurementStatus::Unavailable,
       InsufficientReason::UnsupportedStrategy, RttBasis::Packet, 1},
      {"number 7", context(static_cast<api::DirectMeasurementStrategy>(7)), {}, MeasurementStatus::Unavailable,
       InsufficientReason::UnsupportedStrategy, RttBasis::Packet, 1},
      {"sdr, empty pop, with snapshot", context(sdr), snap, MeasurementStatus::Unavailable,
       InsufficientReason::MissingSdrPop, RttBasis::SteamworksSnapshot, 1},
      {"sdr, no snapshot", context(sdr, "fra"), {}, MeasurementStatus::Unavailable,
       InsufficientReason::SteamworksDirectRttUnavailable, RttBasis::SteamworksSnapshot, 1},
      {"sdr with snapshot", context(sdr, "fra"), snap, MeasurementStatus::Complete, InsufficientReason::None,
       RttBasis::SteamworksSnapshot, 0},
      {"pendra without targets", context(pendra), {}, MeasurementStatus::Unavailable,
       InsufficientReason::MissingRepresentativeTarget, RttBasis::Packet, 1},
      {"pendra, no port", context(pendra, "", "10.0.0.1"), {}, MeasurementStatus::Unavailable,
       InsufficientReason::InvalidRepresentativeTarget, RttBasis::Packet, 1},
      {"pendra, host name", context(pendra, "", "", "relay.example.com:27015"), {}, MeasurementStatus::Unavailable,
       InsufficientReason::InvalidRepresentativeTarget, RttBasis::Packet, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reading before each case turns the unavailable check into a per-case delta: one for each
    // failure, zero for the complete snapshot.
    const auto before = counted(ProbeSurface::DirectVsOverlayDirect);
    const ProbeLegResult r = runtime.run(run_direct_destination_probe(direct(c.context, c.snapshot)));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.rtt_basis, c.basis);
    EXPECT_EQ(r.sent, 0u);
    EXPECT_FALSE(r.probe_statistics);
    EXPECT_FALSE(r.rtt_p95_ms);
    EXPECT_FALSE(r.loss_mitigation_revisions);
    EXPECT_EQ(r.planned_schedule, plan_leg(kShort));
    // 37.0 is the snapshot's 37 ms copied into the EWMA.
    EXPECT_EQ(r.rtt_ewma_ms, c.status == MeasurementStatus::Complete ? std::optional(37.0) : std::nullopt);
    EXPECT_EQ(counted(ProbeSurface::DirectVsOverlayDirect).unavailable - before.unavailable, c.unavailable);
  }
}

TEST_F(LegTest, DirectLegProbesTheRepresentativeNode) {
  EchoNode egress;
  EchoNode ingress;
  const auto pendra = api::DIRECT_MEASUREMENT_STRATEGY_PENDRA_REPRESENTATIVE_NODE_ECHO;
  // With both targets set, the egress node takes all ten attempts and the ingress node none; the
  // second run uses the ingress node alone.
  const ProbeLegResult both = runtime.run(run_direct_destination_probe(
      direct(context(pendra, "", egress.address().to_string(), ingress.address().to_string()))));
  EXPECT_EQ(both.status, MeasurementStatus::Complete);
  EXPECT_EQ(both.replies, 10u);
  EXPECT_EQ(egress.requests(), 10u) << "the egress node comes first";
  EXPECT_EQ(ingress.requests(), 0u);
  // The direct path never passes a terminal leg.
  EXPECT_FALSE(both.terminal_leg);

  const ProbeLegResult only_ingress =
      runtime.run(run_direct_destination_probe(direct(context(pendra, "", "", ingress.address().to_string()))));
  EXPECT_EQ(only_ingress.status, MeasurementStatus::Complete);
  EXPECT_EQ(ingress.requests(), 10u);
  // Ten replies from each run accumulate on the direct surface: 10 + 10 = 20.
  EXPECT_EQ(counted(ProbeSurface::DirectVsOverlayDirect).replies, 20u);
}

TEST_F(LegTest, DirectRepliesThatDoNotMatchAreTimeouts) {
  const auto pendra = api::DIRECT_MEASUREMENT_STRATEGY_PENDRA_REPRESENTATIVE_NODE_ECHO;
  std::uint64_t timeouts = 0;
  // Dropped replies, replies from another port and replies with an altered timestamp all go
  // unmatched. So each run ends with ten timeouts and 100% loss.
  for (auto mode : {EchoNode::Mode::Drop, EchoNode::Mode::OtherPort, EchoNode::Mode::AlterTimestamp}) {
    EchoNode node(mode);
    const ProbeLegResult r =
        runtime.run(run_direct_destination_probe(direct(context(pendra, "", node.address().to_string()))));
    EXPECT_EQ(r.status, MeasurementStatus::InsufficientEvidence);
    EXPECT_EQ(r.reason, InsufficientReason::NoSamples);
    EXPECT_EQ(r.timeouts, 10u);
    EXPECT_DOUBLE_EQ(r.loss_percent, 100.0);
    timeouts += 10;
  }
  const auto seen = counted(ProbeSurface::DirectVsOverlayDirect);
  EXPECT_EQ(seen.timeouts, timeouts);
  // count_leg skips the unavailable tick once anything was sent or timed out.
  EXPECT_EQ(seen.unavailable, 0u) << "probes were sent";
}

// Covers the three overlay exits before probing: no targets, a transport that cannot open with a
// mitigated copy plan over three targets, and a store that cannot be reserved.
TEST_F(LegTest, OverlayLegFailuresCountOnceAndOpenNothing) {
  EntryNode a, b, c;
  runtime_transport::OverlayCopyMode mitigated{.mode = runtime_transport::OverlayCopyMode::Mode::Mitigated};
  struct Case {
    const char* what;
    OverlayLegRequest request;
    std::optional<probe_runtime::ProbeSchedule> ready;
    InsufficientReason reason;
  };
  // A schedule of 2^62 attempts: its store cannot be reserved.
  probe_runtime::ProbeSchedule huge =
      probe_runtime::schedule_from_rate(util::Duration::from_secs(1ull << 62), 1, util::Duration::from_millis(200),
                                        1ull << 62)
          .value();
  std::vector<Case> cases;
  cases.push_back({"no routes", overlay({}), std::nullopt, InsufficientReason::NoTargets});
  cases.push_back({"copy plan with three targets",
                   overlay({target_of(a, 1), target_of(b, 2), target_of(c, 3)}, mitigated), std::nullopt,
                   InsufficientReason::TransportBindFailed});
  cases.push_back({"store cannot be reserved", overlay({target_of(a, 1)}), huge,
                   InsufficientReason::TransportBindFailed});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = counted(ProbeSurface::DirectVsOverlayOverlay);
    // A case with a ready schedule goes straight to run_overlay_destination_probe; the others plan
    // from kShort.
    const ProbeLegResult r =
        c.ready ? runtime.run(run_overlay_destination_probe(std::move(c.request), *c.ready))
                : runtime.run(overlay_destination_probe_with_schedule(std::move(c.request), kShort));
    EXPECT_EQ(r.status, MeasurementStatus::InsufficientEvidence);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.sent, 0u);
    EXPECT_FALSE(r.loss_mitigation_revisions);
    EXPECT_FALSE(r.terminal_leg);
    // The planned attempt count is derived before the empty-targets exit, so even that failure
    // reports a non-zero plan.
    EXPECT_GT(r.planned_schedule.attempt_count, 0u);
    // One unavailable per case shows that each exit counts itself and nothing is counted a second
    // time.
    EXPECT_EQ(counted(ProbeSurface::DirectVsOverlayOverlay).unavailable - before.unavailable, 1u);
  }
  // No probe reached the entry node, and the registry holds no reservations after the failed
  // openings.
  EXPECT_TRUE(a.received().empty());
  EXPECT_EQ(pump.registry->reserved_total(), 0u);
}

TEST_F(LegTest, OverlayLegThroughAReflectorKeepsTheTerminalEstimate) {
  EntryNode reflector({.first_word = 123, .second_word = 5});
  logging::CaptureSink capture;
  const ProbeLegResult r =
      runtime.run(overlay_destination_probe_with_schedule(overlay({target_of(reflector, 9)}), kShort));
  // A reflector answering every probe gives ten replies and a terminal leg whose
  // terminal_rtt_tenths equals the node's configured first word.
  EXPECT_EQ(r.status, MeasurementStatus::Complete);
  EXPECT_EQ(r.replies, 10u);
  EXPECT_TRUE(r.rtt_p95_ms);
  ASSERT_TRUE(r.terminal_leg);
  EXPECT_EQ(r.terminal_leg->terminal_rtt_tenths, 123);
  ASSERT_TRUE(r.loss_mitigation_revisions);
  // Nothing changes loss mitigation during the run, so the start and end revisions match.
  EXPECT_EQ(r.loss_mitigation_revisions->first, r.loss_mitigation_revisions->second);
  EXPECT_EQ(reflector.received().size(), 10u);
  EXPECT_EQ(reflector.received()[0].route_id, 9u);
  EXPECT_EQ(counted(ProbeSurface::DirectVsOverlayOverlay).replies, 10u);
  // A completed run logs no failure.
  EXPECT_TRUE(capture.find("logical probe run failed").empty());

  // A node that ignores copies answers nothing: the result is NoSamples, and the overlay surface
  // gains its first ten timeouts.
  EntryNode silent({.ignored_copies = 1});
  const ProbeLegResult none =
      runtime.run(overlay_destination_probe_with_schedule(overlay({target_of(silent, 9)}), kShort));
  EXPECT_EQ(none.reason, InsufficientReason::NoSamples);
  EXPECT_EQ(counted(ProbeSurface::DirectVsOverlayOverlay).timeouts, 10u);
}

TEST_F(LegTest, RunEndsAreClassifiedAndLogged) {
  logging::CaptureSink capture;
  // Completed maps silently; cancelled and failed each log exactly one line carrying the path, and
  // the failure also carries an error field.
  EXPECT_EQ(log_probe_run_end(probe_runtime::FiniteRunOutcome::Completed, "overlay"), RunEnd::Completed);
  EXPECT_EQ(log_probe_run_end(probe_runtime::FiniteRunOutcome::Cancelled, "direct"), RunEnd::Cancelled);
  EXPECT_EQ(log_probe_run_end(std::unexpected(probe_runtime::ProbeCorrelationError{}), "overlay"), RunEnd::Failed);
  const auto cancelled = capture.find("logical probe run cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].field("probe_path"), "direct");
  const auto failed = capture.find("logical probe run failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("probe_path"), "overlay");
  EXPECT_TRUE(failed[0].field("error"));
}

TEST_F(LegTest, SteamworksEvidenceComesFromTheRelayPings) {
  auto cache = state::new_relay_cache_map();
  // The cache holds one entry, fra, expiring 30 s ahead with an RTT of 41.
  cache.emplace("fra", state::RelayCacheEntry{"fra", std::chrono::steady_clock::now() + 30s, 41});
  pump.state->probing().relay_cache().store(std::move(cache));
  const PlannedLegSchedule planned = plan_leg(kShort);
  const LegCounting direct_surface = counting(ProbeSurface::DirectVsOverlayDirect);

  // relay-FRA still finds the fra entry through cached_relay_entry's matching. The 25 s bound
  // leaves room for the time spent since the entry was stored.
  const ProbeLegResult found = steamworks_direct_evidence(*pump.state, "relay-FRA", planned, direct_surface);
  EXPECT_EQ(found.status, MeasurementStatus::Complete);
  EXPECT_EQ(found.rtt_ewma_ms, 41.0);
  ASSERT_TRUE(found.snapshot_valid_for_ms);
  EXPECT_GT(*found.snapshot_valid_for_ms, 25'000u);
  EXPECT_EQ(steamworks_direct_evidence(*pump.state, "ams", planned, direct_surface).reason,
            InsufficientReason::SteamworksDirectRttUnavailable);
  EXPECT_EQ(steamworks_direct_evidence(*pump.state, "", planned, direct_surface).reason,
            InsufficientReason::MissingSdrPop);
  // Two misses, an unknown code and an empty one, count two unavailables; the hit counts none.
  EXPECT_EQ(counted(ProbeSurface::DirectVsOverlayDirect).unavailable, 2u);
}

TEST(OverlayTargets, OnePerRouteCarryingTheDestination) {
  const std::vector<BundleRoute> routes = {{util::SocketAddress::v4({10, 0, 0, 1}, 7000), 11},
                                           {util::SocketAddress::v4({10, 0, 0, 2}, 7000), 12},
                                           {util::SocketAddress::v4({10, 0, 0, 3}, 7000), 13}};
  // Targets follow route order, with the entry and route id copied. The tag carries the IPv4
  // destination's octets, and zeros for an IPv6 destination.
  const auto v4 = overlay_probe_targets(routes, util::SocketAddress::v4({192, 0, 2, 7}, 27015));
  ASSERT_EQ(v4.size(), 3u);
  EXPECT_EQ(v4[2].route_id, 13u);
  EXPECT_EQ(v4[2].entry, routes[2].entry);
  EXPECT_EQ(v4[0].target_tag, (std::array<std::uint8_t, 4>{192, 0, 2, 7}));
  const auto v6 = overlay_probe_targets(routes, util::SocketAddress::v6({0x20, 0x01}, 27015));
  EXPECT_EQ(v6[0].target_tag, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
}

TEST_F(LegTest, DestinationProbesMeasureOneAtATime) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The exclusivity count rises with each gate entry, held or waiting, and falls when one is
  // released or dropped.
  auto& probing = pump.state->probing();
  // A first destination holds the gate.
  std::optional<state::MeasurementGateGuard> first =
      runtime.run([&]() -> awaitable<std::optional<state::MeasurementGateGuard>> {
        co_return co_await state::enter_measurement_gate(pump.state, std::chrono::steady_clock::now() + 1s);
      }());
  EXPECT_EQ(probing.probe_exclusivity_count().load(), 1u);

  // A second one dropped while it waits leaves nothing behind.
  const auto dropped = runtime.run([&]() -> awaitable<std::size_t> {
    // The gate is held, so the 100 ms timer wins the race: index 1 is returned and the losing gate
    // entry is cancelled.
    boost::asio::steady_timer budget(co_await boost::asio::this_coro::executor, 100ms);
    auto r = co_await (state::enter_measurement_gate(pump.state, std::chrono::steady_clock::now() + 1s) ||
                       budget.async_wait(boost::asio::use_awaitable));
    co_return r.index();
  }());
  EXPECT_EQ(dropped, 1u) << "the budget ends the wait";
  // Still 1, so the cancelled entry undid its registration.
  EXPECT_EQ(probing.probe_exclusivity_count().load(), 1u);

  // A manual job takes only the pause: it does not wait for the destination probe.
  const bool manual_exclusive = runtime.run([&]() -> awaitable<bool> {
    // The pause reports exclusive while the first destination holds the gate, and it is released
    // when this coroutine ends.
    auto pause = co_await state::pause_background_probing(pump.state, std::chrono::steady_clock::now() + 5s);
    co_return pause.exclusive();
  }());
  EXPECT_TRUE(manual_exclusive);

  // A second destination's probes leave only once the first released the gate.
  EntryNode reflector;
  std::atomic<bool> done{false};
  std::optional<DestinationLegResults> second;
  // runtime.run blocks, so the second probe runs on its own thread while this thread watches it
  // and later releases the first guard.
  std::thread waiter([&] {
    second = runtime.run(measure_destination_legs(
        pump.state, DirectStrategy::Unavailable, direct(context(api::DIRECT_MEASUREMENT_STRATEGY_UNAVAILABLE)),
        overlay({target_of(reflector, 4)}), kShort, std::chrono::steady_clock::now() + 1s));
    done = true;
  });
  while (probing.probe_exclusivity_count().load() < 2) std::this_thread::yield();
  std::this_thread::sleep_for(100ms);  // room to misbehave: nothing may be sent meanwhile
  EXPECT_TRUE(reflector.received().empty());
  EXPECT_FALSE(done.load());
  // Releasing the first guard lets the second probe enter the gate and run its legs.
  first.reset();
  waiter.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->overlay.status, MeasurementStatus::Complete);
  // Strategy Unavailable makes the direct leg return early, while the overlay leg completes with
  // its ten probes.
  EXPECT_EQ(second->direct.reason, InsufficientReason::UnsupportedStrategy);
  EXPECT_EQ(reflector.received().size(), 10u);
  EXPECT_EQ(probing.probe_exclusivity_count().load(), 0u) << "gate and pause released";
  // try_write succeeding shows that the gate's write side is free again.
  EXPECT_TRUE(probing.measurement_gate().try_write());
}

// A background probe permit is held for the whole measurement, while the pause deadline is only 50
// ms away. The pause bound passes with a warning, and the legs still run.
TEST_F(LegTest, APauseThatOutwaitsAWarmupPermitWarnsAndGoesOn) {
  logging::CaptureSink capture;
  auto permit = state::try_background_probe_permit(*pump.state);
  ASSERT_TRUE(permit);
  EntryNode reflector;
  const DestinationLegResults legs = runtime.run(measure_destination_legs(
      pump.state, DirectStrategy::Unavailable, direct(context(api::DIRECT_MEASUREMENT_STRATEGY_UNAVAILABLE)),
      overlay({target_of(reflector, 4)}), kShort, std::chrono::steady_clock::now() + 50ms));
  EXPECT_EQ(legs.overlay.status, MeasurementStatus::Complete);
  EXPECT_TRUE(capture.contains("background probe permits still held when the pause bound passed"));
}

}  // namespace
}  // namespace tolv::probe_runners
