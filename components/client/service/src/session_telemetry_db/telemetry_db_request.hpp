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
// stopped". Kinds join the variant in the order of the database's request table.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "session_telemetry_db/session_telemetry_db.hpp"
#include "session_telemetry_db/telemetry_db_error.hpp"

namespace tolv::session_telemetry_db {

namespace pb = ::corvan::client::session_telemetry::v1;

template <class T>
using TelemetryDbResult = std::expected<T, TelemetryDbError>;
template <class T>
using TelemetryDbReply = rt::oneshot::Sender<TelemetryDbResult<T>>;

inline constexpr std::string_view kThreadStopped = "telemetry database thread stopped";
inline constexpr std::string_view kResponseDropped = "telemetry database response dropped";

// The outcome stored for the user's most recently ended session, none when that
// session has no outcome or the user has no ended session.
struct LatestOutcome {
  using Value = std::optional<pb::CompletedSessionOutcome>;
  std::string user_id;
};

// The stored snapshots of the user's ended sessions, newest first, at most `limit`.
struct SessionHistory {
  using Value = std::vector<pb::TrafficSessionSnapshot>;
  std::string user_id;
  std::size_t limit = 0;
};

// A request of one kind on its way to the thread, with the sending end of its reply.
template <class Kind>
struct WithReply {
  Kind request;
  TelemetryDbReply<typename Kind::Value> reply;
};

using TelemetryDbRequest = std::variant<WithReply<LatestOutcome>, WithReply<SessionHistory>>;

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
