/*
 * Runs the routing start-up of a run against one shared ClientCoreState and returns success or a
 * terminal Preparing error. run_startup_phase awaits each step in turn: the API session, the
 * bypass ranges, then in SDR mode the relay catalogue priming and one routing-generation bump.
 * After that come first-mile discovery raced against cancellation, marking the control plane
 * connected, and spawning the background reporters. In SDR mode with a Valve backend it then loops
 * request_initial_valve_sdr_routes until the routes are applied or fail. A superseded attempt is
 * retried at once. Each attempt snapshots the forwarding-policy generation and compares it after
 * the answer to detect a policy change mid-flight.
 */
#include "runtime/startup/startup_phase.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bypass/bypass.hpp"
#include "control_plane/control_plane.hpp"
#include "logging/log.hpp"
#include "networking/overlay-protocol/chaos_link.hpp"
#include "probe_observability/probe_outcomes_report.hpp"
#include "route_analytics/route_request_analytics.hpp"
#include "routing/route_answer.hpp"
#include "runtime/log_target.hpp"
#include "runtime/controller/runtime_task.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "state/probing/first_mile.hpp"
#include "state/probing/pop_catalog.hpp"
#include "state/probing/relay_catalog.hpp"
#include "util/number_text.hpp"
#include "util/url_host.hpp"
#include "util/uuid.hpp"

namespace tolv::runtime {

namespace asio = boost::asio;
namespace ra = route_analytics;
using state::TerminalErrorCode;
using state::TerminalErrorType;
using state::TerminalLifecycleError;

namespace {

// Comma with no spaces. An empty vector gives an empty string, so the log fields stay present but
// blank.
std::string joined(const std::vector<std::string>& texts) { return fmt::format("{}", fmt::join(texts, ",")); }

// An absent metric prints as "none", a present one in trimmed form (1.0 prints as "1", 12.5 as
// "12.5").
std::string metric_text(const std::optional<double>& value) {
  return value ? util::format_trimmed_float(*value) : std::string("none");
}

// What priming leaves in the relay lookup cell.
enum class Priming : std::uint8_t { Primed, Cancelled, Unparsable };

// Loops until a catalogue with at least one usable IP is stored (Primed), the text cannot be
// parsed (Unparsable), or cancellation is seen (Cancelled). A read error, an absent key and a
// catalogue with zero IPs are each retried, and all three advance the same backoff.
asio::awaitable<Priming> prime_relay_catalog(StartupPhaseInputs& in) {
  state::ClientCoreState& state = *in.state;
  Backoff backoff = catalog_priming_backoff();
  for (;;) {
    // Checked at the top of each pass, so a token cancelled between sleeps stops the loop before
    // another read.
    if (in.token.is_cancelled()) co_return Priming::Cancelled;
    auto read = co_await in.events->current_sdr_relay_catalog();
    if (!read) {
      TOLV_WARN(kTarget, "sdr relay catalog read failed; retrying", {{"error", read.error()}});
    } else if (!*read) {
      TOLV_WARN(kTarget, "sdr relay catalog key absent; retrying");
    } else {
      // Parsed first so the counts can be checked before anything reaches the store.
      auto parsed = state::parse_sdr_relay_catalog_text(**read);
      if (!parsed) {
        // Not fatal: the store keeps what it holds (and logs why); the relay watch
        // applies a good catalogue later.
        (void)state::apply_sdr_relay_catalog_document(state, **read);
        // No retry here; the caller still bumps the routing generation, so start-up goes on with
        // whatever the store kept.
        co_return Priming::Unparsable;
      }
      // A document whose relays all carry bad addresses parses but yields zero IPs. Nothing is
      // stored and the previous catalogue stays while the loop retries.
      if (parsed->ips == 0) {
        TOLV_WARN(kTarget, "sdr relay catalog empty; retrying",
                  {{"relays", parsed->relays}, {"bad_ip", parsed->bad_ip}, {"version", parsed->version}});
      } else {
        TOLV_INFO(kTarget, "sdr relay catalog primed",
                  {{"relays", parsed->relays},
                   {"ips", parsed->ips},
                   {"valve_pops", parsed->valve_pops},
                   {"bad_ip", parsed->bad_ip},
                   {"version", parsed->version}});
        // The only place priming publishes a catalogue. The caller bumps the routing generation
        // afterwards, so watchers see it already stored.
        state.probing().sdr_relay_catalog().store(std::move(parsed->catalog));
        co_return Priming::Primed;
      }
    }
    auto& random = overlay_protocol::thread_chaos_random();
    // The delay comes from the one backoff shared by all causes, so the third failure waits about
    // 2 s whatever failed before (500, 1000, 2000 ms nominal), jittered by the thread's random
    // draw.
    const auto delay = util::next_backoff_delay(backoff, [&random] { return random.next_u64(); });
    // A true result from the sleep means it was cancelled.
    if (co_await in.sleep(delay, in.token)) co_return Priming::Cancelled;
  }
}

// Used for the session-wait and discovery failures; Valve SDR failures use valve_sdr_bulk_error
// instead.
TerminalLifecycleError preparing_failure(std::string message) {
  return TerminalLifecycleError{TerminalErrorType::Preparing, TerminalErrorCode::RuntimeFailure, std::move(message)};
}

// Does nothing when no analytics recorder is installed. The answer is copied into an optional, so
// failure records carry no answer.
void record_valve_sdr_response(state::ClientCoreState& state, const std::string& request_id, std::uint32_t outcome,
                               const routing::RouteAnswer* answer, std::uint64_t elapsed_ms) {
  auto recorder = state.sessions().route_analytics_recorder();
  if (!recorder) return;
  state::RouteRequestAnalyticsContext context{request_id, 1, std::nullopt};
  std::optional<routing::RouteAnswer> copy;
  if (answer) copy = *answer;
  ra::record_route_request_completed(*recorder, context, outcome, std::move(copy), elapsed_ms, state.clock());
}

// Only Measured POPs get a score, computed as rtt + jitter + 10 × loss. A missing jitter counts as
// 0, so rtt 12.5, jitter 1 and loss 0 give 13.5, and a 2 % loss adds 20.
FirstMilePopScores first_mile_pop_scores(const state::ClientCoreState& state) {
  FirstMilePopScores scores;
  const auto snapshot = state.probing().first_mile_measurements().load();
  for (const auto& [pop, result] : snapshot->results) {
    if (result.outcome != state::FirstMileOutcome::Measured) continue;
    const double jitter = result.jitter_ewma_ms.value_or(0.0);
    scores[pop] = FirstMilePopScore{result.rtt_ewma_ms, jitter, result.loss_pct,
                                    result.rtt_ewma_ms + jitter + 10.0 * result.loss_pct};
  }
  return scores;
}

}  // namespace

Backoff catalog_priming_backoff() { return Backoff{kCatalogPrimingInitialDelay, kCatalogPrimingDelayCap}; }

TerminalLifecycleError valve_sdr_bulk_error(std::string_view cause) {
  return TerminalLifecycleError{TerminalErrorType::Preparing, TerminalErrorCode::ValveSdrInitialRoutesUnavailable,
                                fmt::format("valve sdr bulk route request failed: {}", cause)};
}

// Protocol and decode errors count as an invalid response. A transport error counts as timed out
// only when its text contains "timed out". Every other kind, and any other transport text, counts
// as a failed request.
std::uint32_t valve_sdr_failure_outcome(const ValveSdrRouteFailure& failure) {
  switch (failure.kind) {
    case ValveSdrFailureKind::ProtocolUnsupported:
    case ValveSdrFailureKind::Decode:
      return ra::kRouteOutcomeInvalidResponse;
    case ValveSdrFailureKind::Transport:
      // Case-sensitive substring match on the display text, e.g. "route transport error: operation
      // timed out".
      return failure.display.find("timed out") != std::string::npos ? ra::kRouteOutcomeTimedOut
                                                                     : ra::kRouteOutcomeRequestFailed;
    default:
      return ra::kRouteOutcomeRequestFailed;
  }
}

// pop_rtts follows candidate order. metrics covers every entry of the metrics map, candidate or
// not, sorted as strings. over_timeout is built from scores, not from the metrics map.
FirstMileLabels first_mile_labels(const std::vector<std::string>& candidate_pops,
                                  const std::map<std::string, state::FirstMileTargetMetrics>& metrics,
                                  const FirstMilePopScores& scores) {
  FirstMileLabels labels;
  for (const auto& pop : candidate_pops) {
    const auto it = metrics.find(pop);
    // A POP missing from the map and one with no RTT yet both print as "unknown".
    if (it != metrics.end() && it->second.rtt_ewma_ms) {
      labels.pop_rtts.push_back(pop + ":" + util::format_trimmed_float(*it->second.rtt_ewma_ms) + "ms");
    } else {
      labels.pop_rtts.push_back(pop + ":unknown");
    }
  }
  for (const auto& [pop, m] : metrics) {
    labels.metrics.push_back(fmt::format("{}:rtt={} jitter={} loss={} samples={} warmup={}", pop,
                                         metric_text(m.rtt_ewma_ms), metric_text(m.jitter_ewma_ms),
                                         metric_text(m.loss_pct), m.samples, m.status));
  }
  std::sort(labels.metrics.begin(), labels.metrics.end());
  for (const auto& [pop, score] : scores) {
    // Compares the raw RTT, not the composite total, and strictly: a POP at exactly 200 ms is left
    // out, one at 250 ms is listed.
    if (score.rtt_ms > kFirstMileTimeoutMs) labels.over_timeout.push_back(pop);
  }
  std::sort(labels.over_timeout.begin(), labels.over_timeout.end());
  return labels;
}

// Snapshots the policy, logs the first-mile inputs, sends one bulk request with a fresh UUID,
// times it on the state clock, and maps the answer to Applied, Superseded or Failed.
asio::awaitable<ValveSdrBulkResult> request_initial_valve_sdr_routes(std::shared_ptr<state::ClientCoreState> shared,
                                                                    std::shared_ptr<ValveSdrRouteBackend> routes) {
  state::ClientCoreState& state = *shared;
  // Taken before the request so its generation can be compared once the answer arrives.
  const state::ForwardingPolicySnapshot policy = state.routes().forwarding_policy_snapshot();

  const auto classes = state::classify_first_mile_targets(state);
  const FirstMilePopScores scores = first_mile_pop_scores(state);
  const auto inputs = state::first_mile_route_request_metrics(state);
  const auto discovered = static_cast<std::uint64_t>(state::pop_catalog_keys(state).size());
  const FirstMileLabels labels = first_mile_labels(inputs.target_keys, inputs.metrics, scores);
  const auto candidate_count = static_cast<std::uint64_t>(inputs.target_keys.size());
  const auto metric_count = static_cast<std::uint64_t>(inputs.metrics.size());
  const std::string candidates = joined(inputs.target_keys);

  // The warning appears only when some target is pending or unavailable, or some POP is over the
  // timeout. The info line below is always logged.
  if (!classes.pending.empty() || !classes.unavailable.empty() || !labels.over_timeout.empty()) {
    TOLV_WARN(kTarget, "first-mile warmup diagnostics",
              {{"first_mile_timeout_ms", std::uint64_t{200}},
               {"discovered_candidate_count", discovered},
               {"route_request_candidate_count", candidate_count},
               {"first_mile_metric_count", metric_count},
               {"pending_count", static_cast<std::uint64_t>(classes.pending.size())},
               {"unavailable_count", static_cast<std::uint64_t>(classes.unavailable.size())},
               {"pending", joined(classes.pending)},
               {"unavailable", joined(classes.unavailable)},
               {"over_timeout_count", static_cast<std::uint64_t>(labels.over_timeout.size())},
               {"over_timeout", joined(labels.over_timeout)}});
  }
  TOLV_INFO(kTarget, "first-mile route-request candidates ready",
            {{"first_mile_timeout_ms", std::uint64_t{200}},
             {"first_mile_generation", inputs.generation},
             {"discovered_candidate_count", discovered},
             {"route_request_candidate_count", candidate_count},
             {"first_mile_metric_count", metric_count},
             {"first_mile_pop_rtts", joined(labels.pop_rtts)},
             {"route_request_candidate_pops", candidates},
             {"first_mile_metrics", joined(labels.metrics)}});
  TOLV_DEBUG(kTarget, "valve sdr bulk rpc started", {{"candidate_count", candidate_count}, {"candidates", candidates}});

  // The fresh UUID is both the request id sent and the id under which analytics records the
  // outcome.
  ValveSdrBulkRequest request{state.client_instance_id(), inputs.target_keys, inputs.snapshot_target_keys,
                              inputs.metrics,           policy.overrides.exact_route_hops, util::new_uuid_v4()};
  const auto start = state.clock().now();
  auto answer = co_await routes->route_by_valve_sdr(request);
  const auto elapsed_count =
      std::chrono::duration_cast<std::chrono::milliseconds>(state.clock().now() - start).count();
  // A negative clock difference is clamped to 0 rather than wrapping when cast to unsigned.
  const std::uint64_t elapsed_ms = elapsed_count < 0 ? 0 : static_cast<std::uint64_t>(elapsed_count);

  // A failure is recorded before the supersession check, so a superseded failed attempt still
  // leaves an analytics record.
  if (!answer) {
    record_valve_sdr_response(state, request.request_id, valve_sdr_failure_outcome(answer.error()), nullptr,
                              elapsed_ms);
  }
  // Both successful and failed answers are discarded when the policy changed during the call; the
  // caller then retries without delay.
  if (state.routes().current_forwarding_policy_generation() != policy.generation) {
    co_return ValveSdrRoutesSuperseded{};
  }
  if (answer) {
    const routing::RouteAnswer& routes_answer = **answer;
    // The backend receives the snapshot generation. An empty optional from it means superseded,
    // and an error means the answer was unusable.
    auto applied =
        routes->record_valve_sdr_routes(policy.generation, routes_answer, scores, elapsed_ms, candidate_count);
    // Success is recorded as soon as an answer arrived, even when the backend then rejects or
    // supersedes it.
    record_valve_sdr_response(state, request.request_id, ra::kRouteOutcomeSucceeded, &routes_answer, elapsed_ms);
    if (!applied) co_return ValveSdrRoutesSuperseded{};
    if (!*applied) co_return ValveSdrRoutesFailed{applied->error()};
    co_return ValveSdrRoutesApplied{};
  }

  const std::string& error = answer.error().display;
  const auto session = state.api().current_api_session();
  TOLV_WARN(kTarget, "valve sdr bulk route request failed",
            {{"error", error},
             {"candidate_count", candidate_count},
             {"ingress_nodes", candidates},
             {"tolv_api_session_configured", session != nullptr},
             {"tolv_api_base_url", session ? util::url_for_display(session->base_url) : std::string("<missing>")}});
  TOLV_ERROR(kTarget, "runtime startup phase failed",
             {{"phase", "initial_valve_sdr_route_request"}, {"candidate_count", candidate_count}, {"error", error}});
  co_return ValveSdrRoutesFailed{error};
}

// Cancellation before the bulk request ends the phase with success and leaves the control plane
// unmarked. Cancellation during the bulk request is a Valve SDR error.
asio::awaitable<std::expected<void, TerminalLifecycleError>> run_startup_phase(StartupPhaseInputs in) {
  using namespace asio::experimental::awaitable_operators;
  state::ClientCoreState& state = *in.state;
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Side tasks go to the configured executor when one is given; otherwise they run where this
  // coroutine runs.
  if (in.tasks) ex = *in.tasks;

  auto session = co_await in.control_plane->wait_for_api_session(in.token.clone());
  // Fails before the bypass ranges are read, so nothing is stored.
  if (!session) co_return std::unexpected(preparing_failure("control plane not ready: " + session.error()));

  auto cidrs = co_await in.events->current_bypass_cidrs();
  auto malformed_log = bypass::malformed_cidr_log();
  // A read failure still stores an empty range set, so the previous ranges are always replaced.
  if (!cidrs) {
    TOLV_WARN(kTarget, "bypass cidrs read failed", {{"error", cidrs.error()}});
    store_bypass_cidrs(state, {}, malformed_log);
  } else {
    store_bypass_cidrs(state, *cidrs, malformed_log);
  }

  if (in.sdr) {
    const Priming primed = co_await prime_relay_catalog(in);
    // Only cancellation empties the catalogue. Unparsable keeps the previous one, and Primed has
    // already stored the new one. The generation is bumped once in all three cases.
    if (primed == Priming::Cancelled) state.probing().sdr_relay_catalog().store(state::SdrRelayCatalog{});
    state.probing().bump_routing_generation();
  }

  if (in.first_mile.run_startup_first_mile_discovery) {
    rt::CancellationToken discovery_token = in.token.child();
    if (discovery_token.is_cancelled()) co_return std::expected<void, TerminalLifecycleError>{};
    // Made before co_await: GCC 12 would destroy temporaries of the expression twice.
    auto discovery = discovery_token.cancelled() || in.first_mile.run_startup_first_mile_discovery();
    auto raced = co_await std::move(discovery);
    // Index 0 means cancellation won the race. The phase ends with success before the control
    // plane is marked or any task is spawned.
    if (raced.index() == 0) co_return std::expected<void, TerminalLifecycleError>{};
    auto& discovered = std::get<1>(raced);
    if (!discovered) {
      co_return std::unexpected(preparing_failure("first-mile probe target prime failed: " + discovered.error()));
    }
  } else if (in.token.is_cancelled()) {
    co_return std::expected<void, TerminalLifecycleError>{};
  }

  // Reached only after discovery succeeded, so every earlier failure or cancellation leaves the
  // control plane unmarked.
  state.control().mark_control_plane_connected(in.control_plane->server_label());

  // The target refresh needs both the websocket and the service; the metrics report below needs
  // only its service.
  if (in.api_websocket_enabled && in.first_mile.refresh_first_mile_targets) {
    spawn_runtime_task(ex, "first_mile_probe_refresh", in.token.clone(), in.first_mile.refresh_first_mile_targets());
  }
  if (in.first_mile.report_first_mile_metrics) {
    spawn_runtime_task(ex, "first_mile_metrics_report", in.token.clone(),
                       in.first_mile.report_first_mile_metrics(in.token.clone()));
  }
  // Spawned in every run that gets this far, SDR or not.
  spawn_runtime_task(ex, "probe_outcomes_report", in.token.clone(),
                     probe_observability::report_probe_outcomes(in.token.clone(),
                                                                state.probing().probe_outcome_counters(),
                                                                state.shared_clock()));

  if (!in.sdr) co_return std::expected<void, TerminalLifecycleError>{};
  // No Valve relay route backend wired in: the run goes on without initial routes (direct).
  if (!in.valve_sdr) co_return std::expected<void, TerminalLifecycleError>{};
  // Loops only on Superseded; Applied returns success and Failed returns the error with its text.
  for (;;) {
    rt::CancellationToken request_token = in.token.child();
    if (request_token.is_cancelled()) co_return std::unexpected(valve_sdr_bulk_error("valve sdr bulk request cancelled"));
    // A fresh child token per attempt, raced against the request the same way as discovery.
    auto request = request_token.cancelled() || request_initial_valve_sdr_routes(in.state, in.valve_sdr);
    auto raced = co_await std::move(request);
    if (raced.index() == 0) co_return std::unexpected(valve_sdr_bulk_error("valve sdr bulk request cancelled"));
    auto& result = std::get<1>(raced);
    if (std::holds_alternative<ValveSdrRoutesApplied>(result)) co_return std::expected<void, TerminalLifecycleError>{};
    if (const auto* failed = std::get_if<ValveSdrRoutesFailed>(&result)) {
      co_return std::unexpected(valve_sdr_bulk_error(failed->text));
    }
    TOLV_DEBUG(kTarget, "superseded valve sdr bulk request retrying");
  }
}

}  // namespace tolv::runtime
