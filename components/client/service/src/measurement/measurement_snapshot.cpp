/*
 * Builds the local API's measurement response from a job snapshot. Scalar fields are copied
 * directly. The overlay and direct quality sections each go through `score_measurement_section`,
 * whose failure only drops that score. Route summaries go through `copy_route`, and both routes
 * and the direct section share `copy_figures`. Quality inputs are echoed only when the game has a
 * process profile, using that profile's tick interval.
 */
#include "measurement/measurement_snapshot.hpp"

#include <array>

#include "logging/log.hpp"
#include "networking/connection-quality/profile.hpp"
#include "session_cqs/probe_cqs.hpp"

namespace tolv::measurement {

namespace {

namespace pb = ::corvan::client::control::v1;
namespace telemetry_pb = ::corvan::client::session_telemetry::v1;
using probe_runners::QualityBlock;

// Log target of the scoring warning; the tests match it exactly.
constexpr std::string_view kTarget = "tolv_service::measurement";

// Fields 5 to 13, the same in a route item and in the direct message.
template <class Message>
void copy_figures(Message& out, std::optional<double> rtt, std::optional<double> jitter, double loss,
                  const std::array<std::uint32_t, 5>& counts, double weird) {
  // RTT and jitter are set only when measured, so an absent value stays unset rather than becoming
  // 0.
  if (rtt) out.set_rtt_ewma_ms(*rtt);
  if (jitter) out.set_jitter_ewma_ms(*jitter);
  out.set_round_trip_loss_pct(loss);
  // The counts are positional. A route passes its own array; the direct section passes sample,
  // timeout, duplicate, late and reordered counts in that order.
  out.set_sample_count(counts[0]);
  out.set_probe_count_2(counts[1]);
  out.set_probe_count_3(counts[2]);
  out.set_probe_count_4(counts[3]);
  out.set_probe_count_5(counts[4]);
  out.set_weird_event_pct(weird);
}

}  // namespace

void copy_route(const probe_runners::RouteSummary& s, pb::MeasurementRouteResult& out) {
  out.set_route_id(s.route_id);
  // The mapping is not in letter order: texts[1] goes to text_c and texts[2] to text_b.
  out.set_route_text_a(s.texts[0]);
  out.set_route_text_c(s.texts[1]);
  out.set_route_text_b(s.texts[2]);
  out.set_route_text_d(s.texts[3]);
  out.set_route_text_e(s.texts[4]);
  copy_figures(out, s.rtt_ewma_ms, s.jitter_ewma_ms, s.round_trip_loss_pct, s.counts, s.weird_event_pct);
}

std::optional<telemetry_pb::ProbeCqsResult> score_measurement_section(std::string_view game_id,
                                                                       const std::optional<QualityBlock>& section,
                                                                       std::string_view probe_path) {
  if (!section) return std::nullopt;
  // The section becomes scorer features with no tick interval, unlike the quality inputs echoed
  // further down, which use the profile's interval.
  auto scored = session_cqs::score_probe_features(
      game_id, session_cqs::quality_features_of(probe_runners::quality_inputs_of(*section, std::nullopt)));
  if (!scored) {
    // The game and the path ("overlay" or "direct") are logged so the warning names which section
    // went unscored.
    TOLV_WARN(kTarget, "measurement cqs scoring failed",
              {{"error", scored.error().display()}, {"game_id", game_id}, {"probe_path", probe_path}});
    return std::nullopt;
  }
  return std::move(*scored);
}

pb::GetMeasurementResponse measurement_snapshot(const probe_runners::MeasurementJobSnapshot& r) {
  // Looked up once; it decides whether the quality inputs of both sections are echoed.
  const connection_quality::ProcessQualityProfile profile = connection_quality::quality_profile_for_process(r.game_id);
  pb::GetMeasurementResponse out;
  if (auto score = score_measurement_section(r.game_id, r.quality, "overlay")) *out.mutable_overlay_cqs() = *score;
  out.set_job_id(r.job_id);
  out.set_destination_pop_id(r.destination_pop_id);
  out.set_game_id(r.game_id);
  out.set_provider(r.provider);
  out.set_created_at_ms(r.created_at_ms);
  out.set_updated_at_ms(r.updated_at_ms);
  out.set_finished_at_ms(r.completed_at_ms);
  out.set_expires_at_ms(r.expires_at_ms);
  out.set_overlay_outcome(static_cast<std::int32_t>(r.overlay_outcome));
  out.set_job_code(static_cast<std::int32_t>(r.selected_transport));
  out.set_sample_count(r.sample_count);
  out.set_round_trip_loss_pct(r.round_trip_loss_pct);
  out.set_weird_event_pct(r.weird_event_pct);
  if (r.rtt_ewma_ms) out.set_rtt_ewma_ms(*r.rtt_ewma_ms);
  if (r.jitter_ewma_ms) out.set_jitter_ewma_ms(*r.jitter_ewma_ms);
  // Route progress is written only for route status 1. Otherwise the optional count stays absent,
  // which lets a reader tell "no progress" apart from progress 0.
  if (r.route_status == 1) out.mutable_optional_count()->set_value(r.route_progress);
  out.set_error_message(r.error);
  out.set_egress_node_id(r.egress[0]);
  out.set_egress_pop_id(r.egress[1]);
  out.set_egress_addr(r.egress[2]);
  out.set_bundle_text_4(r.egress[3]);
  out.set_bundle_text_5(r.egress[4]);
  if (r.explanation) *out.mutable_selection_explanation() = *r.explanation;
  // Reserving first means the loop adds every route summary without regrowing the repeated field.
  out.mutable_routes()->Reserve(static_cast<int>(r.route_summaries.size()));
  for (const auto& summary : r.route_summaries) copy_route(summary, *out.add_routes());
  if (r.direct) {
    const probe_runners::DirectProbeSnapshot& d = *r.direct;
    pb::MeasurementDirectResult* direct = out.mutable_direct();
    if (auto score = score_measurement_section(r.game_id, d.quality, "direct")) *direct->mutable_cqs() = *score;
    direct->set_direct_text_d(d.egress_node_id);
    direct->set_direct_text_e(d.egress_addr);
    copy_figures(*direct, d.rtt_ewma_ms, d.jitter_ewma_ms, d.round_trip_loss_pct,
                 {d.sample_count, d.timeout_count, d.duplicate_count, d.late_count, d.reordered_count},
                 d.weird_event_pct);
    direct->set_direct_error(d.error);
    direct->set_direct_text_a(d.node_id);
    direct->set_direct_text_b(d.node_addr);
    direct->set_direct_text_c(d.node_role);
    // Direct inputs need both a direct quality block and a game profile.
    if (d.quality && profile.profile) *direct->mutable_cqs_inputs() = probe_runners::quality_inputs_of(*d.quality, profile.tick_interval_ms);
  }
  if (r.quality && profile.profile) *out.mutable_overlay_cqs_inputs() = probe_runners::quality_inputs_of(*r.quality, profile.tick_interval_ms);
  out.set_measurement_kind(1);
  // The job state is stored shifted up by one; the tests expect 3 after a bundled route plan.
  out.set_state(static_cast<std::int32_t>(r.state) + 1);
  return out;
}

}  // namespace tolv::measurement
