/*
 * Measures a new destination directly and through the overlay, compares the two legs and logs the
 * result. run_destination_probe first starts classifying the access network of the bundle's entry
 * nodes on a blocking thread, awaits both legs from measure_destination_legs, applies the
 * terminal-leg adjustment for the Steamworks strategy, builds an estimate record from the first
 * route, then collects the classification text. compare_and_log_destination_probe asks
 * forwarding_policy for the decision, copies it into the outcome and, when info logging is
 * enabled, emits one event of 25 to 29 fields. Wall-clock readings from the state's clock mark the
 * run's start and the decision time.
 */
#include "runtime/decisions/destination_probe_compare.hpp"

#include <array>
#include <cmath>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "networking/connection-quality/profile.hpp"
#include "overlay_estimate/overlay_estimate.hpp"
#include "platform/interface_lookup.hpp"
#include "rt/blocking.hpp"
#include "transport/access_network.hpp"
#include "runtime/decisions/forwarding_decision.hpp"
#include "state/client_core_state.hpp"
#include "util/unix_time.hpp"

namespace tolv::runtime {

namespace {

using probe_runners::DirectStrategy;
using probe_runners::MeasurementStatus;
using probe_runners::ProbeLegResult;
using probe_runners::RttBasis;

constexpr std::string_view kRuntimeTarget = "tolv_service::runtime";
// 25 fields are always put and four more are optional, so an event has between 25 and 29 fields.
constexpr std::size_t kMostFields = 29;

// Two decimals or the text "none", e.g. 12.5 becomes "12.50".
std::string optional_ms(std::optional<double> value) { return value ? fmt::format("{:.2f}", *value) : "none"; }

// Names the RTT that direct_comparison_rtt picks for the same strategy, so the logged value and
// its source label agree.
std::string_view comparison_source_text(DirectStrategy strategy) {
  switch (strategy) {
    case DirectStrategy::SteamworksSdr: return "steamworks_snapshot";
    case DirectStrategy::PendraRepresentativeNodeEcho: return "packet_p95";
    case DirectStrategy::Unavailable: break;
  }
  return "unavailable";
}

// Only a completed leg yields a value, and only when its basis fits the strategy: SDR takes the
// EWMA from a Steamworks snapshot, the representative-node echo takes the p95 of a measured leg; a
// mismatched basis or the unavailable strategy gives none.
std::optional<double> direct_comparison_rtt(DirectStrategy strategy, const ProbeLegResult& direct) {
  if (direct.status != MeasurementStatus::Complete) return std::nullopt;
  const bool snapshot = direct.rtt_basis == RttBasis::SteamworksSnapshot;
  switch (strategy) {
    case DirectStrategy::SteamworksSdr: return snapshot ? direct.rtt_ewma_ms : std::nullopt;
    case DirectStrategy::PendraRepresentativeNodeEcho: return snapshot ? std::nullopt : direct.rtt_p95_ms;
    case DirectStrategy::Unavailable: break;
  }
  return std::nullopt;
}

// The overlay side is always a measured p95, so a snapshot-based or incomplete leg gives none.
std::optional<double> overlay_comparison_rtt(const ProbeLegResult& overlay) {
  if (overlay.status != MeasurementStatus::Complete || overlay.rtt_basis == RttBasis::SteamworksSnapshot) {
    return std::nullopt;
  }
  return overlay.rtt_p95_ms;
}

// Reads the state's clock rather than the system clock, so a manual clock controls these
// timestamps.
std::uint64_t wall_unix_ms(const state::ClientCoreState& state) { return util::unix_millis(state.clock().wall_now()); }

// Expands the first sizeof...(I) entries into the field list; each of them must be engaged, which
// emit_comparison's count guarantees because put fills the array from the front.
template <std::size_t... I>
void emit_fields(const std::array<std::optional<logging::Field>, kMostFields>& fields, std::index_sequence<I...>) {
  logging::emit(logging::Level::kInfo, kRuntimeTarget, "direct-vs-overlay comparison measured", {*fields[I]...});
}

// The event leaves absent numbers out, so its length varies.
void emit_comparison(const std::array<std::optional<logging::Field>, kMostFields>& fields, std::size_t count) {
  // Turns the runtime count into a compile-time length, since the field pack must have a fixed
  // size; the default arm handles 29, and fewer than 25 cannot occur because 25 puts are
  // unconditional.
  switch (count) {
    case 25: emit_fields(fields, std::make_index_sequence<25>{}); break;
    case 26: emit_fields(fields, std::make_index_sequence<26>{}); break;
    case 27: emit_fields(fields, std::make_index_sequence<27>{}); break;
    case 28: emit_fields(fields, std::make_index_sequence<28>{}); break;
    default: emit_fields(fields, std::make_index_sequence<29>{}); break;
  }
}

}  // namespace

DestinationProbeOutcome compare_and_log_destination_probe(const ProbeComparisonInputs& inputs, ProbeLegResult direct,
                                                          ProbeLegResult overlay) {
  const DirectStrategy strategy = probe_runners::direct_strategy_of(inputs.answered_strategy);
  // True only for the representative-node echo with a quality profile for the target process; it
  // picks the CQS policy label and the overlay_allowance_cqs field below.
  const bool profile_applies = strategy == DirectStrategy::PendraRepresentativeNodeEcho &&
                               connection_quality::quality_profile_for_process(inputs.target_exe).profile.has_value();

  DestinationProbeOutcome out;
  out.comparison = forwarding_policy::compare_direct_overlay_cqs(
      inputs.target_exe, static_cast<std::int32_t>(strategy),
      probe_runners::decision_measurement_of(direct, inputs.profile_tick_ms),
      probe_runners::decision_measurement_of(overlay, inputs.profile_tick_ms));
  // A decision value of 255 marks overlay selection; any other value is kept as the direct reason.
  out.direct_reason = static_cast<std::uint8_t>(out.comparison.decision);
  out.selection_is_overlay = out.direct_reason == 255;
  out.selection_reason = static_cast<std::uint8_t>(out.comparison.outcome);
  out.run_start_ms = inputs.run_start_ms;
  out.direct_snapshot_valid_for_ms = direct.snapshot_valid_for_ms;
  out.destination = inputs.destination;

  // With info logging off no text is formatted; the outcome is built the same either way.
  if (logging::enabled(logging::Level::kInfo, kRuntimeTarget)) {
    // The texts live in locals until emit_comparison returns, outlasting every field made from
    // them.
    const std::string dest = inputs.destination.to_string();
    const std::string direct_p95 = optional_ms(direct.rtt_p95_ms);
    const std::string direct_cmp = optional_ms(direct_comparison_rtt(strategy, direct));
    const std::string valid_for =
        direct.snapshot_valid_for_ms ? std::to_string(*direct.snapshot_valid_for_ms) : std::string("none");
    const std::string transport_p95 = optional_ms(inputs.overlay_transport_p95_ms);
    const std::string terminal = optional_ms(inputs.terminal.terminal_rtt_ms);
    const std::string overlay_cmp = optional_ms(overlay_comparison_rtt(overlay));
    std::array<std::optional<logging::Field>, kMostFields> f;
    // `n` counts the engaged entries; put appends in call order, so logged field order is the
    // order of these calls.
    std::size_t n = 0;
    const auto put = [&](std::string_view name, logging::FieldValue value) { f[n++].emplace(logging::Field{name, value}); };
    put("decision_id", inputs.decision_id);
    put("dest", dest);
    put("destination_kind", destination_kind_name(inputs.destination_kind));
    put("selection", out.selection_is_overlay ? "overlay" : "direct");
    put("decision_reason", forwarding_policy::decision_reason_name(out.selection_reason));
    put("direct_measurement_strategy", probe_runners::direct_strategy_log_text(inputs.answered_strategy));
    put("direct_status", probe_runners::measurement_status_text(direct.status));
    put("direct_insufficient_reason", probe_runners::insufficient_reason_text(direct.reason));
    put("direct_sent_count", direct.sent);
    put("direct_received_count", direct.replies);
    put("direct_timeout_count", direct.timeouts);
    put("overlay_status", probe_runners::measurement_status_text(overlay.status));
    put("overlay_insufficient_reason", probe_runners::insufficient_reason_text(overlay.reason));
    put("overlay_sent_count", overlay.sent);
    put("overlay_received_count", overlay.replies);
    put("overlay_timeout_count", overlay.timeouts);
    put("direct_rtt_p95_ms", direct_p95);
    put("direct_comparison_rtt_ms", direct_cmp);
    put("direct_comparison_source", comparison_source_text(strategy));
    put("direct_snapshot_valid_for_ms", valid_for);
    put("overlay_transport_rtt_p95_ms", transport_p95);
    put("overlay_terminal_rtt_ms", terminal);
    put("overlay_terminal_status", probe_runners::terminal_leg_status_text(inputs.terminal.status));
    put("overlay_comparison_rtt_ms", overlay_cmp);
    const auto& numeric = out.comparison.numeric;
    // The allowance appears only when the numeric comparison exists with both sides present.
    if (numeric && numeric->both_present) put("overlay_allowance_ms", numeric->overlay_allowance_ms);
    if (out.comparison.cqs_evidence.direct_cqs) put("direct_cqs", *out.comparison.cqs_evidence.direct_cqs);
    if (out.comparison.cqs_evidence.overlay_cqs) put("overlay_cqs", *out.comparison.cqs_evidence.overlay_cqs);
    if (profile_applies) put("overlay_allowance_cqs", forwarding_policy::kOverlayCqsAllowance);
    // Mirrors the condition on the field above, so the policy label always matches whether the CQS
    // allowance was logged.
    put("comparison_policy", profile_applies ? "overlay_cqs_within_allowance" : "overlay_p95_vs_direct_plus_allowance");
    emit_comparison(f, n);
  }
  // The legs move into the outcome only after logging has read them.
  out.direct = std::move(direct);
  out.overlay = std::move(overlay);
  return out;
}

namespace {

// The lookup and classification run on a blocking thread; if the job yields no value the estimate
// text falls back to kUnknownEstimate.
boost::asio::awaitable<std::string> classify_entries(std::vector<util::SocketAddress> entries) {
  auto job = rt::spawn_blocking("access network", [entries = std::move(entries)] {
    const auto lookup = platform::linux_interface_lookup();
    const auto type = transport::classify_access_network(entries, *lookup);
    return std::string(transport::access_network_label(static_cast<std::uint32_t>(type)));
  });
  auto classified = co_await std::move(job);
  co_return classified ? std::move(*classified) : std::string(overlay_estimate::kUnknownEstimate);
}

}  // namespace

// Returns the handle at once, so classification proceeds while the legs are measured.
rt::JoinHandle<std::string> start_overlay_estimate(const boost::asio::any_io_executor& ex,
                                                   std::vector<util::SocketAddress> entries) {
  return rt::spawn(ex, "overlay estimate", classify_entries(std::move(entries)));
}

boost::asio::awaitable<DestinationProbeOutcome> run_destination_probe(DestinationProbeInputs request) {
  using probe_observability::ProbeSurface;
  state::ClientCoreState& state = *request.state;
  // Taken before any work so run_start_ms covers the whole run.
  const std::uint64_t run_start = wall_unix_ms(state);
  // Without a context the answered strategy is 0, and direct_strategy_of maps that number like any
  // other.
  const std::int32_t answered = request.context ? request.context->direct_measurement_strategy() : 0;
  const DirectStrategy strategy = probe_runners::direct_strategy_of(answered);
  const std::string target_exe = state.control().target_exe();
  const auto quality = connection_quality::quality_profile_for_process(target_exe);
  const bool profile_applies = strategy == DirectStrategy::PendraRepresentativeNodeEcho && quality.profile;

  // One entry per route, in route order.
  std::vector<util::SocketAddress> entries;
  entries.reserve(request.routes.size());
  for (const auto& route : request.routes) entries.push_back(route.entry);
  // Held by the run: dropping the run drops the handle with it.
  const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  // Started before measurement so the classification overlaps with it.
  rt::JoinHandle<std::string> estimate = start_overlay_estimate(ex, std::move(entries));

  // Both legs count into the same counters, told apart by their probe surface.
  const auto counters = state.probing().probe_outcome_counters();
  const auto clock = state.shared_clock();
  const probe_runners::LegScheduleParams params = probe_runners::leg_schedule_params(request.tuning);
  // No Steamworks snapshot is supplied up front.
  probe_runners::DirectLegRequest direct{
      .quality_features_requested = profile_applies,
      .profile_tick_ms = quality.tick_interval_ms,
      .counting = {counters, ProbeSurface::DirectVsOverlayDirect},
      .steamworks_snapshot = std::nullopt,
      .context = request.context,
      .schedule = params,
      .clock = clock,
  };
  // Overlay targets come from the bundle's routes together with the destination.
  probe_runners::OverlayLegRequest overlay{
      .copy_plan = request.copy_mode,
      .targets = probe_runners::overlay_probe_targets(request.routes, request.destination),
      .registry = request.registry,
      .overlay_socket = request.overlay_socket,
      .state = request.state,
      .counting = {counters, ProbeSurface::DirectVsOverlayOverlay},
      .quality_features_requested = profile_applies,
      .profile_tick_ms = quality.tick_interval_ms,
      .clock = clock,
  };
  auto measuring = probe_runners::measure_destination_legs(request.state, strategy, std::move(direct),
                                                           std::move(overlay), params, request.budget_deadline);
  probe_runners::DestinationLegResults legs = co_await std::move(measuring);
  // Checked after each long wait, so a run dropped in the meantime goes no further.
  co_await probe_runners::stop_if_dropped();

  // One instant judges the terminal estimate.
  const probe_runners::TerminalLegEvaluation terminal = probe_runners::evaluate_terminal_leg(legs.overlay, clock->now());
  // Captured before add_terminal_leg can change the overlay leg, so the log shows the
  // transport-only p95.
  const std::optional<double> transport_p95 = legs.overlay.rtt_p95_ms;
  // Only the SDR strategy gets the terminal leg added; the echo strategy compares the overlay leg
  // as measured.
  if (strategy == DirectStrategy::SteamworksSdr) probe_runners::add_terminal_leg(legs.overlay, terminal);

  std::optional<tolv::api::v1::OverlayEstimateComparison> estimate_record;
  // With no routes there is no estimate record; the classification is still awaited below but its
  // text is then discarded.
  if (!request.routes.empty()) {
    estimate_record = estimate_route_from_measurement(request.estimated_rtt_ms, request.routes.front().route_id,
                                                      legs.overlay);
  }
  auto collecting = overlay_estimate::await_overlay_estimate(std::move(estimate));
  std::string estimate_text = co_await std::move(collecting);
  co_await probe_runners::stop_if_dropped();
  // The access network text is attached only when a record exists.
  if (estimate_record) estimate_record->set_access_network_type(std::move(estimate_text));

  ProbeComparisonInputs inputs{
      .decision_id = request.decision_id,
      .destination = request.destination,
      .destination_kind = request.destination_kind,
      .answered_strategy = answered,
      .target_exe = target_exe,
      .overlay_transport_p95_ms = transport_p95,
      .terminal = terminal,
      .run_start_ms = run_start,
      .profile_tick_ms = quality.tick_interval_ms,
  };
  DestinationProbeOutcome outcome =
      compare_and_log_destination_probe(inputs, std::move(legs.direct), std::move(legs.overlay));
  outcome.overlay_estimate = std::move(estimate_record);
  // Taken after comparison and logging, so decided_at_ms minus run_start_ms spans the whole probe.
  outcome.decided_at_ms = wall_unix_ms(state);
  co_return outcome;
}

}  // namespace tolv::runtime
