/*
 * Converts stored session network telemetry samples into the API's game-session network samples.
 * check_complete turns down a sample without packet metrics, quality or route, in that order.
 * fill_sample copies the packet counters and adds the path quality only when quality_matches ties
 * it to the same session, route state, fingerprint, decision and time window. It adds
 * loss-mitigation settings only for a route in state 2 whose copy plan has the route's decision
 * id. append_network_samples checks every sample before converting any, and
 * collect_network_samples and build_session_telemetry_sample wrap the same two steps.
 */
#include "session_telemetry/network_samples.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>

#include "session_telemetry/analytics_time.hpp"
#include "state/route_lookups.hpp"

namespace tolv::session_telemetry {
namespace {

using session_telemetry_db::TelemetryDbErrorKind;

// Every error built here has kind other.
std::unexpected<TelemetryError> other(std::string text) {
  return std::unexpected(TelemetryError(TelemetryDbErrorKind::kOther, std::move(text)));
}

// NaN and infinities become 0, so the double fields carry only finite values.
double finite_or_zero(double value) { return std::isfinite(value) ? value : 0.0; }

// Absolute difference without unsigned wraparound: distance(1000, 2600) and distance(2600, 1000)
// are both 1600.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// RTT and jitter are set only when present, while loss, weird and the counts are always copied.
// Confidence is always 0.
void copy_path(const pb::ActiveRouteQualityMetric& in, api::GameSessionNetworkPathQuality& out) {
  if (in.has_rtt_ewma_ms()) out.set_rtt_ewma_ms(finite_or_zero(in.rtt_ewma_ms()));
  if (in.has_jitter_ewma_ms()) out.set_jitter_ewma_ms(finite_or_zero(in.jitter_ewma_ms()));
  out.set_loss_pct(finite_or_zero(in.loss_pct()));
  out.set_weird_pct(finite_or_zero(in.weird_pct()));
  out.set_sample_count(in.sample_count());
  out.set_sent_count(in.sent_count());
  out.set_timeout_count(in.timeout_count());
  out.set_weird_count(in.weird_count());
  out.set_confidence(0.0);
}

// Every test must pass. The quality must have a nonzero sample time and lie within
// kQualityMatchWindowMs of the counters: counters at 10000 and quality at 11600 differ by 1600,
// over 1500, so they do not match. Session id, route state and route fingerprint must also be
// equal.
bool quality_matches(const pb::ActiveRoute& route, const pb::ActiveRouteQuality& quality,
                     const pb::PacketMetrics& metrics, const std::string* decision_id) {
  if (quality.sampled_at_ms() == 0) return false;
  if (distance(metrics.sampled_at_ms(), quality.sampled_at_ms()) > kQualityMatchWindowMs) return false;
  if (quality.traffic_session_id() != route.traffic_session_id()) return false;
  if (quality.route_state() != route.state()) return false;
  if (quality.route_fingerprint() != state::route_fingerprint(route)) return false;
  // A quality without a decision id matches any route; one with a decision id needs the route to
  // have the same non-empty one.
  return !quality.has_decision_id() || (decision_id != nullptr && *decision_id == quality.decision_id());
}

void fill_sample(const pb::SessionNetworkTelemetrySample& sample, std::uint64_t window_start_ms,
                 api::GameSessionNetworkSample& out) {
  const pb::ActiveRoute& route = sample.active_route();
  const pb::ActiveRouteQuality& quality = sample.active_route_quality();
  const pb::PacketMetrics& metrics = sample.packet_metrics();

  const std::string* decision_id = nullptr;
  // An empty decision id in the explanation counts as no decision id.
  if (route.has_selection_explanation() && !route.selection_explanation().decision_id().empty()) {
    decision_id = &route.selection_explanation().decision_id();
  }
  const bool matches = quality_matches(route, quality, metrics, decision_id);
  const pb::LossMitigationObservation* plan = nullptr;
  // The plan is used only in route state 2, and only when the copy plan's decision id equals the
  // route's non-empty one.
  if (route.state() == 2 && route.has_current_copy_plan() && decision_id != nullptr &&
      *decision_id == route.current_copy_plan().decision_id() && route.current_copy_plan().has_loss_mitigation()) {
    plan = &route.current_copy_plan().loss_mitigation();
  }

  // A sample before the window start gets offset 0, and a large offset saturates at the uint32
  // maximum. For example, a sample at 5000 with the window starting at 2000 gives 3000.
  const std::uint64_t offset = metrics.sampled_at_ms() > window_start_ms ? metrics.sampled_at_ms() - window_start_ms : 0;
  out.set_offset_ms(static_cast<std::uint32_t>(std::min<std::uint64_t>(offset, std::numeric_limits<std::uint32_t>::max())));
  out.set_fwd_tx(metrics.fwd_tx());
  out.set_path_copies_tx(metrics.path_copies_tx());
  out.set_return_rx(metrics.return_rx());
  out.set_game_rx(metrics.game_rx());
  out.set_dedup_dropped(metrics.dedup_dropped());
  out.set_drops(metrics.drops());
  out.set_direct_fallbacks(metrics.direct_fallbacks());
  out.set_fwd_tx_pps(finite_or_zero(metrics.fwd_tx_pps()));
  out.set_path_copies_tx_pps(finite_or_zero(metrics.path_copies_tx_pps()));
  out.set_return_rx_pps(finite_or_zero(metrics.return_rx_pps()));
  out.set_game_rx_pps(finite_or_zero(metrics.game_rx_pps()));
  out.set_source_sample_window_ms(metrics.sample_window_ms());
  // The quality's sample time is sent whenever it is nonzero, even when the quality did not match.
  if (quality.sampled_at_ms() != 0) set_timestamp_ms(*out.mutable_quality_sampled_at(), quality.sampled_at_ms());
  if (matches) {
    if (quality.has_direct()) copy_path(quality.direct(), *out.mutable_direct());
    if (quality.has_overlay()) copy_path(quality.overlay(), *out.mutable_overlay());
    if (quality.has_overlay_probe_path()) out.set_overlay_probe_path(quality.overlay_probe_path());
  }
  // A quality that did not match is always reported stale; a matched one keeps its own stale flag.
  out.set_quality_stale(matches ? quality.stale() : true);
  if (decision_id != nullptr) out.set_decision_id(*decision_id);
  if (plan != nullptr) {
    api::LossMitigationConfiguration& configuration = *out.mutable_loss_mitigation();
    configuration.set_settings_revision(plan->settings_revision());
    // The mode is manual when the plan carries a manual delay, and automatic otherwise.
    configuration.set_mode(plan->has_manual_delay_ms() ? api::LOSS_MITIGATION_MODE_MANUAL
                                                       : api::LOSS_MITIGATION_MODE_AUTOMATIC);
    configuration.set_effective_delay_ms(plan->effective_delay_ms());
    // The loss-window flag is set only for a matched, non-stale quality of the same decision whose
    // overlay sent packets and that has a uniformity reading. In every other case the field stays
    // unset.
    if (matches && quality.has_decision_id() && quality.decision_id() == *decision_id && !quality.stale() &&
        quality.has_overlay() && quality.overlay().sent_count() != 0 && quality.has_overlay_loss_window_uniform()) {
      out.set_loss_window_matches_configuration(
          loss_window_matches(quality, *plan, quality.overlay_loss_window_uniform()));
    }
  }
}

TelemetryResult<void> check_complete(const pb::SessionNetworkTelemetrySample& sample) {
  if (!sample.has_packet_metrics()) return other("session telemetry metrics unavailable");
  if (!sample.has_active_route_quality()) return other("session telemetry quality unavailable");
  if (!sample.has_active_route()) return other("session telemetry route unavailable");
  return {};
}

}  // namespace

TelemetryResult<api::GameSessionNetworkSample> build_session_telemetry_sample(
    const pb::SessionNetworkTelemetrySample& sample, std::uint64_t window_start_ms) {
  // The error is moved into a new std::unexpected because the success types of the two results
  // differ.
  if (auto complete = check_complete(sample); !complete) return std::unexpected(std::move(complete.error()));
  api::GameSessionNetworkSample out;
  fill_sample(sample, window_start_ms, out);
  return out;
}

TelemetryResult<void> append_network_samples(std::span<const pb::SessionNetworkTelemetrySample> samples,
                                             std::uint64_t window_start_ms,
                                             google::protobuf::RepeatedPtrField<api::GameSessionNetworkSample>& out) {
  // All samples are checked first, so on any error `out` gains nothing.
  for (const auto& sample : samples) {
    if (auto complete = check_complete(sample); !complete) return complete;
  }
  out.Reserve(out.size() + static_cast<int>(samples.size()));
  for (const auto& sample : samples) fill_sample(sample, window_start_ms, *out.Add());
  return {};
}

TelemetryResult<std::vector<api::GameSessionNetworkSample>> collect_network_samples(
    std::span<const pb::SessionNetworkTelemetrySample> samples, std::uint64_t window_start_ms) {
  // Samples are converted into a RepeatedPtrField and then moved element by element into the
  // returned vector.
  google::protobuf::RepeatedPtrField<api::GameSessionNetworkSample> converted;
  if (auto appended = append_network_samples(samples, window_start_ms, converted); !appended) {
    return std::unexpected(std::move(appended.error()));
  }
  return std::vector<api::GameSessionNetworkSample>(std::make_move_iterator(converted.begin()),
                                                    std::make_move_iterator(converted.end()));
}

bool loss_window_matches(const pb::ActiveRouteQuality& quality, const pb::LossMitigationObservation& plan,
                         bool uniform) {
  // A window that is not uniform, or a quality with no overlay loss mitigation, never matches.
  if (!uniform || !quality.has_overlay_loss_mitigation()) return false;
  const pb::LossMitigationObservation& measured = quality.overlay_loss_mitigation();
  if (measured.settings_revision() != plan.settings_revision() ||
      measured.effective_delay_ms() != plan.effective_delay_ms()) {
    return false;
  }
  // Both or neither must carry a manual delay, and when both do the delays must be equal. Plan and
  // measured both manual at 20 match; a plan manual at 20 with a measured window without a manual
  // delay does not.
  if (measured.has_manual_delay_ms() != plan.has_manual_delay_ms()) return false;
  return !plan.has_manual_delay_ms() || measured.manual_delay_ms() == plan.manual_delay_ms();
}

}  // namespace tolv::session_telemetry
