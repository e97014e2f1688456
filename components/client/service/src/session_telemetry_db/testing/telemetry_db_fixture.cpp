/*
 * Builds fixed test data and storage for the telemetry database's tests. The builders fill
 * protobuf snapshots, network samples and analytics events with constant values, so only their
 * arguments vary between calls. store_history writes snapshot rows straight into game_sessions
 * through its own file handle, without the service. start_telemetry_db runs the database's
 * asynchronous start to completion on a runtime and hands back its result.
 */
#include "session_telemetry_db/testing/telemetry_db_fixture.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "proto/session_telemetry/session_telemetry.hpp"
#include "rt/spawn.hpp"
#include "session_telemetry_db/session_network_db.hpp"

namespace tolv::session_telemetry_db::testing {
namespace {

namespace pb = ::corvan::client::session_telemetry::v1;
namespace api = ::tolv::api::v1;

// Asio's co_spawn needs a default-constructible result; the handle has none.
boost::asio::awaitable<std::optional<std::expected<SessionTelemetryDb, TelemetryDbError>>> start_wrapped(
    TelemetryDbConfig config, std::shared_ptr<const rt::Clock> clock) {
  // The awaited result converts into an engaged optional, so the caller can always dereference it.
  co_return co_await SessionTelemetryDb::start(std::move(config), std::move(clock));
}

}  // namespace

// Builds one history snapshot from `index` alone, so the same index always yields the same bytes.
pb::TrafficSessionSnapshot history_snapshot(int index) {
  pb::TrafficSessionSnapshot s;
  // The index fills both hex fields, e.g. 5 gives "00000005-0000-4000-8000-000000000005", so each
  // index has a distinct id.
  s.set_traffic_session_id(fmt::format("{:08x}-0000-4000-8000-{:012x}", index, index));
  s.set_transport(pb::TRAFFIC_SESSION_TRANSPORT_OVERLAY);
  // Sessions start one minute apart and each lasts 45 s. Index 2 starts at 1'700'000'120'000 and
  // ends at 1'700'000'165'000, so a larger index ends later and sorts first in history.
  s.set_started_at_ms(1'700'000'000'000 + static_cast<std::uint64_t>(index) * 60'000);
  s.set_ended_at_ms(s.started_at_ms() + 45'000);
  s.mutable_route()->set_target_process("cs2.exe");
  s.mutable_route()->set_egress_label("Frankfurt relay 3");
  // Sixty samples 500 ms apart span 29.5 s, all inside the 45 s session. They make up most of the
  // snapshot's size.
  for (int q = 0; q < 60; ++q) {
    pb::ActiveRouteQuality* sample = s.add_quality_samples();
    sample->set_traffic_session_id(s.traffic_session_id());
    sample->set_route_fingerprint(std::string(40, 'f'));
    sample->set_sampled_at_ms(s.started_at_ms() + static_cast<std::uint64_t>(q) * 500);
    sample->set_decision_id(fmt::format("decision-{}-{}", index, q));
    // Direct and overlay metrics are identical. The RTT grows by one per sample, so sample 10
    // reports 41.5.
    for (auto* metric : {sample->mutable_direct(), sample->mutable_overlay()}) {
      metric->set_rtt_ewma_ms(31.5 + q);
      metric->set_jitter_ewma_ms(2.25);
      metric->set_loss_pct(0.5);
      metric->set_sample_count(64);
      metric->set_sent_count(64);
      metric->set_sampled_at_ms(sample->sampled_at_ms());
    }
    pb::IndividualPathQuality* path = sample->add_individual_paths();
    path->mutable_path()->set_route_id(fmt::format("route-{}", q));
    path->mutable_path()->set_entry_node_id("node-entry-7");
    path->mutable_path()->set_hop_count(3);
    // Even-numbered samples mark their path as selected and odd ones do not.
    path->set_selected(q % 2 == 0);
  }
  return s;
}

void store_history(const std::filesystem::path& path, std::string_view user_id, int count) {
  auto file = open_session_network_db(path);
  // Any failure aborts the process instead of returning, so a benchmark never runs on a
  // half-filled file.
  if (!file) std::abort();
  sqlite::Database& db = file->database();
  for (int i = 0; i < count; ++i) {
    const pb::TrafficSessionSnapshot snapshot = history_snapshot(i);
    // The statement is prepared again for every row.
    auto insert = db.prepare(
        "INSERT INTO game_sessions (user_id, traffic_session_id, started_at_ms, ended_at_ms, snapshot_proto, "
        "updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?4)");
    const std::vector<std::uint8_t> blob = proto_session_telemetry::encode_message(snapshot);
    // The chain stops at the first failed prepare, bind or step, and aborts.
    if (!insert || !insert->bind_text(1, user_id) || !insert->bind_text(2, snapshot.traffic_session_id()) ||
        !insert->bind_int64(3, static_cast<std::int64_t>(snapshot.started_at_ms())) ||
        !insert->bind_int64(4, static_cast<std::int64_t>(snapshot.ended_at_ms())) || !insert->bind_blob(5, blob) ||
        !insert->step()) {
      std::abort();
    }
  }
}

pb::SessionNetworkTelemetrySample network_sample(std::string_view session, std::uint64_t sampled_at_ms,
                                                 std::uint64_t selected_at_ms) {
  pb::SessionNetworkTelemetrySample sample;
  sample.mutable_active_route()->set_traffic_session_id(std::string(session));
  sample.mutable_active_route()->set_selected_at_ms(selected_at_ms);
  sample.mutable_active_route()->set_state(2);
  sample.mutable_packet_metrics()->set_traffic_session_id(std::string(session));
  sample.mutable_packet_metrics()->set_sampled_at_ms(sampled_at_ms);
  // fwd_tx is the sample time modulo 1000 (3'500 gives 500, 1'000 gives 0). This lets tests tell
  // samples apart by time.
  sample.mutable_packet_metrics()->set_fwd_tx(sampled_at_ms % 1000);
  return sample;
}

api::AnalyticsEvent session_started_event(std::string_view event_id, std::string_view city, int access_network_type) {
  api::AnalyticsEvent event;
  event.set_event_id(std::string(event_id));
  // The occurrence time is the same for every event built here.
  event.mutable_occurred_at()->set_seconds(1'700'000'000);
  api::SessionStarted& started = *event.mutable_session_started();
  started.mutable_session()->set_source_city(std::string(city));
  started.mutable_session()->set_source_country("DE");
  started.mutable_session()->set_game("cs2");
  started.set_reason("active_route");
  // The integer is cast to the enum unchecked, so tests can pass any value.
  started.set_client_reported_access_network_type(static_cast<api::ClientReportedAccessNetworkType>(access_network_type));
  return event;
}

api::AnalyticsEvent session_ended_event(std::string_view event_id) {
  api::AnalyticsEvent event;
  event.set_event_id(std::string(event_id));
  event.mutable_session_ended()->set_exit_reason("idle");
  // The ended event carries its own city and no started payload.
  event.mutable_session_ended()->mutable_session()->set_source_city("somewhere else");
  return event;
}

api::AnalyticsEvent packet_batch_event(std::string_view event_id, std::string_view capture_id, bool final,
                                       std::size_t padding) {
  api::AnalyticsEvent event;
  event.set_event_id(std::string(event_id));
  api::GameSessionPacketSequenceBatch& batch = *event.mutable_game_session_packet_sequence_batch();
  // The batch id repeats the event id.
  batch.set_batch_id(std::string(event_id));
  // `padding` 'p' characters in producer_id make the encoded event larger by about that many
  // bytes.
  batch.set_producer_id(std::string(padding, 'p'));
  batch.mutable_capture()->set_capture_id(std::string(capture_id));
  batch.mutable_capture()->set_final(final);
  return event;
}

api::AnalyticsEvent console_event(std::string_view event_id) {
  api::AnalyticsEvent event;
  event.set_event_id(std::string(event_id));
  event.mutable_cs2_console_log_discovery()->set_traffic_session_id("console");
  return event;
}

pb::TrafficSessionSnapshot ended_snapshot(std::string_view session, std::uint64_t started_at_ms,
                                          std::uint64_t ended_at_ms, int transport) {
  pb::TrafficSessionSnapshot snapshot;
  snapshot.set_traffic_session_id(std::string(session));
  snapshot.set_transport(static_cast<pb::TrafficSessionTransport>(transport));
  snapshot.set_started_at_ms(started_at_ms);
  snapshot.set_ended_at_ms(ended_at_ms);
  snapshot.mutable_route()->set_target_process("C:\\Games\\cs2.exe");
  snapshot.mutable_route()->set_session_id("overlay-7");
  snapshot.mutable_route()->set_game_server_addr("203.0.113.7:27015");
  // Transport 1 gives route state 2; any other transport gives 3.
  snapshot.mutable_route()->set_state(transport == 1 ? 2 : 3);
  return snapshot;
}

std::expected<SessionTelemetryDb, TelemetryDbError> start_telemetry_db(rt::Runtime& runtime, TelemetryDbConfig config,
                                                                       std::shared_ptr<const rt::Clock> clock) {
  // block_on waits on the runtime's executor. The wrapped optional is then unwrapped into the
  // plain expected.
  return *rt::block_on(runtime.executor(), start_wrapped(std::move(config), std::move(clock)));
}

}  // namespace tolv::session_telemetry_db::testing
