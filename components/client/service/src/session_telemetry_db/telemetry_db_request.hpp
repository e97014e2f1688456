#pragma once
// The requests of the telemetry database thread and the one way to make them:
//
//   SessionHistory read{.user_id = user, .limit = 30};
//   auto history = co_await telemetry_db_call(db, std::move(read));
//   if (!history) ... history.error().display() ...
//
// Every request carries its own one-shot reply. A request that reaches the thread gets
// exactly one reply, or its reply is dropped unanswered ("telemetry database response
// dropped"); a send after the thread has ended fails with "telemetry database thread
// stopped". The fourteen kinds stand in the variant in the order of their kind
// numbers, SessionEvent (0) to Prune (13).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "tolv_api_v1.pb.h"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "session_report/session_report_store.hpp"
#include "session_telemetry_db/session_telemetry_db.hpp"
#include "session_telemetry_db/telemetry_db_error.hpp"

namespace tolv::session_telemetry_db {

namespace pb = ::corvan::client::session_telemetry::v1;

template <class T>
using TelemetryDbReply = rt::oneshot::Sender<TelemetryDbResult<T>>;

inline constexpr std::string_view kThreadStopped = "telemetry database thread stopped";
inline constexpr std::string_view kResponseDropped = "telemetry database response dropped";

namespace api = ::tolv::api::v1;

using AnalyticsEventPtr = std::unique_ptr<api::AnalyticsEvent>;
using Samples = std::vector<pb::SessionNetworkTelemetrySample>;

// An event a request does not carry reads as an empty one.
[[nodiscard]] inline const api::AnalyticsEvent& event_of(const AnalyticsEventPtr& event) {
  static const api::AnalyticsEvent empty;
  return event ? *event : empty;
}

// Queues one analytics event for upload. With a session start time the event must
// be a loss-mitigation change, whose session row is created or moved earlier first.
struct SessionEvent {
  using Value = void;
  std::optional<std::int64_t> session_started_at_ms{};
  std::string user_id{};
  AnalyticsEventPtr event{};
};

// Queues one packet-sequence batch, held back until its capture's final batch.
struct PacketAnalysisEvent {
  using Value = void;
  std::string user_id{};
  AnalyticsEventPtr event{};
};

// Appends samples to the open sample batch `event_id`.
struct NetworkSamples {
  using Value = void;
  std::string event_id{};
  Samples samples{};
  std::string user_id{};
};

// Replaces the samples of batch `event_id` and queues the batch for upload.
struct FlushBatch {
  using Value = void;
  std::string event_id{};
  Samples samples{};
  std::string traffic_session_id{};
  std::string user_id{};
  std::int32_t flush_reason = 0;
};

// Closes an ended traffic session: its times, events, history snapshot and outcome.
struct EndedSession {
  using Value = void;
  std::string user_id{};
  session_report::SnapshotRef snapshot{};
  AnalyticsEventPtr started_event{};
  AnalyticsEventPtr ended_event{};
  session_report::OutcomeRef outcome_record{};  // null: none
  AnalyticsEventPtr extra_event{};              // null: none
};

// A traffic session began: its row, its frozen location and, with a known access
// network type, its session-started event.
struct StartedSession {
  using Value = void;
  std::string traffic_session_id{};
  std::string user_id{};
  AnalyticsEventPtr started_event{};
  std::uint64_t started_at_ms = 0;
};

// The outcome stored for the user's most recently ended session, none when that
// session has no outcome or the user has no ended session.
struct LatestOutcome {
  using Value = std::optional<pb::CompletedSessionOutcome>;
  std::string user_id{};
};

// The stored snapshots of the user's ended sessions, newest first, at most `limit`.
struct SessionHistory {
  using Value = std::vector<pb::TrafficSessionSnapshot>;
  std::string user_id{};
  std::size_t limit = 0;
};

// Every stored sample of one traffic session, in time order.
struct SessionSamples {
  using Value = Samples;
  std::string traffic_session_id{};
  std::string user_id{};
};

struct OutboxClientEvent {
  std::string event_id{};
  api::AnalyticsEvent event{};
};

// The user's queued client events, oldest first, within `limit`, `non_packet_limit`
// and 8 MiB; events of the active session wait until it is no longer active.
struct ReadClientEvents {
  using Value = std::vector<OutboxClientEvent>;
  std::optional<std::uint64_t> non_packet_limit{};
  std::string user_id{};
  std::optional<std::string> active_traffic_session_id{};
  std::int64_t cutoff_ms = 0;
  std::uint64_t limit = 0;
  bool include_gns_wire_stats = false;
};

struct OutboxSampleBatch {
  std::string event_id{};
  std::int32_t flush_reason = 0;
  Samples samples{};
};

// The user's queued sample batches with their samples, oldest first, within `limit`
// and 8 MiB.
struct ReadAnalyticsBatches {
  using Value = std::vector<OutboxSampleBatch>;
  std::string user_id{};
  std::optional<std::string> excluded_traffic_session_id{};
  std::uint64_t limit = 0;
};

// The queued item `event_id` was uploaded.
struct Acknowledge {
  using Value = void;
  std::string event_id{};
};

// The control plane refused the queued item `event_id` for `error`.
struct Reject {
  using Value = void;
  std::string event_id{};
  std::string error{};
};

// Drops settled rows by age and under the size cap; `keep_event_id` is never touched.
struct Prune {
  using Value = void;
  std::optional<std::string> keep_event_id{};
};

// A request of one kind on its way to the thread, with the sending end of its reply.
template <class Kind>
struct WithReply {
  Kind request;
  TelemetryDbReply<typename Kind::Value> reply;
};

using TelemetryDbRequest =
    std::variant<WithReply<SessionEvent>, WithReply<PacketAnalysisEvent>, WithReply<NetworkSamples>,
                 WithReply<FlushBatch>, WithReply<EndedSession>, WithReply<StartedSession>, WithReply<LatestOutcome>,
                 WithReply<SessionHistory>, WithReply<SessionSamples>, WithReply<ReadClientEvents>,
                 WithReply<ReadAnalyticsBatches>, WithReply<Acknowledge>, WithReply<Reject>, WithReply<Prune>>;

// A handle over a new request channel of `capacity` and the channel's receiving end:
// the database thread's own, or a test's standing in for it.
[[nodiscard]] std::pair<SessionTelemetryDb, rt::mpsc::Receiver<TelemetryDbRequest>> telemetry_db_channel(
    std::size_t capacity = kTelemetryDbChannelCapacity);

// Waits for room in the channel and hands the request over; kThreadStopped (kind other)
// when the thread has ended, the request and its reply then dropped.
[[nodiscard]] boost::asio::awaitable<TelemetryDbResult<void>> send_telemetry_db_request(const SessionTelemetryDb& db,
                                                                                      TelemetryDbRequest request);

// The reply; kResponseDropped (kind other) when the thread dropped it unanswered.
template <class T>
boost::asio::awaitable<TelemetryDbResult<T>> await_telemetry_db_reply(rt::oneshot::Receiver<TelemetryDbResult<T>> reply) {
  auto answer = co_await reply.recv();
  if (!answer) {
    co_return std::unexpected(TelemetryDbError(TelemetryDbErrorKind::kOther, std::string(kResponseDropped)));
  }
  co_return std::move(*answer);
}

// Send, then await the reply. Never retries.
template <class Kind>
boost::asio::awaitable<TelemetryDbResult<typename Kind::Value>> telemetry_db_call(const SessionTelemetryDb& db,
                                                                                  Kind request) {
  auto reply = rt::oneshot::channel<TelemetryDbResult<typename Kind::Value>>();
  // A named value: GCC 12 may destroy a temporary argument of a coroutine twice.
  TelemetryDbRequest wrapped(WithReply<Kind>{std::move(request), std::move(reply.first)});
  if (auto sent = co_await send_telemetry_db_request(db, std::move(wrapped)); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  co_return co_await await_telemetry_db_reply(std::move(reply.second));
}

// Answers `request` with `error` in place of its answer, whatever its kind, and drops
// it; a requester that stopped waiting never sees it. Never blocks.
void fail_telemetry_db_request(TelemetryDbRequest request, TelemetryDbError error);

}  // namespace tolv::session_telemetry_db
