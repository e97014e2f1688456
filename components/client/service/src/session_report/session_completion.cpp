/*
 * Completes a session report: it folds the last probe evidence, then fills the snapshot and the
 * outcome record from it. complete_session_snapshot first releases held outcomes up to the end
 * (the cut time if the report was cut), ends activity and accounts CQS windows. It then completes
 * each path's CQS fold and builds the probe summary, the per-path outcome and CQS evidence, and
 * the window records with wall-clock times. The helpers above it turn metric summaries into
 * protobuf fields, choosing between an exact value and a lower bound for each percentile.
 * Incomplete evidence withholds percentiles, loss, path probe metrics and CQS scores but keeps the
 * attempt counts. The path metrics are dropped at the end, once their summaries are in the
 * outcome.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "networking/connection-quality/profile.hpp"
#include "session_report/session_report_store.hpp"
#include "util/text_trim.hpp"

namespace tolv::session_report {

namespace {

namespace api = ::tolv::api::v1;

// Written as the client-reported access network type when the report has none.
constexpr std::uint32_t kAccessNetworkTypeUnknown = 7;
// Sent with every RTT percentile block, even when the path has no summary.
constexpr double kRttBucketWidthMs = 0.2;
constexpr double kRttMaxMs = 300.0;
// Numbers cast to SessionProbeTransport on window records; they match the selected_transport
// values 1 and 2 used in select_transport.
constexpr std::int32_t kDirectPathNumber = 1;
constexpr std::int32_t kOverlayPathNumber = 2;
// The RTT basis labels; the second is used for the overlay path when its kind is 1.
constexpr std::string_view kEndpointRoundTrip = "endpoint_round_trip";
constexpr std::string_view kOverlayPlusTerminal = "overlay_round_trip_plus_terminal_estimate";
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Truncates to whole milliseconds, and a negative span gives 0.
std::uint64_t whole_ms(std::chrono::nanoseconds span) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Gives 0 when `to` is not after `from`.
std::uint64_t ms_between(Instant from, Instant to) { return to > from ? whole_ms(to - from) : 0; }

// Closed spans plus the open period up to `end`.
std::uint64_t active_ms(const ActivityTracker& tracker, Instant end) {
  // The addition saturates at the largest nanosecond count instead of overflowing.
  auto total = tracker.active_total;
  if (tracker.open_since && end > *tracker.open_since) {
    const auto open = end - *tracker.open_since;
    total = total > std::chrono::nanoseconds::max() - open ? std::chrono::nanoseconds::max() : total + open;
  }
  return whole_ms(total);
}

// Summary figures lie on a 0.1 ms grid; differences of them are taken in
// whole microseconds so that they come out as that grid's decimals.
std::int64_t micros_of(double ms) { return std::llround(ms * 1000.0); }

// rtt_jitter sets at most one of these: the exact spread or its lower bound.
struct Jitter {
  std::optional<double> p99_ms;
  std::optional<double> p99_lower_bound_ms;
};

// The spread of the RTTs (p99 - p50), only for a complete summary with RTTs
// and a median that is a value.
Jitter rtt_jitter(const probing::SessionMetricsSummary& summary) {
  Jitter out;
  const auto& median = summary.rtt.median;
  const auto& p99 = summary.rtt.p99;
  // Returns no jitter when there are no timed samples, the summary is incomplete, the median is
  // missing or only a bound, or p99 is missing.
  if (summary.timed == 0 || !summary.percentiles_available || !median || median->at_least || !p99) return out;
  // For example, a median of 20.3 ms gives 20 300 µs; llround keeps floating-point error in 20.3 *
  // 1000 from losing a microsecond.
  const std::int64_t spread = micros_of(p99->ms) - micros_of(median->ms);
  // An exact p99 gives the spread itself, clamped at 0 in case p99 comes out below the median.
  if (!p99->at_least) {
    out.p99_ms = static_cast<double>(std::max<std::int64_t>(spread, 0)) / 1000.0;
  } else {
    // A p99 that is only a bound is lowered by 100 µs and then truncated to the 0.1 ms grid. For
    // example, a p99 of at least 300.0 ms against a median of 20.0 ms gives 280 000 µs, then 279
    // 900, then 2799 tenths, so the bound is 279.9 ms.
    const std::int64_t beyond = spread - 100;
    out.p99_lower_bound_ms = static_cast<double>(beyond > 0 ? beyond / 100 : 0) / 10.0;
  }
  return out;
}

// The median goes to either the exact field or the bound field, and jitter follows rtt_jitter. The
// counts are copied as they are, and `complete` mirrors percentiles_available.
pb::SessionProbeMetrics probe_metrics(const probing::SessionMetricsSummary& summary, std::uint64_t eligible_ms) {
  pb::SessionProbeMetrics m;
  if (const auto& median = summary.rtt.median) {
    if (median->at_least) {
      m.set_rtt_median_lower_bound_ms(median->ms);
    } else {
      m.set_rtt_median_ms(median->ms);
    }
  }
  const Jitter jitter = rtt_jitter(summary);
  if (jitter.p99_ms) m.set_jitter_p99_ms(*jitter.p99_ms);
  if (jitter.p99_lower_bound_ms) m.set_jitter_p99_lower_bound_ms(*jitter.p99_lower_bound_ms);
  if (summary.loss_pct) m.set_loss_pct(*summary.loss_pct);
  m.set_finalized_attempt_count(summary.observations);
  m.set_successful_attempt_count(summary.received);
  m.set_timeout_attempt_count(summary.lost);
  m.set_jitter_pair_count(summary.timed);
  m.set_eligible_duration_ms(eligible_ms);
  m.set_complete(summary.percentiles_available);
  return m;
}

using PercentileSetter = void (pb::SessionOutcomePercentiles::*)(double);

void set_percentile(const std::optional<probing::SessionPercentile>& p, PercentileSetter value, PercentileSetter bound,
                    pb::SessionOutcomePercentiles& out) {
  // An absent percentile leaves both fields unset. Otherwise the pointer-to-member picks the bound
  // setter or the value setter.
  if (!p) return;
  (out.*(p->at_least ? bound : value))(p->ms);
}

void set_timestamp(google::protobuf::Timestamp& out, std::uint64_t ms) {
  // For example, 1234 ms becomes 1 s and 234 000 000 ns.
  out.set_seconds(static_cast<std::int64_t>(ms / 1000));
  out.set_nanos(static_cast<std::int32_t>(ms % 1000 * 1'000'000));
}

// Clamps at the largest uint64 instead of wrapping.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

// The quality samples of the session's span: the kept ones, then the last one
// unless it is the newest kept.
void stamp_quality_samples(const SessionReport& report, pb::TrafficSessionSnapshot& snapshot) {
  snapshot.clear_quality_samples();
  for (const auto& sample : report.samples) *snapshot.add_quality_samples() = sample;
  // The last sample is appended unless it has the same timestamp as the newest kept sample, so it
  // is never listed twice.
  if (report.last_sample && (report.samples.empty() ||
                             report.samples.back().sampled_at_ms() != report.last_sample->sampled_at_ms())) {
    *snapshot.add_quality_samples() = *report.last_sample;
  }
  auto* samples = snapshot.mutable_quality_samples();
  // Walks backwards so that each DeleteSubrange only shifts entries that have already been
  // checked; samples outside [started_at_ms, ended_at_ms] are removed.
  for (int i = samples->size() - 1; i >= 0; --i) {
    const std::uint64_t at = samples->Get(i).sampled_at_ms();
    if (at < snapshot.started_at_ms() || at > snapshot.ended_at_ms()) samples->DeleteSubrange(i, 1);
  }
}

void select_transport(const SessionReport& report, std::uint32_t selection_state, SessionOutcomeRecord& outcome) {
  // A transport change makes the selection inconsistent whatever the route state. A known state
  // selects overlay (2) or direct (1), and anything else is unavailable (0).
  if (report.transport_changed) {
    outcome.selection_status = "inconsistent";
    outcome.selected_transport = 0;
  } else if (selection_state == kRouteStateOverlay) {
    outcome.selection_status = "consistent";
    outcome.selected_transport = 2;
  } else if (selection_state == kRouteStateDirect) {
    outcome.selection_status = "consistent";
    outcome.selected_transport = 1;
  } else {
    outcome.selection_status = "unavailable";
    outcome.selected_transport = 0;
  }
}

// Window records get wall-clock times: the session's end in wall time minus
// the monotonic time from the first probe to the end of the session.
void stamp_window_times(std::vector<api::SessionCqsWindow>& windows, std::uint64_t ended_at_ms, Instant first_probe_at,
                        Instant end_at, Instant end) {
  // The wall-clock anchor is the session's wall end minus the monotonic time from the first probe
  // to end_at, clamped at 0. For example, ended_at_ms 100 000 with the first probe 30 000 ms
  // before end_at gives an anchor of 70 000, so a window starting at offset 10 000 is stamped 80
  // 000 ms.
  const std::uint64_t to_end_at = ms_between(first_probe_at, end_at);
  const std::uint64_t anchor_ms = ended_at_ms > to_end_at ? ended_at_ms - to_end_at : 0;
  // End offsets are capped at the end (the cut time if there is one), so no window record reaches
  // past it.
  const std::uint64_t limit_ms = ms_between(first_probe_at, end);
  for (api::SessionCqsWindow& w : windows) {
    w.set_end_offset_ms(std::min(w.end_offset_ms(), limit_ms));
    set_timestamp(*w.mutable_started_at(), saturating_add(anchor_ms, w.start_offset_ms()));
    set_timestamp(*w.mutable_ended_at(), saturating_add(anchor_ms, w.end_offset_ms()));
  }
}

}  // namespace

pb::SessionOutcomePath build_outcome_path(const std::optional<probing::SessionMetricsSummary>& summary,
                                          std::uint64_t eligible_duration_ms, std::string_view rtt_basis,
                                          std::string_view cqs_status, bool cqs_window_evidence_complete,
                                          bool incomplete) {
  // The bucket width, the maximum and the basis labels are set before the summary check, so they
  // appear even on an unavailable path.
  pb::SessionOutcomePath path;
  pb::SessionOutcomePercentiles& rtt = *path.mutable_rtt();
  rtt.set_bucket_width_ms(kRttBucketWidthMs);
  rtt.set_max_ms(kRttMaxMs);
  pb::SessionOutcomePercentiles& jitter = *path.mutable_jitter();
  path.set_eligible_duration_ms(eligible_duration_ms);
  path.set_rtt_basis(std::string(rtt_basis));
  path.set_cqs_status(std::string(cqs_status));
  path.set_cqs_window_evidence_complete(cqs_window_evidence_complete);
  if (!summary) {
    path.set_status("unavailable");
    return path;
  }
  // Percentiles need both complete evidence and an available summary. A summary without any
  // observations is "unavailable" whatever its completeness.
  const bool complete = !incomplete && summary->percentiles_available;
  path.set_status(summary->observations == 0 ? "unavailable" : complete ? "complete" : "incomplete");
  // Percentiles and jitter are withheld unless complete, but the sample and attempt counts below
  // are always written.
  if (complete) {
    using P = pb::SessionOutcomePercentiles;
    set_percentile(summary->rtt.median, &P::set_p50_ms, &P::set_p50_lower_bound_ms, rtt);
    set_percentile(summary->rtt.p95, &P::set_p95_ms, &P::set_p95_lower_bound_ms, rtt);
    set_percentile(summary->rtt.p99, &P::set_p99_ms, &P::set_p99_lower_bound_ms, rtt);
    const Jitter spread = rtt_jitter(*summary);
    if (spread.p99_ms) jitter.set_p99_ms(*spread.p99_ms);
    if (spread.p99_lower_bound_ms) jitter.set_p99_lower_bound_ms(*spread.p99_lower_bound_ms);
  }
  rtt.set_sample_count(summary->timed);
  rtt.set_overflow_count(summary->rtt_overflow);
  jitter.set_sample_count(summary->timed);
  // Loss is withheld whenever the evidence is incomplete, even if percentiles are unavailable for
  // some other reason.
  if (summary->loss_pct && !incomplete) path.set_loss_pct(*summary->loss_pct);
  path.set_finalized_attempt_count(summary->observations);
  path.set_successful_attempt_count(summary->received);
  path.set_timeout_attempt_count(summary->lost);
  return path;
}

pb::SessionOutcomeCqs session_outcome_cqs_labels(const pb::CompletedSessionMatchCqs& cqs) {
  // Copies the CQS labels. Each enum is written as its name when it is the V1 value and as
  // UNSPECIFIED otherwise.
  pb::SessionOutcomeCqs out;
  if (cqs.has_score()) out.set_score(cqs.score());
  out.set_scored_window_count(cqs.scored_window_count());
  out.set_worst_window_count(cqs.worst_window_count());
  out.set_window_duration_ms(cqs.window_duration_ms());
  out.set_aggregation_method(cqs.method() == pb::SESSION_CQS_AGGREGATION_METHOD_WINDOW_MEAN_WORST_FIVE_PERCENT_V1
                                 ? "SESSION_CQS_AGGREGATION_METHOD_WINDOW_MEAN_WORST_FIVE_PERCENT_V1"
                                 : "SESSION_CQS_AGGREGATION_METHOD_UNSPECIFIED");
  out.set_loss_basis(cqs.loss_basis() == pb::SESSION_CQS_LOSS_BASIS_LOGICAL_ROUND_TRIP
                         ? "SESSION_CQS_LOSS_BASIS_LOGICAL_ROUND_TRIP"
                         : "SESSION_CQS_LOSS_BASIS_UNSPECIFIED");
  out.set_profile_id(cqs.profile_id());
  out.set_profile_version(cqs.profile_version());
  out.set_model_version(cqs.model_version());
  out.set_feature_schema_version(cqs.feature_schema_version());
  return out;
}

std::optional<pb::SessionOutcomeCqs> convert_outcome_cqs(const pb::CompletedSessionCqs& completed) {
  if (!completed.has_match_cqs()) return std::nullopt;
  const pb::CompletedSessionMatchCqs& m = completed.match_cqs();
  // A name made only of white space counts as missing.
  const auto named = [](const std::string& text) { return !util::trim_white_space(text).empty(); };
  // Any failed check drops the whole score. It needs a finite score in [0, 100], finalized
  // attempts that are nonzero and no fewer than the successes, and 1 ≤ worst windows ≤ scored
  // windows. It also needs a nonzero window duration, named profile and model, nonzero versions,
  // and the V1 method and loss basis.
  const bool valid = m.has_score() && std::isfinite(m.score()) && m.score() >= 0.0 && m.score() <= 100.0 &&
                     completed.finalized_attempt_count() != 0 &&
                     completed.finalized_attempt_count() >= completed.successful_attempt_count() &&
                     m.scored_window_count() != 0 && m.worst_window_count() >= 1 &&
                     m.worst_window_count() <= m.scored_window_count() && m.window_duration_ms() != 0 &&
                     named(m.profile_id()) && named(m.model_version()) && m.profile_version() != 0 &&
                     m.feature_schema_version() != 0 &&
                     m.method() == pb::SESSION_CQS_AGGREGATION_METHOD_WINDOW_MEAN_WORST_FIVE_PERCENT_V1 &&
                     m.loss_basis() == pb::SESSION_CQS_LOSS_BASIS_LOGICAL_ROUND_TRIP;
  if (!valid) return std::nullopt;
  return session_outcome_cqs_labels(m);
}

PathCqsEvidence build_path_cqs_evidence(SessionCqsFold* fold, std::string_view game, std::int32_t path_number,
                                        const pb::CompletedSessionCqs* completed, bool incomplete,
                                        std::vector<api::SessionCqsWindow>& windows) {
  PathCqsEvidence out;
  // Without a fold, a named game with no quality profile is "unsupported"; an empty or profiled
  // game is "unavailable".
  if (fold == nullptr) {
    out.status = !game.empty() && !connection_quality::quality_profile_for_process(game).profile ? "unsupported"
                                                                                                 : "unavailable";
    return out;
  }
  if (incomplete) {
    out.status = "incomplete";
  } else {
    out.window_evidence_complete = session_cqs::window_evidence_complete(*fold);
    out.status = "unavailable";
    std::optional<pb::SessionOutcomeCqs> converted = completed ? convert_outcome_cqs(*completed) : std::nullopt;
    // "complete" needs both a valid converted score and the fold's windows, which add the
    // all-window mean, the worst-window mean and the reference interval.
    if (converted && fold->windows) {
      if (const auto mean = session_cqs::all_window_mean(*fold->windows)) converted->set_all_window_mean(*mean);
      if (const auto worst = fold->windows->worst_window_mean) converted->set_worst_window_mean(*worst);
      converted->set_reference_interval_ms(fold->reference_interval_ms);
      out.cqs = std::move(converted);
      out.status = "complete";
    }
  }
  // Window records are taken even when the evidence is incomplete. Each is tagged with its path
  // and appended to the shared list, direct path first as the caller orders the calls.
  if (fold->windows) {
    for (api::SessionCqsWindow& record : session_cqs::take_window_records(*fold->windows)) {
      record.set_transport(static_cast<api::SessionProbeTransport>(path_number));
      windows.push_back(std::move(record));
    }
  }
  return out;
}

void complete_session_snapshot(SessionReport& report, pb::TrafficSessionSnapshot& snapshot, Instant end_at) {
  // A snapshot of another session leaves the report untouched.
  if (snapshot.traffic_session_id() != report.traffic_session_id) return;
  const Instant end = report.end_cutoff.value_or(end_at);

  // Held outcomes observed up to the end are folded first, because the summaries taken below would
  // otherwise miss them; anything still held is then dropped.
  release_held_probe_outcomes(report, end);
  report.held_probe_outcomes.clear();
  report.ended = true;
  report.route_state = 0;
  // With a cut time, activity is not ended at end_at here, and active time below is still measured
  // only up to the cut.
  if (!report.end_cutoff) end_activity(report, end_at);
  if (snapshot.has_route()) {
    snapshot.mutable_route()->set_client_reported_access_network_type(
        static_cast<std::int32_t>(report.access_network_type.value_or(kAccessNetworkTypeUnknown)));
  }
  if (report.origin_context) {
    *snapshot.mutable_origin_context() = *report.origin_context;
  } else {
    snapshot.clear_origin_context();
  }
  stamp_quality_samples(report, snapshot);

  // The index of the window that holds the end. For example, 35 000 ms after the first probe with
  // 10 000 ms windows gives 3; with no first probe it is 0.
  const std::uint64_t end_window =
      report.first_probe_at ? ms_between(*report.first_probe_at, end) / session_cqs::kCqsWindowMs : 0;
  // The accounting bound is end_window + 1, so the window holding the end is accounted too.
  if (report.activity_gating) {
    account_window_activity(report.direct_cqs.get(), report.direct_activity, report.first_probe_at, end_window + 1,
                            end);
    account_window_activity(report.overlay_cqs.get(), report.overlay_activity, report.first_probe_at, end_window + 1,
                            end);
  }
  const auto complete_path = [&](SessionCqsFold* fold) -> std::optional<pb::CompletedSessionCqs> {
    return fold ? session_cqs::complete_session_cqs(*fold, report.game, end_window) : std::nullopt;
  };
  // The snapshot's CQS for a path is cleared when the path has no fold or its completion yields
  // nothing.
  if (auto cqs = complete_path(report.direct_cqs.get())) {
    *snapshot.mutable_direct_cqs() = std::move(*cqs);
  } else {
    snapshot.clear_direct_cqs();
  }
  if (auto cqs = complete_path(report.overlay_cqs.get())) {
    *snapshot.mutable_overlay_cqs() = std::move(*cqs);
  } else {
    snapshot.clear_overlay_cqs();
  }

  const std::uint64_t direct_ms = active_ms(report.direct_activity, end);
  const std::uint64_t overlay_ms = active_ms(report.overlay_activity, end);
  std::optional<probing::SessionMetricsSummary> direct_summary;
  std::optional<probing::SessionMetricsSummary> overlay_summary;
  if (report.direct_metrics) direct_summary = probing::session_metrics_summary(*report.direct_metrics);
  if (report.overlay_metrics) overlay_summary = probing::session_metrics_summary(*report.overlay_metrics);
  const bool incomplete = report.evidence_incomplete || report.direct_activity.history_incomplete ||
                          report.overlay_activity.history_incomplete;

  SessionOutcomeRecord outcome;
  // A transport change, or an unknown first route state, leaves selection_state at 0, so no
  // selected metrics are copied.
  const std::uint32_t selection_state = report.transport_changed ? 0 : report.first_route_state.value_or(0);
  select_transport(report, selection_state, outcome);

  pb::SessionProbeSummary& summary = *snapshot.mutable_probe_summary();
  // The summary is cleared and given its version every time; path metrics are added only when the
  // evidence is complete, and `selected` copies the path of the first route state.
  summary.Clear();
  summary.set_version(kProbeSummaryVersion);
  if (!incomplete) {
    if (direct_summary) *summary.mutable_direct() = probe_metrics(*direct_summary, direct_ms);
    if (overlay_summary) *summary.mutable_overlay() = probe_metrics(*overlay_summary, overlay_ms);
    if (selection_state == kRouteStateOverlay && summary.has_overlay()) *summary.mutable_selected() = summary.overlay();
    if (selection_state == kRouteStateDirect && summary.has_direct()) *summary.mutable_selected() = summary.direct();
  }

  std::string game = report.game;
  // Falls back to the route's target process when the report never learned its game.
  if (game.empty() && snapshot.has_route()) game = snapshot.route().target_process();
  // Each path is given the completed CQS that was just written to the snapshot, or null when it
  // was cleared.
  const PathCqsEvidence direct_evidence =
      build_path_cqs_evidence(report.direct_cqs.get(), game, kDirectPathNumber,
                              snapshot.has_direct_cqs() ? &snapshot.direct_cqs() : nullptr, incomplete,
                              outcome.cqs_windows);
  const PathCqsEvidence overlay_evidence =
      build_path_cqs_evidence(report.overlay_cqs.get(), game, kOverlayPathNumber,
                              snapshot.has_overlay_cqs() ? &snapshot.overlay_cqs() : nullptr, incomplete,
                              outcome.cqs_windows);

  // The route's destination kind is preferred over the kind seen on overlay probes.
  const std::uint32_t overlay_kind =
      report.destination_kind != 0 ? report.destination_kind : report.overlay_probe_kind;
  outcome.direct = build_outcome_path(direct_summary, direct_ms, kEndpointRoundTrip, direct_evidence.status,
                                      direct_evidence.window_evidence_complete, incomplete);
  outcome.overlay = build_outcome_path(overlay_summary, overlay_ms,
                                       overlay_kind == 1 ? kOverlayPlusTerminal : kEndpointRoundTrip,
                                       overlay_evidence.status, overlay_evidence.window_evidence_complete, incomplete);
  outcome.direct_cqs = direct_evidence.cqs;
  outcome.overlay_cqs = overlay_evidence.cqs;
  // Window records get wall-clock times only when a first probe anchors their offsets.
  if (report.first_probe_at) {
    stamp_window_times(outcome.cqs_windows, snapshot.ended_at_ms(), *report.first_probe_at, end_at, end);
  }
  report.outcome = std::move(outcome);
  // The path metrics are dropped once their summaries are in the outcome.
  report.direct_metrics.reset();
  report.overlay_metrics.reset();
}

}  // namespace tolv::session_report
