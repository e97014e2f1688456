/*
 * Turns waiting-measurement state into the replies of the quality stream.
 * waiting_measurement_quality copies one target's status field by field, using copy_window for
 * each window that is present. WaitingQualityReplies keeps the previous snapshot's revision and
 * destination ids between calls. From these it emits unavailable replies for targets that dropped
 * out, followed by the current quality replies.
 */
#include "grpc/waiting_quality.hpp"

#include "grpc/control_replies.hpp"
#include "measurement/measurement_snapshot.hpp"

namespace tolv::grpc {

namespace {

namespace cq_pb = ::corvan::client::session_telemetry::v1;

void copy_window(const probe_runners::WaitingWindowReport& report, cq_pb::ActiveRouteQualityMetric& out) {
  // The averages are set only when present, so a missing average stays unset in the message
  // instead of reading as zero.
  if (report.rtt_ewma_ms) out.set_rtt_ewma_ms(*report.rtt_ewma_ms);
  if (report.jitter_ewma_ms) out.set_jitter_ewma_ms(*report.jitter_ewma_ms);
  out.set_loss_pct(report.loss_pct);
  out.set_weird_pct(report.weird_pct);
  // The counts are renamed on the way: received becomes sample_count, samples becomes sent_count
  // and lost becomes timeout_count.
  out.set_sample_count(report.received);
  out.set_sent_count(report.samples);
  out.set_timeout_count(report.lost);
  out.set_weird_count(report.weird);
  out.set_sampled_at_ms(report.sampled_at_unix_ms);
  if (report.score) *out.mutable_cqs() = *report.score;
  if (report.features) *out.mutable_cqs_inputs() = *report.features;
}

pb::WatchWaitingMeasurementQualityResponse unavailable(const std::string& id, std::uint64_t revision) {
  pb::WatchWaitingMeasurementQualityResponse reply;
  reply.mutable_unavailable()->set_destination_pop_id(id);
  reply.mutable_unavailable()->set_revision(revision);
  return reply;
}

pb::WatchWaitingMeasurementQualityResponse quality(const probe_runners::WaitingTargetStatus& status) {
  pb::WatchWaitingMeasurementQualityResponse reply;
  *reply.mutable_quality() = waiting_measurement_quality(status);
  return reply;
}

}  // namespace

pb::WaitingMeasurementQuality waiting_measurement_quality(const probe_runners::WaitingTargetStatus& status) {
  pb::WaitingMeasurementQuality out;
  out.set_destination_pop_id(status.destination_pop_id);
  out.set_report_value_1(status.revision);
  out.set_report_value_2(status.route_generation);
  out.set_report_code_1(static_cast<std::int32_t>(status.selected_transport));
  out.set_report_value_3(status.updated_at_ms);
  out.set_report_flag(status.unsettled);
  out.set_report_text_2(status.route_fingerprint);
  if (status.direct) copy_window(*status.direct, *out.mutable_direct());
  if (status.overlay) copy_window(*status.overlay, *out.mutable_overlay());
  out.mutable_routes()->Reserve(static_cast<int>(status.route_entries.size()));
  for (const auto& entry : status.route_entries) measurement::copy_route(entry, *out.add_routes());
  // The plan texts go to report_text_3 through report_text_7 in index order, 0 through 4.
  out.set_report_text_3(status.plan_texts[0]);
  out.set_report_text_4(status.plan_texts[1]);
  out.set_report_text_5(status.plan_texts[2]);
  out.set_report_text_6(status.plan_texts[3]);
  out.set_report_text_7(status.plan_texts[4]);
  out.set_report_text_8(status.detail);
  out.set_report_code_2(status.settle_state);
  out.set_report_text_9(status.spare_text);
  if (status.selection_explanation) *out.mutable_selection_explanation() = *status.selection_explanation;
  // When overlay_value is not set, nullopt is passed to set_optional_count.
  set_optional_count(out, status.overlay_value ? OptionalCountValue{status.overlay_value} : std::nullopt);
  return out;
}

std::vector<pb::WatchWaitingMeasurementQualityResponse> WaitingQualityReplies::operator()(
    const probe_runners::WaitingQualityRef& snapshot) {
  std::vector<pb::WatchWaitingMeasurementQualityResponse> replies;
  // A null snapshot yields no replies and leaves all state unchanged; if no earlier snapshot was
  // seen, the next non-null one is still treated as the first.
  if (!snapshot) return replies;
  // Only ids that have a status are remembered; pending ids reach later diffs only through the
  // revision rule below.
  std::set<std::string> ids;
  for (const auto& status : snapshot->statuses) ids.insert(status.destination_pop_id);
  if (first_) {
    for (const auto& status : snapshot->statuses) replies.push_back(quality(status));
    for (const std::string& id : snapshot->pending) replies.push_back(unavailable(id, snapshot->revision));
  } else {
    std::set<std::string> gone;
    // For example, previous ids {a, b} and current statuses {b, c} give gone = {a}.
    for (const std::string& id : ids_) {
      if (!ids.contains(id)) gone.insert(id);
    }
    // When the revision moves, every pending id is also reported unavailable; the set drops an id
    // that is both gone and pending and sorts the output.
    if (snapshot->revision != revision_) gone.insert(snapshot->pending.begin(), snapshot->pending.end());
    for (const std::string& id : gone) replies.push_back(unavailable(id, snapshot->revision));
    for (const auto& status : snapshot->statuses) replies.push_back(quality(status));
  }
  // The state is updated only after the replies are built, so the comparison above always uses the
  // previous snapshot.
  first_ = false;
  revision_ = snapshot->revision;
  ids_ = std::move(ids);
  return replies;
}

}  // namespace tolv::grpc
