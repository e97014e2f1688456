/*
 * Builds the analytics events sent when a traffic session ends: a session-ended event, its later
 * completion from a session outcome record, and a packet-accounting report. The session-ended
 * event summarises route quality from network samples and adds the snapshot's packet counters. A
 * sample counts only when its quality reading is fresh, was taken in the route's current state and
 * lies within kQualityMatchWindowMs of the packet counters. From those samples it derives p95 RTT
 * and jitter and mean loss for the direct path, the overlay path and the active route, and gains
 * as direct minus active. complete_from_outcome runs on an already-built ended event and
 * overwrites its probe summary and CQS metrics from the record.
 */
#include "session_telemetry/ended_session_events.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/struct.pb.h>

#include "control_plane/api/api_request.hpp"
#include "session_telemetry/analytics_time.hpp"
#include "session_telemetry/session_events.hpp"
#include "session_telemetry/telemetry_ids.hpp"
#include "live_session_reporter/live_session_records.hpp"
#include "util/number_text.hpp"
#include "util/uuid.hpp"

namespace tolv::session_telemetry {
namespace {

// These are the route_state values for each path. Any other state leaves kActive with no metric.
constexpr std::int32_t kRouteOverlay = 2;
constexpr std::int32_t kRouteDirect = 3;

// Wraps text as a kOther telemetry error for the TelemetryResult returns below.
std::unexpected<TelemetryError> other(std::string text) {
  return std::unexpected(TelemetryError(session_telemetry_db::TelemetryDbErrorKind::kOther, std::move(text)));
}

// NaN and infinity are stored as 0. A NaN number in an attribute would make the whole upload
// request fail to encode.
void set_number(google::protobuf::Struct& attributes, const std::string& name, double value) {
  (*attributes.mutable_fields())[name].set_number_value(std::isfinite(value) ? value : 0.0);
}

void set_text(google::protobuf::Struct& attributes, const std::string& name, std::string_view value) {
  (*attributes.mutable_fields())[name].set_string_value(std::string(value));
}

// Absolute difference of two unsigned values, computed so that it never wraps below zero.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// A sample describes its route when its fresh quality was taken in the route's state
// and close to its packet counters.
bool counts(const pb::SessionNetworkTelemetrySample& sample) {
  if (!sample.has_active_route() || !sample.has_active_route_quality() || !sample.has_packet_metrics()) return false;
  const pb::ActiveRouteQuality& quality = sample.active_route_quality();
  // For example, quality sampled at 10,000 ms and counters at 10,400 ms count only if
  // kQualityMatchWindowMs is at least 400.
  return !quality.stale() && quality.route_state() == sample.active_route().state() &&
         distance(quality.sampled_at_ms(), sample.packet_metrics().sampled_at_ms()) <= kQualityMatchWindowMs;
}

// kDirect and kOverlay pick their path whatever the route state. kActive follows route_state. The
// return after the switch covers values outside the enum.
const pb::ActiveRouteQualityMetric* chosen_metric(const pb::ActiveRouteQuality& quality, SummaryPath path) {
  switch (path) {
    case SummaryPath::kDirect:
      return quality.has_direct() ? &quality.direct() : nullptr;
    case SummaryPath::kOverlay:
      return quality.has_overlay() ? &quality.overlay() : nullptr;
    case SummaryPath::kActive:
      if (quality.route_state() == kRouteOverlay) return quality.has_overlay() ? &quality.overlay() : nullptr;
      if (quality.route_state() == kRouteDirect) return quality.has_direct() ? &quality.direct() : nullptr;
      return nullptr;
  }
  return nullptr;
}

// The nearest-rank 95th percentile is rounded to a whole millisecond. It gives none when the
// helper yields none.
std::optional<double> rounded_p95(const std::vector<double>& values) {
  const auto p95 = util::percentile_nearest_rank(std::span<const double>(values), 95);
  if (!p95) return std::nullopt;
  return std::round(*p95);
}

// Maps the snapshot's end_reason code to the text sent. Unlisted codes become "unknown".
std::string_view exit_reason_text(std::int32_t reason) {
  switch (reason) {
    case 1:
      return "idle_timeout";
    case 2:
      return "replaced_by_new_destination";
    case 3:
      return "capture_disabled";
    case 4:
      return "service_stopping";
    case 5:
      return "routing_policy_changed";
    default:
      return "unknown";
  }
}

std::string_view transport_text(std::int32_t transport) {
  if (transport == pb::TRAFFIC_SESSION_TRANSPORT_OVERLAY) return "overlay";
  if (transport == pb::TRAFFIC_SESSION_TRANSPORT_DIRECT) return "direct";
  return "unknown";
}

// Only counting samples are considered. Seeing both route states gives "mixed", and seeing neither
// falls back to the snapshot's own transport.
std::string_view selected_transport_text(TelemetrySamples samples, const pb::TrafficSessionSnapshot& snapshot) {
  bool overlay = false;
  bool direct = false;
  for (const auto& sample : samples) {
    if (!counts(sample)) continue;
    overlay = overlay || sample.active_route_quality().route_state() == kRouteOverlay;
    direct = direct || sample.active_route_quality().route_state() == kRouteDirect;
  }
  if (overlay && direct) return "mixed";
  if (overlay) return "overlay";
  if (direct) return "direct";
  return transport_text(snapshot.transport());
}

// Direct minus active of one summary value, 0 unless both are there.
template <class Get>
double gain(const std::optional<api::SessionPathMetrics>& direct, const std::optional<api::SessionPathMetrics>& active,
            Get get) {
  // For example, direct RTT p95 of 80 and active of 55 gives 25. A missing summary or value gives
  // 0, which cannot be told apart from no gain.
  if (!direct || !active) return 0.0;
  const std::optional<double> a = get(*direct);
  const std::optional<double> b = get(*active);
  return a && b ? *a - *b : 0.0;
}

// These accessors are passed to `gain`; an absent field gives none, so the gain falls to 0.
std::optional<double> rtt(const api::SessionPathMetrics& m) {
  return m.has_rtt_p95_ms() ? std::optional(m.rtt_p95_ms()) : std::nullopt;
}
std::optional<double> jitter(const api::SessionPathMetrics& m) {
  return m.has_jitter_p95_ms() ? std::optional(m.jitter_p95_ms()) : std::nullopt;
}
std::optional<double> loss(const api::SessionPathMetrics& m) {
  return m.has_loss_avg_pct() ? std::optional(m.loss_avg_pct()) : std::nullopt;
}

// Optional percentiles are copied only when present, so absent ones stay absent rather than
// becoming 0. The sample and overflow counts are always copied.
void copy_percentiles(const pb::SessionOutcomePercentiles& from, api::SessionProbePercentiles& to) {
  if (from.has_p50_ms()) to.set_p50_ms(from.p50_ms());
  if (from.has_p95_ms()) to.set_p95_ms(from.p95_ms());
  if (from.has_p99_ms()) to.set_p99_ms(from.p99_ms());
  to.set_sample_count(from.sample_count());
  if (from.has_p50_lower_bound_ms()) to.set_p50_lower_bound_ms(from.p50_lower_bound_ms());
  if (from.has_p95_lower_bound_ms()) to.set_p95_lower_bound_ms(from.p95_lower_bound_ms());
  if (from.has_p99_lower_bound_ms()) to.set_p99_lower_bound_ms(from.p99_lower_bound_ms());
  if (from.has_bucket_width_ms()) to.set_bucket_width_ms(from.bucket_width_ms());
  if (from.has_max_ms()) to.set_max_ms(from.max_ms());
  to.set_overflow_count(from.overflow_count());
}

// Follows the same present-only rule for RTT, jitter and loss. Attempt counts, duration and status
// fields are always copied.
void copy_outcome_path(const pb::SessionOutcomePath& from, api::SessionProbePathAnalytics& to) {
  if (from.has_rtt()) copy_percentiles(from.rtt(), *to.mutable_rtt());
  if (from.has_jitter()) copy_percentiles(from.jitter(), *to.mutable_jitter());
  if (from.has_loss_pct()) to.set_loss_pct(from.loss_pct());
  to.set_finalized_attempt_count(from.finalized_attempt_count());
  to.set_successful_attempt_count(from.successful_attempt_count());
  to.set_timeout_attempt_count(from.timeout_attempt_count());
  to.set_eligible_duration_ms(from.eligible_duration_ms());
  to.set_status(from.status());
  to.set_rtt_basis(from.rtt_basis());
  to.set_cqs_status(from.cqs_status());
  to.set_cqs_window_evidence_complete(from.cqs_window_evidence_complete());
}

// The sample count is always copied; each percentile is copied only when set.
void copy_lateness(const pb::SendLatenessSummary& from, api::SendLatenessSummary& to) {
  to.set_sample_count(from.sample_count());
  if (from.has_p50_ms()) to.set_p50_ms(from.p50_ms());
  if (from.has_p95_ms()) to.set_p95_ms(from.p95_ms());
  if (from.has_p99_ms()) to.set_p99_ms(from.p99_ms());
}

}  // namespace

// Values come from counting samples whose chosen metric exists and sent at least one probe. Each
// non-finite value is skipped on its own, so a sample may add RTT but no jitter. The result is
// none only when all three lists are empty.
std::optional<api::SessionPathMetrics> path_quality_summary(TelemetrySamples samples, SummaryPath path) {
  std::vector<double> rtts;
  std::vector<double> jitters;
  std::vector<double> losses;
  for (const auto& sample : samples) {
    if (!counts(sample)) continue;
    const pb::ActiveRouteQualityMetric* metric = chosen_metric(sample.active_route_quality(), path);
    // A metric with no probes sent has nothing measured, so none of its values enter the summary.
    if (metric == nullptr || metric->sent_count() == 0) continue;
    if (metric->has_rtt_ewma_ms() && std::isfinite(metric->rtt_ewma_ms())) rtts.push_back(metric->rtt_ewma_ms());
    if (metric->has_jitter_ewma_ms() && std::isfinite(metric->jitter_ewma_ms())) {
      jitters.push_back(metric->jitter_ewma_ms());
    }
    if (std::isfinite(metric->loss_pct())) losses.push_back(metric->loss_pct());
  }
  if (rtts.empty() && jitters.empty() && losses.empty()) return std::nullopt;
  api::SessionPathMetrics summary;
  if (const auto p95 = rounded_p95(rtts)) summary.set_rtt_p95_ms(*p95);
  if (const auto p95 = rounded_p95(jitters)) summary.set_jitter_p95_ms(*p95);
  if (!losses.empty()) {
    double sum = 0.0;
    for (const double value : losses) sum += value;
    // The mean loss is rounded to two decimals. For losses 1.0, 2.0 and 2.0 the mean is 1.666…,
    // ×100 gives 166.67, rounded to 167, then /100 gives 1.67.
    summary.set_loss_avg_pct(std::round(sum / static_cast<double>(losses.size()) * 100.0) / 100.0);
  }
  // The sample count is the longest of the three value lists, not the number of samples examined.
  // It is capped at the uint32 maximum.
  const std::size_t longest = std::max({rtts.size(), jitters.size(), losses.size()});
  summary.set_sample_count(
      static_cast<std::uint32_t>(std::min<std::size_t>(longest, std::numeric_limits<std::uint32_t>::max())));
  return summary;
}

// Attempt counts come from the caller, not from `cqs`. Method and basis names the enums do not
// know become UNSPECIFIED. Optional means and intervals are copied only when present.
api::SessionCqsMetrics cqs_metrics_from_outcome(const pb::SessionOutcomeCqs& cqs, std::uint64_t finalized_attempt_count,
                                                std::uint64_t successful_attempt_count) {
  api::SessionCqsMetrics out;
  if (cqs.has_score()) out.set_score(cqs.score());
  out.set_finalized_attempt_count(finalized_attempt_count);
  out.set_successful_attempt_count(successful_attempt_count);
  out.set_scored_window_count(cqs.scored_window_count());
  out.set_worst_window_count(cqs.worst_window_count());
  out.set_window_duration_ms(cqs.window_duration_ms());
  api::SessionCqsAggregationMethod method{};
  out.set_aggregation_method(api::SessionCqsAggregationMethod_Parse(cqs.aggregation_method(), &method)
                                 ? method
                                 : api::SESSION_CQS_AGGREGATION_METHOD_UNSPECIFIED);
  api::SessionCqsLossBasis basis{};
  out.set_loss_basis(api::SessionCqsLossBasis_Parse(cqs.loss_basis(), &basis) ? basis
                                                                              : api::SESSION_CQS_LOSS_BASIS_UNSPECIFIED);
  out.set_profile_id(cqs.profile_id());
  out.set_profile_version(cqs.profile_version());
  out.set_model_version(cqs.model_version());
  out.set_feature_schema_version(cqs.feature_schema_version());
  if (cqs.has_all_window_mean()) out.set_all_window_mean(cqs.all_window_mean());
  if (cqs.has_worst_window_mean()) out.set_worst_window_mean(cqs.worst_window_mean());
  if (cqs.has_reference_interval_ms()) out.set_reference_interval_ms(cqs.reference_interval_ms());
  return out;
}

// Gives none for a null pointer or when the conversion yields nothing, so the caller leaves the
// CQS field unset.
std::optional<api::SessionCqsMetrics> session_cqs_metrics(const pb::CompletedSessionCqs* completed) {
  if (completed == nullptr) return std::nullopt;
  const auto converted = session_report::convert_outcome_cqs(*completed);
  if (!converted) return std::nullopt;
  return cqs_metrics_from_outcome(*converted, completed->finalized_attempt_count(),
                                  completed->successful_attempt_count());
}

api::SessionProbeAnalytics probe_analytics_from_outcome(const session_report::SessionOutcomeRecord& record) {
  api::SessionProbeAnalytics out;
  out.set_calculation_version(record.calculation_version);
  // Transport values above 2 are sent as 0.
  out.set_selected_transport(static_cast<api::SessionProbeTransport>(record.selected_transport <= 2 ? record.selected_transport : 0));
  out.set_selection_status(record.selection_status);
  copy_outcome_path(record.direct, *out.mutable_direct());
  copy_outcome_path(record.overlay, *out.mutable_overlay());
  out.set_timeout_ms(record.timeout_ms);
  return out;
}

// Without a route the session cannot be described, so it becomes an error. Each call draws a new
// UUID, so the same snapshot yields a different event id every time. The event's occurred_at is
// the session's end time.
TelemetryResult<api::AnalyticsEvent> session_ended_event(const pb::TrafficSessionSnapshot& snapshot,
                                                         TelemetrySamples samples) {
  if (!snapshot.has_route()) return other("ended telemetry session has no route");
  const pb::ActiveRoute& route = snapshot.route();
  // The three summaries are computed once each. Direct and active also feed the gains below.
  const auto direct = path_quality_summary(samples, SummaryPath::kDirect);
  const auto overlay = path_quality_summary(samples, SummaryPath::kOverlay);
  const auto active = path_quality_summary(samples, SummaryPath::kActive);

  api::AnalyticsEvent event;
  event.set_event_id(util::new_uuid_v4());
  set_timestamp_ms(*event.mutable_occurred_at(), snapshot.ended_at_ms());
  api::SessionEnded& ended = *event.mutable_session_ended();
  *ended.mutable_session() = session_context_from_route(route);
  set_timestamp_ms(*ended.mutable_started_at(), snapshot.started_at_ms());
  set_timestamp_ms(*ended.mutable_ended_at(), snapshot.ended_at_ms());
  ended.set_exit_reason(std::string(exit_reason_text(snapshot.end_reason())));
  // crash_free is always set to true here.
  ended.set_crash_free(true);

  api::SessionMetrics& metrics = *ended.mutable_metrics();
  if (direct) *metrics.mutable_direct() = *direct;
  if (overlay) *metrics.mutable_overlay() = *overlay;
  // The CQS taken from the snapshot may later be replaced or cleared by complete_from_outcome.
  if (auto cqs = session_cqs_metrics(snapshot.has_direct_cqs() ? &snapshot.direct_cqs() : nullptr)) {
    *metrics.mutable_direct_match_cqs() = std::move(*cqs);
  }
  if (auto cqs = session_cqs_metrics(snapshot.has_overlay_cqs() ? &snapshot.overlay_cqs() : nullptr)) {
    *metrics.mutable_overlay_match_cqs() = std::move(*cqs);
  }
  // The gains are always set, to 0 when a summary or value is missing.
  metrics.set_rtt_gain_ms(gain(direct, active, rtt));
  metrics.set_p95_jitter_reduction_ms(gain(direct, active, jitter));
  metrics.set_packet_loss_reduction_pct(gain(direct, active, loss));
  // The active route's summary is sent as attributes only when it exists. sample_count is written
  // even when the other values are absent.
  if (active) {
    google::protobuf::Struct& attributes = *metrics.mutable_attributes();
    if (active->has_rtt_p95_ms()) set_number(attributes, "ping_p95_ms", active->rtt_p95_ms());
    if (active->has_jitter_p95_ms()) set_number(attributes, "jitter_p95_ms", active->jitter_p95_ms());
    if (active->has_loss_avg_pct()) set_number(attributes, "probe_loss_avg_pct", active->loss_avg_pct());
    set_number(attributes, "sample_count", static_cast<double>(active->sample_count()));
  }

  // A snapshot without metrics reads as protobuf's default message here, so every counter
  // attribute below is written as 0.
  const pb::PacketMetrics& counters = snapshot.metrics();
  // Send lateness is copied only when the metrics exist and carry it, and then game and probe each
  // only when present.
  if (snapshot.has_metrics() && counters.has_delayed_forward_send_lateness()) {
    const pb::DelayedForwardSendLateness& from = counters.delayed_forward_send_lateness();
    api::DelayedForwardSendLateness& to = *ended.mutable_delayed_forward_send_lateness();
    if (from.has_game()) copy_lateness(from.game(), *to.mutable_game());
    if (from.has_probe()) copy_lateness(from.probe(), *to.mutable_probe());
  }
  google::protobuf::Struct& attributes = *ended.mutable_attributes();
  set_number(attributes, "dedup_dropped", static_cast<double>(counters.dedup_dropped()));
  set_number(attributes, "direct_fallbacks", static_cast<double>(counters.direct_fallbacks()));
  set_number(attributes, "drops", static_cast<double>(counters.drops()));
  set_number(attributes, "fwd_tx", static_cast<double>(counters.fwd_tx()));
  set_number(attributes, "game_rx", static_cast<double>(counters.game_rx()));
  set_number(attributes, "path_copies_tx", static_cast<double>(counters.path_copies_tx()));
  set_number(attributes, "return_rx", static_cast<double>(counters.return_rx()));
  set_text(attributes, "transport", transport_text(snapshot.transport()));
  // Derived from the same counting samples as the summaries, with the snapshot's transport as
  // fallback.
  set_text(attributes, "selected_transport", selected_transport_text(samples, snapshot));
  return event;
}

// Events other than session-ended are left unchanged. A null record clears only the probe summary
// and keeps any CQS from the snapshot.
void complete_from_outcome(api::AnalyticsEvent& ended, const session_report::SessionOutcomeRecord* record) {
  if (!ended.has_session_ended()) return;
  api::SessionEnded& session = *ended.mutable_session_ended();
  if (record == nullptr) {
    session.clear_probe_summary();
    return;
  }
  *session.mutable_probe_summary() = probe_analytics_from_outcome(*record);
  // Without metrics only the probe summary is set. The CQS steps below would otherwise create a
  // metrics message.
  if (!session.has_metrics()) return;
  api::SessionMetrics& metrics = *session.mutable_metrics();
  // The record's CQS replaces the snapshot's. A CQS the record lacks is cleared, even if the
  // snapshot had one.
  if (record->direct_cqs) {
    *metrics.mutable_direct_match_cqs() = cqs_metrics_from_outcome(
        *record->direct_cqs, record->direct.finalized_attempt_count(), record->direct.successful_attempt_count());
  } else {
    metrics.clear_direct_match_cqs();
  }
  if (record->overlay_cqs) {
    *metrics.mutable_overlay_match_cqs() = cqs_metrics_from_outcome(
        *record->overlay_cqs, record->overlay.finalized_attempt_count(), record->overlay.successful_attempt_count());
  } else {
    metrics.clear_overlay_match_cqs();
  }
}

// A snapshot without packet accounting gives an empty optional, not an error. The report id
// depends only on session id and producer, so repeated builds produce the same event id; producer
// 31, for example, appears as "000000000000001F".
TelemetryResult<std::optional<api::AnalyticsEvent>> packet_accounting_event(const pb::TrafficSessionSnapshot& snapshot,
                                                                           std::uint64_t producer) {
  if (!snapshot.has_packet_accounting()) return std::optional<api::AnalyticsEvent>{};
  if (!snapshot.has_route()) return other("ended packet accounting session has no route");
  const std::string producer_text = control_plane::client_instance_id_text(producer);
  const std::string report_id = "packet-accounting-v1:" + snapshot.traffic_session_id() + ":" + producer_text;

  api::AnalyticsEvent event;
  event.set_event_id(report_id);
  set_timestamp_ms(*event.mutable_occurred_at(), snapshot.ended_at_ms());
  api::GameSessionPacketAccountingReport& report = *event.mutable_game_session_packet_accounting_report();
  report.set_report_id(report_id);
  report.set_traffic_session_id(snapshot.traffic_session_id());
  // The game name is the route's target process, lowercased and trimmed.
  report.set_game(lowercase_trimmed(snapshot.route().target_process()));
  report.set_producer_kind(api::PACKET_ACCOUNTING_PRODUCER_KIND_CLIENT);
  report.set_producer_id(producer_text);
  report.set_producer_epoch_id(producer_text);
  // Sequence 1 together with final marks this as the session's one and only report.
  report.set_report_sequence(1);
  report.set_final(true);
  set_timestamp_ms(*report.mutable_started_at(), snapshot.packet_accounting().window_started_at_ms());
  set_timestamp_ms(*report.mutable_ended_at(), snapshot.ended_at_ms());
  // The observations come from the shared live-session helper, so they match what that reporter
  // derives from the same accounting.
  for (auto& observation : live_session_reporter::packet_accounting_observations(snapshot.packet_accounting())) {
    *report.add_observations() = std::move(observation);
  }
  return event;
}

}  // namespace tolv::session_telemetry
