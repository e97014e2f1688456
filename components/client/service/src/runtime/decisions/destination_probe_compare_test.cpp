/*
 * Exercises the direct-versus-overlay comparison. compare_and_log_destination_probe is fed
 * hand-built leg results, and each case checks the selection, the outcome's reason code and the
 * fields of the single "direct-vs-overlay comparison measured" event. run_destination_probe is
 * then driven on loopback through an overlay pump, an echo node and an entry node. Those tests
 * check that both legs really probe, that the measurement gate serialises concurrent runs, and
 * that a run dropped by its budget leaves no gate hold, exclusivity count, event or counter
 * behind. The remaining tests cover estimate_route_from_measurement and
 * fill_route_request_context, which build the overlay route estimate record.
 */
#include "runtime/decisions/destination_probe_compare.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <tuple>
#include <limits>

#include "logging/capture.hpp"
#include "platform/interface_lookup.hpp"
#include "runtime/decisions/forwarding_decision.hpp"
#include "transport/access_network.hpp"
#include "rt/rwlock.hpp"
#include "probe_runners/destination_probe/overlay_pump_test_support.hpp"
#include "transport/probe/runtime_transport/echo_node_test_support.hpp"

namespace tolv::runtime {
namespace {

using namespace std::chrono_literals;
using probe_runners::InsufficientReason;
using probe_runners::MeasurementStatus;
using probe_runners::ProbeLegResult;
using probe_runners::RttBasis;
using probe_runners::TerminalLegStatus;
namespace api = tolv::api::v1;

// Builds a Complete leg with the given p95 and an EWMA one below it, so complete(30.0) carries the
// EWMA of 29.0 that the estimate cases expect; 256 sent and 256 replies means no loss.
ProbeLegResult complete(double p95) {
  ProbeLegResult r;
  r.status = MeasurementStatus::Complete;
  r.reason = InsufficientReason::None;
  r.rtt_p95_ms = p95;
  r.rtt_ewma_ms = p95 - 1.0;
  r.sent = r.replies = 256;
  return r;
}

// Starts from complete(0) and reshapes it into a snapshot-basis leg: no p95, the given RTT as
// EWMA, zero probes, and a validity of 1234 ms that the log test reads back as "1234".
ProbeLegResult snapshot(double rtt) {
  ProbeLegResult r = complete(0);
  r.rtt_p95_ms.reset();
  r.rtt_ewma_ms = rtt;
  r.rtt_basis = RttBasis::SteamworksSnapshot;
  r.sent = r.replies = 0;
  r.snapshot_valid_for_ms = 1234;
  return r;
}

// Only status and reason are set; every RTT and count keeps its default.
ProbeLegResult unavailable(InsufficientReason reason) {
  ProbeLegResult r;
  r.status = MeasurementStatus::Unavailable;
  r.reason = reason;
  return r;
}

// The permitted order of the comparison event's fields. An event may leave fields out, but the
// ones it has must appear in this sequence.
const std::vector<std::string> kFieldOrder = {
    "decision_id", "dest", "destination_kind", "selection", "decision_reason", "direct_measurement_strategy",
    "direct_status", "direct_insufficient_reason", "direct_sent_count", "direct_received_count",
    "direct_timeout_count", "overlay_status", "overlay_insufficient_reason", "overlay_sent_count",
    "overlay_received_count", "overlay_timeout_count", "direct_rtt_p95_ms", "direct_comparison_rtt_ms",
    "direct_comparison_source", "direct_snapshot_valid_for_ms", "overlay_transport_rtt_p95_ms",
    "overlay_terminal_rtt_ms", "overlay_terminal_status", "overlay_comparison_rtt_ms", "overlay_allowance_ms",
    "direct_cqs", "overlay_cqs", "overlay_allowance_cqs", "comparison_policy"};

// The event's field names, in order, must follow the fixed order.
void expect_in_order(const logging::CapturedEvent& event) {
  // at only moves forward, so each field must be found at or after the previous field's position.
  // A field that comes earlier, or is not listed, runs the index off the end and fails.
  std::size_t at = 0;
  for (const auto& field : event.fields) {
    while (at < kFieldOrder.size() && kFieldOrder[at] != field.name) ++at;
    // Being in a void helper, ASSERT returns from this helper only; the calling test carries on.
    ASSERT_LT(at, kFieldOrder.size()) << field.name << " out of order";
  }
}

// A short run (10 probes in 200 ms) over the pump's overlay socket.
DestinationProbeInputs loopback_inputs(const probe_runners::test::OverlayPump& pump,
                                       std::shared_ptr<const api::DestinationDirectMeasurementContext> context,
                                       util::SocketAddress destination, std::uint64_t decision_id,
                                       std::vector<probe_runners::BundleRoute> routes) {
  DestinationProbeInputs in;
  in.context = std::move(context);
  in.destination = destination;
  in.decision_id = decision_id;
  in.routes = std::move(routes);
  in.registry = pump.registry;
  in.overlay_socket = pump.socket;
  in.state = pump.state;
  // Run-shaping tuning; the loopback tests that use these inputs expect exactly 10 probes per leg.
  in.tuning = {200, 60, 10, 50};
  // A five-second budget leaves the short run ample time, so no test using these inputs is cut off
  // by the deadline.
  in.budget_deadline = std::chrono::steady_clock::now() + 5s;
  return in;
}

// Table-driven: each case pairs a direct and an overlay leg with the selection, reasons, policy
// and formatted figures the event must show.
TEST(DestinationProbeCompare, DecidesAndLogsEveryFigure) {
  const auto pendra = api::DIRECT_MEASUREMENT_STRATEGY_PENDRA_REPRESENTATIVE_NODE_ECHO;
  const auto sdr = api::DIRECT_MEASUREMENT_STRATEGY_STEAMWORKS_SDR;
  struct Case {
    const char* what;
    std::int32_t strategy;
    std::string exe;
    ProbeLegResult direct, overlay;
    bool overlay_selected;
    // allowance is the expected first four characters of overlay_allowance_ms, or nullopt when
    // that field must be absent from the event.
    std::string reason, policy, direct_cmp, overlay_cmp, strategy_text, source;
    std::optional<std::string> allowance;
  };
  // 21.49 and 21.50 bracket the cutoff. Against a 20.00 direct p95, 21.49 is selected and 21.50 is
  // not, and the allowance text starts "1.49", so the allowance lies between 1.49 and 1.50.
  const ProbeLegResult d20 = complete(20.0), o2149 = complete(21.49), o2150 = complete(21.50), o30 = complete(30.0),
                       o21 = complete(21.0), snap29 = snapshot(29.0);
  const ProbeLegResult missing_pop = unavailable(InsufficientReason::MissingSdrPop);
  const ProbeLegResult unsupported = unavailable(InsufficientReason::UnsupportedStrategy);
  const ProbeLegResult no_targets = unavailable(InsufficientReason::NoTargets);
  // When direct evidence is unavailable the overlay is chosen with "direct_evidence_unavailable"
  // and no allowance field; unavailable overlay evidence keeps direct. Strategy 7 is logged as
  // "unknown". The last case takes the CQS policy, but its legs carry no quality features, so it
  // cannot score and direct stays.
  const std::vector<Case> cases = {
      {"within the allowance", pendra, "hl2.exe", d20, o2149, true, "overlay_within_allowance",
       "overlay_p95_vs_direct_plus_allowance", "20.00", "21.49", "pendra_representative_node_echo", "packet_p95",
       "1.49"},
      {"outside the allowance", pendra, "hl2.exe", d20, o2150, false,
       "overlay_outside_allowance", "overlay_p95_vs_direct_plus_allowance", "20.00", "21.50",
       "pendra_representative_node_echo", "packet_p95", "1.49"},
      {"snapshot direct, sdr pop missing", sdr, "cs2.exe", missing_pop,
       o30, true, "direct_evidence_unavailable", "overlay_p95_vs_direct_plus_allowance", "none", "30.00",
       "steamworks_sdr", "steamworks_snapshot", std::nullopt},
      {"snapshot direct", sdr, "", snap29, o30, true, "overlay_within_allowance",
       "overlay_p95_vs_direct_plus_allowance", "29.00", "30.00", "steamworks_sdr", "steamworks_snapshot", "1.49"},
      {"strategy 7 behaves as unavailable", 7, "", unsupported,
       o30, true, "direct_evidence_unavailable", "overlay_p95_vs_direct_plus_allowance", "none", "30.00",
       "unknown", "unavailable", std::nullopt},
      {"overlay incomplete", 0, "", unsupported,
       no_targets, false, "overlay_evidence_unavailable",
       "overlay_p95_vs_direct_plus_allowance", "none", "none", "unavailable", "unavailable", std::nullopt},
      {"profile without features", pendra, "cs2.exe", d20, o21, false,
       "overlay_evidence_unavailable", "overlay_cqs_within_allowance", "20.00", "21.00",
       "pendra_representative_node_echo", "packet_p95", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logging::CaptureSink capture;
    ProbeComparisonInputs inputs;
    inputs.decision_id = 42;
    // Fixed identity fields; the event must render the address as "dest" and kind 2 as "pendra".
    inputs.destination = util::SocketAddress::v4({192, 0, 2, 7}, 27015);
    inputs.destination_kind = 2;
    inputs.answered_strategy = c.strategy;
    inputs.target_exe = c.exe;
    // The transport p95 is passed apart from the overlay leg; here the two agree.
    inputs.overlay_transport_p95_ms = c.overlay.rtt_p95_ms;
    inputs.run_start_ms = 1000;
    const DestinationProbeOutcome out = compare_and_log_destination_probe(inputs, c.direct, c.overlay);
    EXPECT_EQ(out.selection_is_overlay, c.overlay_selected);
    // Across these cases, a direct_reason of 255 accompanies exactly the overlay selections.
    EXPECT_EQ(out.direct_reason == 255, c.overlay_selected);
    EXPECT_EQ(out.run_start_ms, 1000u);
    // The CaptureSink is fresh per case, so exactly one match means the call logged once.
    const auto events = capture.find("direct-vs-overlay comparison measured");
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0];
    EXPECT_EQ(e.target, "tolv_service::runtime");
    expect_in_order(e);
    EXPECT_EQ(e.field("decision_id"), "42");
    EXPECT_EQ(e.field("dest"), "192.0.2.7:27015");
    EXPECT_EQ(e.field("destination_kind"), "pendra");
    EXPECT_EQ(e.field("selection"), c.overlay_selected ? "overlay" : "direct");
    EXPECT_EQ(e.field("decision_reason"), c.reason);
    EXPECT_EQ(e.field("comparison_policy"), c.policy);
    EXPECT_EQ(e.field("direct_comparison_rtt_ms"), c.direct_cmp);
    EXPECT_EQ(e.field("overlay_comparison_rtt_ms"), c.overlay_cmp);
    EXPECT_EQ(e.field("direct_measurement_strategy"), c.strategy_text);
    EXPECT_EQ(e.field("direct_comparison_source"), c.source);
    // These inputs carry no terminal leg, so its status logs as "missing" and its RTT as "none".
    EXPECT_EQ(e.field("overlay_terminal_status"), "missing");
    EXPECT_EQ(e.field("overlay_terminal_rtt_ms"), "none");
    if (c.allowance) {
      EXPECT_EQ(e.field("overlay_allowance_ms").value_or("").substr(0, 4), *c.allowance);
    } else {
      EXPECT_FALSE(e.field("overlay_allowance_ms"));
    }
    // overlay_allowance_cqs is present exactly when the CQS policy was applied.
    EXPECT_EQ(e.field("overlay_allowance_cqs").has_value(), c.policy == "overlay_cqs_within_allowance");
    // Only snapshot legs set snapshot_valid_for_ms, so every other case must log "none".
    EXPECT_EQ(e.field("direct_snapshot_valid_for_ms"), c.direct.snapshot_valid_for_ms ? "1234" : "none");
  }
}

// A complete packet leg whose features score exactly `target` under the cs2
// profile: the latency curve falls steadily, so a fine RTT walk meets it.
ProbeLegResult scoring(double target) {
  // Walks RTT in 0.01 ms steps up to 999.99 ms and returns the first leg whose score matches
  // target within 1e-9. A target must therefore be reachable on that grid.
  for (int centi = 0; centi < 100'000; ++centi) {
    ProbeLegResult leg = complete(centi / 100.0);
    measurement::LegQualityFeatures f;
    f.rtt_p50_ms = f.rtt_p95_ms = f.rtt_p99_ms = centi / 100.0;
    // Gap features are fixed, so RTT is the only input that varies the score.
    f.max_packet_gap_ms = 20.0;
    f.ongoing_packet_gap_ms = 5.0;
    leg.quality_features = f;
    // The test below relies on this score being the one the comparison computes: it expects the
    // logged direct_cqs to be exactly 80.0.
    const auto side = forwarding_policy::forwarding_cqs_for_side("cs2.exe", 0, decision_measurement_of(leg, 15.625));
    if (side.cqs_scored && std::fabs(side.cqs - target) < 1e-9) return leg;
  }
  // Reached only when no grid RTT produces target; the failure is recorded and an empty leg
  // returned.
  ADD_FAILURE() << "no RTT scores " << target;
  return {};
}

TEST(DestinationProbeCompare, ScoresDecideUnderTheGamesProfile) {
  const ProbeLegResult direct = scoring(80.0);
  struct Case {
    const char* what;
    ProbeLegResult overlay;
    double overlay_cqs;
    bool overlay_selected;
    std::string reason, direct_reason;
  };
  // 79.6 is 0.4 below 80.0, inside the allowance; 79.4 is 0.6 below, outside it. When the overlay
  // wins, the direct reason name is "none".
  const std::vector<Case> cases = {
      {"79.6 is within 0.5 of 80.0", scoring(79.6), 79.6, true, "overlay_cqs_at_least_direct", "none"},
      {"79.4 is not", scoring(79.4), 79.4, false, "direct_cqs_higher", "direct_vs_overlay_direct_cqs_higher"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logging::CaptureSink capture;
    ProbeComparisonInputs inputs;
    inputs.answered_strategy = api::DIRECT_MEASUREMENT_STRATEGY_PENDRA_REPRESENTATIVE_NODE_ECHO;
    inputs.target_exe = "cs2.exe";
    inputs.overlay_transport_p95_ms = c.overlay.rtt_p95_ms;
    const DestinationProbeOutcome out = compare_and_log_destination_probe(inputs, direct, c.overlay);
    EXPECT_EQ(out.selection_is_overlay, c.overlay_selected);
    EXPECT_EQ(direct_reason_name(out.direct_reason), c.direct_reason);
    const auto e = capture.find("direct-vs-overlay comparison measured").at(0);
    expect_in_order(e);
    EXPECT_EQ(e.field("comparison_policy"), "overlay_cqs_within_allowance");
    EXPECT_EQ(e.field("decision_reason"), c.reason);
    EXPECT_DOUBLE_EQ(std::stod(e.field("direct_cqs").value_or("nan")), 80.0);
    EXPECT_DOUBLE_EQ(std::stod(e.field("overlay_cqs").value_or("nan")), c.overlay_cqs);
    EXPECT_DOUBLE_EQ(std::stod(e.field("overlay_allowance_cqs").value_or("nan")), 0.5);
    // Under the CQS policy no millisecond allowance is logged.
    EXPECT_FALSE(e.field("overlay_allowance_ms")) << "no p95 comparison was made";
  }
}

// Adds a terminal segment to the overlay leg. evaluate_terminal_leg classifies the observation
// against now, add_terminal_leg folds the result into the leg, and the comparison logs both parts.
TEST(DestinationProbeCompare, SteamworksOverlayGetsTheTerminalLeg) {
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    const char* what;
    std::optional<probe_runners::TerminalLegObservation> observation;
    TerminalLegStatus status;
    std::string terminal_text, reason, decision_reason;
  };
  // The observation's 123 is logged as "12.30", so it counts tenths of a millisecond; added to the
  // 30.0 ms transport p95 it gives 42.3. An expiry equal to now already counts as Expired.
  const std::vector<Case> cases = {
      {"usable", probe_runners::TerminalLegObservation{123, now + 1s}, TerminalLegStatus::Usable, "12.30", "none",
       "overlay_within_allowance"},
      {"expiring exactly now", probe_runners::TerminalLegObservation{123, now}, TerminalLegStatus::Expired, "none",
       "terminal_leg_unavailable", "overlay_evidence_unavailable"},
      {"missing", std::nullopt, TerminalLegStatus::Missing, "none", "terminal_leg_unavailable",
       "overlay_evidence_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeLegResult overlay = complete(30.0);
    overlay.terminal_leg = c.observation;
    const auto terminal = probe_runners::evaluate_terminal_leg(overlay, now);
    EXPECT_EQ(terminal.status, c.status);
    probe_runners::add_terminal_leg(overlay, terminal);
    logging::CaptureSink capture;
    ProbeComparisonInputs inputs;
    inputs.answered_strategy = api::DIRECT_MEASUREMENT_STRATEGY_STEAMWORKS_SDR;
    inputs.overlay_transport_p95_ms = 30.0;
    inputs.terminal = terminal;
    // Direct is a 45.0 snapshot. A usable terminal leg makes the overlay 42.3, which is selected
    // within the allowance; otherwise the overlay evidence is unavailable and direct is kept.
    const auto out = compare_and_log_destination_probe(inputs, snapshot(45.0), overlay);
    const auto e = capture.find("direct-vs-overlay comparison measured").at(0);
    EXPECT_EQ(e.field("overlay_transport_rtt_p95_ms"), "30.00");
    EXPECT_EQ(e.field("overlay_terminal_rtt_ms"), c.terminal_text);
    EXPECT_EQ(e.field("overlay_insufficient_reason"), c.reason);
    EXPECT_EQ(e.field("decision_reason"), c.decision_reason);
    if (c.status == TerminalLegStatus::Usable) {
      // out.overlay holds the augmented leg, not the 30.0 transport figure.
      EXPECT_DOUBLE_EQ(*out.overlay.rtt_p95_ms, 42.3);
      EXPECT_EQ(e.field("overlay_comparison_rtt_ms"), "42.30");
    } else {
      EXPECT_EQ(out.direct_reason, static_cast<std::uint8_t>(state::ForwardingDecisionReason::OverlayUnavailable));
    }
  }
}

// The representative echo node answers the direct leg, and the entry node receives the overlay
// leg's probes for route 99.
TEST(DestinationProbeRun, CoreMeasuresBothPathsOnLoopback) {
  rt::test::TestRuntime runtime;
  probe_runners::test::OverlayPump pump(runtime);
  runtime_transport::test::EchoNode representative;
  runtime_transport::test::EntryNode entry;
  auto context = std::make_shared<api::DestinationDirectMeasurementContext>();
  context->set_direct_measurement_strategy(api::DIRECT_MEASUREMENT_STRATEGY_PENDRA_REPRESENTATIVE_NODE_ECHO);
  context->mutable_representative_egress_node_echo_target()->set_addr(representative.address().to_string());
  logging::CaptureSink capture;
  DestinationProbeInputs inputs =
      loopback_inputs(pump, context, util::SocketAddress::v4({127, 0, 0, 1}, 27015), 7, {{entry.address(), 99}});
  inputs.destination_kind = 2;
  const DestinationProbeOutcome out = runtime.run(run_destination_probe(std::move(inputs)));
  EXPECT_EQ(out.direct.status, MeasurementStatus::Complete);
  EXPECT_EQ(out.overlay.status, MeasurementStatus::Complete);
  // Each leg sent 10 probes, matching the tuning from loopback_inputs.
  EXPECT_EQ(representative.requests(), 10u);
  EXPECT_EQ(entry.received().size(), 10u);
  EXPECT_GT(out.decided_at_ms, 0u);
  const auto e = capture.find("direct-vs-overlay comparison measured");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].field("direct_received_count"), "10");
  EXPECT_EQ(e[0].field("overlay_received_count"), "10");
  // Outcome counters are kept per surface, so each leg's 10 replies are counted on its own.
  const auto counters = pump.state->probing().probe_outcome_counters();
  EXPECT_EQ(counters->read(probe_observability::ProbeSurface::DirectVsOverlayDirect).replies, 10u);
  EXPECT_EQ(counters->read(probe_observability::ProbeSurface::DirectVsOverlayOverlay).replies, 10u);
  // The exclusivity count is back to zero once the run has finished.
  EXPECT_EQ(pump.state->probing().probe_exclusivity_count().load(), 0u);
}

// A run dropped at any of its waits (the decision budget elapsed) leaves the gate
// and the pause released and produces no event and no count.
TEST(DestinationProbeRun, ABudgetDroppingTheRunLeavesNothingBehind) {
  using namespace boost::asio::experimental::awaitable_operators;
  rt::test::TestRuntime runtime;
  probe_runners::test::OverlayPump pump(runtime);
  // The echo node drops requests and the entry node leaves a copy unanswered, so the run is still
  // waiting when the 150 ms timer fires.
  runtime_transport::test::EchoNode representative(runtime_transport::test::EchoNode::Mode::Drop);
  runtime_transport::test::EntryNode::Behaviour first_copy_unanswered;
  first_copy_unanswered.ignored_copies = 1;
  runtime_transport::test::EntryNode entry(first_copy_unanswered);
  auto context = std::make_shared<api::DestinationDirectMeasurementContext>();
  context->set_direct_measurement_strategy(api::DIRECT_MEASUREMENT_STRATEGY_PENDRA_REPRESENTATIVE_NODE_ECHO);
  context->mutable_representative_egress_node_echo_target()->set_addr(representative.address().to_string());
  logging::CaptureSink capture;
  // Dropped while waiting for the gate (held here), then while both legs run.
  for (const bool gate_held : {true, false}) {
    SCOPED_TRACE(gate_held ? "at the gate" : "during the legs");
    DestinationProbeInputs inputs;
    inputs.context = context;
    inputs.destination = util::SocketAddress::v4({127, 0, 0, 1}, 27015);
    inputs.routes.push_back({entry.address(), 5});
    inputs.estimated_rtt_ms = 30.0;
    inputs.registry = pump.registry;
    inputs.overlay_socket = pump.socket;
    inputs.state = pump.state;
    inputs.budget_deadline = std::chrono::steady_clock::now() + 150ms;
    const bool budget_won = runtime.run(
        [](DestinationProbeInputs in, bool hold_gate) -> boost::asio::awaitable<bool> {
          // With hold_gate set, the coroutine takes the gate's write side first, so the run blocks
          // at the gate. held lives in the coroutine frame and is released when the coroutine
          // returns, after the race.
          std::optional<rt::RwLock::WriteGuard> held;
          if (hold_gate) {
            auto writing = in.state->probing().measurement_gate().write();
            held.emplace(co_await std::move(writing));
          }
          boost::asio::steady_timer budget(co_await boost::asio::this_coro::executor, 150ms);
          auto probing = run_destination_probe(std::move(in));
          auto elapsing = budget.async_wait(boost::asio::use_awaitable);
          // The || operator resumes on whichever finishes first and cancels the other; index 1
          // means the timer finished first and the run was dropped.
          auto race = std::move(probing) || std::move(elapsing);
          auto r = co_await std::move(race);
          co_return r.index() == 1;
        }(std::move(inputs), gate_held));
    EXPECT_TRUE(budget_won);
    EXPECT_EQ(pump.state->probing().probe_exclusivity_count().load(), 0u);
    // try_write succeeding shows that neither the held guard nor the dropped run still holds the
    // gate.
    EXPECT_TRUE(pump.state->probing().measurement_gate().try_write()) << "the gate is free again";
  }
  // Across both rounds, the dropped runs neither logged nor counted anything.
  EXPECT_FALSE(capture.contains("direct-vs-overlay comparison measured"));
  EXPECT_FALSE(capture.contains("logical probe run failed"));
  const auto counters = pump.state->probing().probe_outcome_counters();
  EXPECT_TRUE(counters->read(probe_observability::ProbeSurface::DirectVsOverlayDirect).all_zero());
  EXPECT_TRUE(counters->read(probe_observability::ProbeSurface::DirectVsOverlayOverlay).all_zero());
  // Probes reached the entry node, so the round without a held gate got past the gate before being
  // cut off.
  EXPECT_FALSE(entry.received().empty()) << "the second run got as far as probing";
}

// Two decisions at once: the gate lets one run probe at a time, so the second
// destination's first probe leaves only once the first run released it.
TEST(DestinationProbeRun, TwoDestinationsProbeOneAfterTheOther) {
  using namespace boost::asio::experimental::awaitable_operators;
  rt::test::TestRuntime runtime;
  probe_runners::test::OverlayPump pump(runtime);
  runtime_transport::test::EntryNode entry;
  auto context = std::make_shared<api::DestinationDirectMeasurementContext>();
  // With direct measurement unavailable, only overlay legs send, so the entry node sees overlay
  // probes alone.
  context->set_direct_measurement_strategy(api::DIRECT_MEASUREMENT_STRATEGY_UNAVAILABLE);
  // The route id doubles as decision id and route, so each received probe names its run through
  // route_id.
  const auto inputs = [&](std::uint8_t host, std::uint64_t route) {
    return loopback_inputs(pump, context, util::SocketAddress::v4({127, 0, 0, host}, 27015), route,
                           {{entry.address(), route}});
  };
  const auto both = runtime.run([](DestinationProbeInputs a, DestinationProbeInputs b)
                                    -> boost::asio::awaitable<std::tuple<DestinationProbeOutcome, DestinationProbeOutcome>> {
    auto first = run_destination_probe(std::move(a));
    auto second = run_destination_probe(std::move(b));
    // The && operator starts both runs concurrently and completes when both have finished.
    auto together = std::move(first) && std::move(second);
    co_return co_await std::move(together);
  }(inputs(1, 5), inputs(2, 6)));
  EXPECT_EQ(std::get<0>(both).overlay.status, MeasurementStatus::Complete);
  EXPECT_EQ(std::get<1>(both).overlay.status, MeasurementStatus::Complete);
  const auto received = entry.received();
  ASSERT_EQ(received.size(), 20u);
  std::size_t switches = 0;
  // Counts route_id changes between consecutive probes. Exactly one change means all 10 probes of
  // one run came before the other run's 10.
  for (std::size_t i = 1; i < received.size(); ++i) switches += received[i].route_id != received[i - 1].route_id;
  EXPECT_EQ(switches, 1u) << "one destination's probes all before the other's";
  EXPECT_EQ(pump.state->probing().probe_exclusivity_count().load(), 0u);
}

// A record is built only for a Complete overlay leg with a finite, positive estimate and at least
// one usable measured figure. Each figure is left out on its own when it is negative or
// non-finite.
TEST(OverlayEstimate, RecordOnlyForACompleteOverlayAndAUsableEstimate) {
  const auto inf = std::numeric_limits<double>::infinity();
  ProbeLegResult with_p50 = complete(30.0);
  with_p50.probe_statistics.emplace();
  with_p50.probe_statistics->rtt.p50_ms = 20.0;
  ProbeLegResult extended = with_p50;
  // The second member, 12.5, is added to the p50 of 20.0, giving the 32.5 the case expects.
  extended.terminal_addition = std::pair(30.0, 12.5);
  ProbeLegResult bare = complete(30.0);
  bare.rtt_ewma_ms.reset();
  ProbeLegResult infinite_average = bare;
  infinite_average.rtt_ewma_ms = inf;
  ProbeLegResult negative_average = with_p50;
  negative_average.rtt_ewma_ms = -1.0;
  ProbeLegResult negative_sum = with_p50;
  // 20.0 + (-25.0) = -5.0, so the extended p50 is negative and left out.
  negative_sum.terminal_addition = std::pair(30.0, -25.0);
  ProbeLegResult negative_zero = bare;
  // -0.0 counts as a usable zero and is recorded with a positive sign, which the signbit check
  // confirms.
  negative_zero.rtt_ewma_ms = -0.0;
  ProbeLegResult snapshot_basis = with_p50;
  // A p50 on a snapshot-basis leg is not taken as a measured round-trip figure.
  snapshot_basis.rtt_basis = probe_runners::RttBasis::SteamworksSnapshot;
  ProbeLegResult neither = negative_sum;
  // Both the extended p50 and the EWMA are negative, so nothing usable remains and no record is
  // built.
  neither.rtt_ewma_ms = -3.0;
  struct Case {
    const char* what;
    std::optional<double> estimate;
    ProbeLegResult overlay;
    bool record;
    std::optional<double> p50, ewma;
  };
  const std::vector<Case> cases = {
      {"p50 and moving average", 25.0, with_p50, true, 20.0, 29.0},
      {"p50 extended by the terminal leg", 25.0, extended, true, 32.5, 29.0},
      {"moving average only", 25.0, complete(30.0), true, std::nullopt, 29.0},
      {"no estimate", std::nullopt, with_p50, false, {}, {}},
      {"zero estimate", 0.0, with_p50, false, {}, {}},
      {"negative estimate", -3.0, with_p50, false, {}, {}},
      {"infinite estimate", inf, with_p50, false, {}, {}},
      {"overlay not complete", 25.0, unavailable(InsufficientReason::NoSamples), false, {}, {}},
      {"nothing measured", 25.0, bare, false, {}, {}},
      {"infinite average only", 25.0, infinite_average, false, {}, {}},
      {"NaN estimate", std::nan(""), with_p50, false, {}, {}},
      {"negative average left out", 25.0, negative_average, true, 20.0, std::nullopt},
      {"negative p50 sum left out", 25.0, negative_sum, true, std::nullopt, 29.0},
      {"negative zero average written as 0", 25.0, negative_zero, true, std::nullopt, 0.0},
      {"snapshot p50 is no round-trip summary", 25.0, snapshot_basis, true, std::nullopt, 29.0},
      {"neither usable", 25.0, neither, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The integer route id is written into the record as its decimal string.
    const auto record = estimate_route_from_measurement(c.estimate, 987654321987, c.overlay);
    ASSERT_EQ(record.has_value(), c.record);
    if (!record) continue;
    EXPECT_EQ(record->vexor_estimate_ms(), 25.0);
    EXPECT_EQ(record->primary_route_id(), "987654321987");
    // Built outside a run, the record carries access network type "unknown".
    EXPECT_EQ(record->access_network_type(), "unknown");
    EXPECT_EQ(record->has_measured_p50_ms(), c.p50.has_value());
    if (c.p50) {
      EXPECT_DOUBLE_EQ(record->measured_p50_ms(), *c.p50);
    }
    EXPECT_EQ(record->has_measured_ewma_ms(), c.ewma.has_value());
    if (c.ewma) {
      EXPECT_DOUBLE_EQ(record->measured_ewma_ms(), *c.ewma);
      EXPECT_FALSE(std::signbit(record->measured_ewma_ms()));
    }
    // Route request fields stay unset until fill_route_request_context runs.
    EXPECT_FALSE(record->has_route_requested_at_ms());
    EXPECT_FALSE(record->has_first_mile_age_ms());
  }
}

// fill_route_request_context copies the request id and time from the context and looks up the
// first-mile age by entry key; without a context the record keeps its empty id.
TEST(OverlayEstimate, TheRouteRequestFillsIdTimeAndTheEntrysFirstMileAge) {
  ProbeLegResult overlay = complete(30.0);
  const auto built = estimate_route_from_measurement(25.0, 123, overlay);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->primary_route_id(), "123");
  EXPECT_EQ(built->route_request_id(), "");
  const probe_runners::RouteRequestContext context{
      .requested_at_ms = 1'700'000'000'000, .request_id = "req-1", .first_mile_age_ms = {{"entry-a", 900}}};
  const struct {
    const char* what;
    std::optional<probe_runners::RouteRequestContext> context;
    std::string entry_key;
    std::string id;
    std::optional<std::uint64_t> requested_at, age;
  } cases[] = {
      {"no context", std::nullopt, "entry-a", "", std::nullopt, std::nullopt},
      {"entry known", context, "entry-a", "req-1", 1'700'000'000'000, 900},
      {"entry unknown", context, "entry-b", "req-1", 1'700'000'000'000, std::nullopt},
      {"no entry key", context, "", "req-1", 1'700'000'000'000, std::nullopt},
      {"no request time", probe_runners::RouteRequestContext{.requested_at_ms = std::nullopt, .request_id = "r", .first_mile_age_ms = {}},
       "entry-a", "r", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case fills its own copy, so fields from earlier cases cannot leak in.
    auto record = *built;
    probe_runners::fill_route_request_context(record, c.context, c.entry_key);
    EXPECT_EQ(record.route_request_id(), c.id);
    EXPECT_EQ(record.has_route_requested_at_ms(), c.requested_at.has_value());
    if (c.requested_at) {
      EXPECT_EQ(record.route_requested_at_ms(), *c.requested_at);
    }
    EXPECT_EQ(record.has_first_mile_age_ms(), c.age.has_value());
    if (c.age) {
      EXPECT_EQ(record.first_mile_age_ms(), *c.age);
    }
  }
}

TEST(DestinationProbeRun, TheOverlayEstimateCarriesTheAccessNetwork) {
  rt::test::TestRuntime runtime;
  probe_runners::test::OverlayPump pump(runtime);
  runtime_transport::test::EntryNode entry;
  auto context = std::make_shared<api::DestinationDirectMeasurementContext>();
  context->set_direct_measurement_strategy(api::DIRECT_MEASUREMENT_STRATEGY_UNAVAILABLE);
  const auto inputs = [&](std::vector<probe_runners::BundleRoute> routes) {
    DestinationProbeInputs in =
        loopback_inputs(pump, context, util::SocketAddress::v4({127, 0, 0, 1}, 27015), 3, std::move(routes));
    in.estimated_rtt_ms = 40.0;
    return in;
  };
  // The estimate takes the first route's id and the inputs' estimated RTT of 40.0.
  const DestinationProbeOutcome out = runtime.run(run_destination_probe(inputs({{entry.address(), 77}})));
  ASSERT_EQ(out.overlay.status, MeasurementStatus::Complete);
  ASSERT_TRUE(out.overlay_estimate);
  EXPECT_EQ(out.overlay_estimate->primary_route_id(), "77");
  EXPECT_EQ(out.overlay_estimate->vexor_estimate_ms(), 40.0);
  // The producer classified the entry node's interface long before the legs ended.
  const auto lookup = platform::linux_interface_lookup();
  const std::vector<util::SocketAddress> entries{entry.address()};
  // Expected label: the entry addresses classified through the platform interface lookup, then
  // converted to text.
  EXPECT_EQ(out.overlay_estimate->access_network_type(),
            transport::access_network_label(
                static_cast<std::uint32_t>(transport::classify_access_network(entries, *lookup))));

  // With no routes, the overlay leg ends NoTargets and no estimate is built.
  const DestinationProbeOutcome none = runtime.run(run_destination_probe(inputs({})));
  EXPECT_EQ(none.overlay.reason, InsufficientReason::NoTargets);
  EXPECT_FALSE(none.overlay_estimate) << "no route, no comparison";
}

}  // namespace
}  // namespace tolv::runtime
