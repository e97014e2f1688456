// The database thread: it owns the only connection, serves the requests one at a time
// in channel order, and when the file or the connection fails, reopens at the next
// request, at most once per second.

#include "session_telemetry_db/log_target.hpp"
#include "session_telemetry_db/session_telemetry_db.hpp"

#include <sqlite3.h>

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "logging/log.hpp"
#include "rt/clock.hpp"
#include "rt/thread.hpp"
#include "session_telemetry_db/ended_sessions.hpp"
#include "session_telemetry_db/outboxes.hpp"
#include "session_telemetry_db/pruning.hpp"
#include "session_telemetry_db/session_network_db.hpp"
#include "session_telemetry_db/telemetry_db_context.hpp"
#include "session_telemetry_db/telemetry_db_request.hpp"
#include "session_telemetry_db/traffic_sessions.hpp"
#include "state/clock.hpp"

namespace tolv::session_telemetry_db {

struct SessionTelemetryDb::Channel {
  explicit Channel(rt::mpsc::Sender<TelemetryDbRequest> s) : sender(std::move(s)) {}
  rt::mpsc::Sender<TelemetryDbRequest> sender;
};

namespace {

namespace fs = std::filesystem;

// Linux keeps 15 bytes of a thread's name: "session-telemet".
constexpr std::string_view kThreadName = "session-telemetry-db";
constexpr std::string_view kRecoveryPending = "telemetry database recovery pending";

using StartupResult = std::expected<void, TelemetryDbError>;

// A connection on which these failures happened is given up and reopened; damage the
// file could not be rid of (sqlite::DatabaseFile) is one of them.
bool breaks_connection(const TelemetryDbError& error) {
  const auto& cause = error.sqlite_cause();
  return (cause && (cause->code == SQLITE_READONLY || cause->code == SQLITE_IOERR || cause->code == SQLITE_CANTOPEN)) ||
         is_damage(error);
}

// Replies first; then tells whether the connection must go.
template <class T>
bool answer(TelemetryDbReply<T>& reply, TelemetryDbResult<T> result) {
  const bool broken = !result && breaks_connection(result.error());
  (void)reply.send(std::move(result));
  return broken;
}

bool database_file_present(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

// Runs one request on an open file and answers it exactly once; true when the connection
// must be closed. Damage found by the request sends the file aside and runs the request
// once more on a fresh one.
bool dispatch_telemetry_db_request(SessionNetworkFile& file, const TelemetryDbContext& context,
                                   TelemetryDbRequest request) {
  return std::visit(
      [&](auto& kind) {
        return answer(kind.reply,
                      file.run([&](sqlite::Database& db) { return handle_request(db, context, kind.request); }));
      },
      request);
}

// Once, after the start-up open and before the first request.
TelemetryDbResult<void> start_up_maintenance(sqlite::Database& db, const TelemetryDbContext& context) {
  if (auto released = release_packet_analysis_at_startup(db); !released) return released;
  if (auto recovered = recover_unflushed_batches(db, context); !recovered) return recovered;
  return prune(db, context, std::nullopt);
}

void serve_telemetry_db_requests(std::optional<SessionNetworkFile>& connection, const TelemetryDbContext& context,
                                 rt::mpsc::Receiver<TelemetryDbRequest>& requests) {
  const TelemetryDbConfig& config = context.config;
  const rt::Clock& clock = context.clock;
  // min(): no back-off (no failed reopen since the last success).
  rt::Clock::Instant retry_at = rt::Clock::Instant::min();
  while (std::optional<TelemetryDbRequest> request = requests.blocking_recv()) {
    if (connection && !database_file_present(config.database_path)) connection.reset();
    if (!connection) {
      if (clock.now() < retry_at) {
        fail_telemetry_db_request(std::move(*request),
                                  TelemetryDbError(TelemetryDbErrorKind::kNotConnected, std::string(kRecoveryPending)));
        continue;
      }
      auto reopened = open_session_network_db(config.database_path);
      if (!reopened) {
        TOLV_WARN(kTarget, "session telemetry storage reopen failed", {{"error", reopened.error().display()}});
        retry_at = clock.now() + kReopenBackoff;
        fail_telemetry_db_request(std::move(*request), std::move(reopened.error()));
        continue;
      }
      TOLV_INFO(kTarget, "session telemetry storage reopened");
      retry_at = rt::Clock::Instant::min();
      connection.emplace(std::move(*reopened));
    }
    if (dispatch_telemetry_db_request(*connection, context, std::move(*request))) connection.reset();
  }
}

void run_telemetry_db_thread(TelemetryDbConfig config, rt::mpsc::Receiver<TelemetryDbRequest> requests,
                             rt::oneshot::Sender<StartupResult> started, std::shared_ptr<const rt::Clock> clock) {
  const TelemetryDbContext context{config, *clock};
  auto opened = open_session_network_db(config.database_path);
  if (!opened) {
    (void)started.send(std::unexpected(opened.error().without_cause()));
    return;
  }
  std::optional<SessionNetworkFile> connection(std::move(*opened));
  auto maintained =
      connection->run([&](sqlite::Database& db) { return start_up_maintenance(db, context); });
  if (!maintained) {
    connection.reset();
    (void)started.send(std::unexpected(maintained.error().without_cause()));
    return;
  }
  (void)started.send(StartupResult());
  serve_telemetry_db_requests(connection, context, requests);
}

}  // namespace

std::pair<SessionTelemetryDb, rt::mpsc::Receiver<TelemetryDbRequest>> telemetry_db_channel(std::size_t capacity) {
  auto channel = rt::mpsc::channel<TelemetryDbRequest>(capacity);
  return {SessionTelemetryDb(std::make_shared<SessionTelemetryDb::Channel>(std::move(channel.first))),
          std::move(channel.second)};
}

boost::asio::awaitable<TelemetryDbResult<void>> send_telemetry_db_request(const SessionTelemetryDb& db,
                                                                        TelemetryDbRequest request) {
  // Kept while waiting for room, so the channel stays open for this send.
  const std::shared_ptr<SessionTelemetryDb::Channel> channel = db.channel();
  if (auto sent = co_await channel->sender.async_send(std::move(request)); !sent) {
    co_return std::unexpected(TelemetryDbError(TelemetryDbErrorKind::kOther, std::string(kThreadStopped)));
  }
  co_return TelemetryDbResult<void>();
}

void fail_telemetry_db_request(TelemetryDbRequest request, TelemetryDbError error) {
  std::visit([&](auto& kind) { (void)kind.reply.send(std::unexpected(std::move(error))); }, request);
}

boost::asio::awaitable<std::expected<SessionTelemetryDb, TelemetryDbError>> SessionTelemetryDb::start(
    TelemetryDbConfig config, std::shared_ptr<const rt::Clock> clock) {
  if (!clock) clock = state::system_state_clock();
  auto channel = telemetry_db_channel();
  auto startup = rt::oneshot::channel<StartupResult>();
  try {
    rt::start_thread(kThreadName, run_telemetry_db_thread, std::move(config), std::move(channel.second),
                     std::move(startup.first), std::move(clock))
        .detach();
  } catch (const std::system_error& e) {
    co_return std::unexpected(
        TelemetryDbError(TelemetryDbErrorKind::kOther, "start telemetry database: " + e.code().message()));
  }
  auto reply = co_await startup.second.recv();
  if (!reply) {
    co_return std::unexpected(
        TelemetryDbError(TelemetryDbErrorKind::kOther, "telemetry database thread stopped during startup"));
  }
  if (!*reply) co_return std::unexpected(std::move(reply->error()));
  co_return std::move(channel.first);
}

}  // namespace tolv::session_telemetry_db
