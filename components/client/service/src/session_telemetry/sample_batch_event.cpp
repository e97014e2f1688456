/*
 * Turns a batch of network telemetry samples into one analytics event and measures that event's
 * JSON size. The batch's identity (traffic session, game, route fingerprint, overlay session,
 * route state) comes from the first sample's active route. The time window runs from the smallest
 * to the largest sampled time across all samples. Out-of-range route states and flush reasons fall
 * back to unspecified. The size is the length of the event serialized as JSON.
 */
#include "session_telemetry/sample_batch_event.hpp"

#include <algorithm>
#include <utility>

#include "proto/json/tolv_api_json.hpp"
#include "session_telemetry/analytics_time.hpp"
#include "session_telemetry/telemetry_ids.hpp"
#include "state/route_lookups.hpp"
#include "util/text_trim.hpp"

namespace tolv::session_telemetry {
namespace {

using session_telemetry_db::TelemetryDbErrorKind;

constexpr std::uint32_t kSamplePeriodMs = 1000;

// Every error built here has the kind `kOther`; only the text differs.
std::unexpected<TelemetryError> other(std::string text) {
  return std::unexpected(TelemetryError(TelemetryDbErrorKind::kOther, std::move(text)));
}

}  // namespace

// Without an active route there is no identity; the traffic session is trimmed, and the target
// process goes through `lowercase_trimmed`.
std::optional<SampleBatchIdentity> sample_batch_identity(const pb::SessionNetworkTelemetrySample& sample) {
  if (!sample.has_active_route()) return std::nullopt;
  const pb::ActiveRoute& route = sample.active_route();
  SampleBatchIdentity identity;
  identity.traffic_session_id = std::string(util::trim_white_space(route.traffic_session_id()));
  identity.target_process = lowercase_trimmed(route.target_process());
  identity.route_fingerprint = state::route_fingerprint(route);
  // The overlay session id is kept only for route state 2, and only when it is not blank after
  // trimming.
  if (route.state() == 2) {
    const std::string_view session = util::trim_white_space(route.session_id());
    if (!session.empty()) identity.overlay_session_id = std::string(session);
  }
  if (sample.has_active_route_quality() && sample.active_route_quality().has_overlay_probe_path()) {
    identity.overlay_probe_path = sample.active_route_quality().overlay_probe_path();
  }
  identity.route_state = route.state();
  return identity;
}

TelemetryResult<api::AnalyticsEvent> build_sample_batch_event(std::string_view event_id, std::uint32_t flush_reason,
                                                              std::span<const pb::SessionNetworkTelemetrySample> samples) {
  if (samples.empty()) return other("session telemetry batch is empty");
  // Only the first sample's identity is read; later samples are not checked against it.
  auto identity = sample_batch_identity(samples.front());
  if (!identity) return other("session telemetry batch identity unavailable");
  // Samples taken at 5'000, 3'000 and 7'000 ms give a window of 3'000 .. 7'000, and the event's
  // time is 7'000.
  std::uint64_t window_start = samples.front().packet_metrics().sampled_at_ms();
  std::uint64_t window_end = window_start;
  for (const auto& sample : samples) {
    window_start = std::min(window_start, sample.packet_metrics().sampled_at_ms());
    window_end = std::max(window_end, sample.packet_metrics().sampled_at_ms());
  }

  api::AnalyticsEvent event;
  api::GameSessionNetworkSampleBatch& batch = *event.mutable_game_session_network_sample_batch();
  // A conversion error is returned as is, before the event id or any identity field is set.
  if (auto converted = append_network_samples(samples, window_start, *batch.mutable_samples()); !converted) {
    return std::unexpected(std::move(converted.error()));
  }
  event.set_event_id(std::string(event_id));
  set_timestamp_ms(*event.mutable_occurred_at(), window_end);
  batch.set_traffic_session_id(std::move(identity->traffic_session_id));
  batch.set_game(std::move(identity->target_process));
  batch.set_route_fingerprint(std::move(identity->route_fingerprint));
  if (identity->overlay_session_id) batch.set_overlay_session_id(std::move(*identity->overlay_session_id));
  const std::int32_t state = identity->route_state;
  // States 0 to 3 pass through; any other, such as 5 or -1, becomes unspecified.
  batch.set_route_state(state >= 0 && state <= 3 ? static_cast<api::GameSessionNetworkRouteState>(state)
                                                 : api::GAME_SESSION_NETWORK_ROUTE_STATE_UNSPECIFIED);
  set_timestamp_ms(*batch.mutable_window_started_at(), window_start);
  set_timestamp_ms(*batch.mutable_window_ended_at(), window_end);
  batch.set_sample_period_ms(kSamplePeriodMs);
  // Reasons 0 to 6 pass through and 7 or more become unspecified; the value is unsigned, so there
  // is no negative case.
  batch.set_flush_reason(flush_reason <= 6 ? static_cast<api::GameSessionNetworkBatchFlushReason>(flush_reason)
                                           : api::GAME_SESSION_NETWORK_BATCH_FLUSH_REASON_UNSPECIFIED);
  return event;
}

TelemetryResult<api::AnalyticsEvent> build_sample_batch_event(const AnalyticsOutboxItem& item) {
  return build_sample_batch_event(item.event_id, static_cast<std::uint32_t>(item.flush_reason), item.samples);
}

TelemetryResult<std::size_t> telemetry_batch_event_size(std::string_view event_id,
                                                        std::span<const pb::SessionNetworkTelemetrySample> samples) {
  // The size is measured as if the batch were flushed for the size limit, whatever reason the real
  // flush has.
  auto event = build_sample_batch_event(event_id, static_cast<std::uint32_t>(BatchFlushReason::kSizeLimit), samples);
  if (!event) return std::unexpected(std::move(event.error()));
  std::string json;
  if (auto written = proto_json::serialize_analytics_event(*event, json); !written) {
    return other(written.error().display());
  }
  // The byte length of the JSON text.
  return json.size();
}

}  // namespace tolv::session_telemetry
