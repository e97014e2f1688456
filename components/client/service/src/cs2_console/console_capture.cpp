/*
 * Watches for ended traffic sessions of the game executable. For each one it searches for the CS2
 * console log, records whether the log was found, reads the log's tail and stores a network
 * summary taken from it. run_cs2_console_capture subscribes to session-end broadcasts and returns
 * capture_loop, which passes ended sessions one at a time to handle_session. The file search and
 * the file read run on blocking threads. Events are stored in the session telemetry database under
 * the current telemetry user id, and nothing is stored without one. Each successful write signals
 * the upload kick, and failures are logged without stopping the loop.
 */
#include "cs2_console/console_capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "cs2_console/console_log_location.hpp"
#include "cs2_console/network_summary.hpp"
#include "logging/log.hpp"
#include "rt/blocking.hpp"
#include "rt/broadcast.hpp"
#include "rt/select.hpp"
#include "rt/spawn.hpp"
#include "session_telemetry_db/telemetry_db_request.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace tolv::cs2_console {
namespace {

namespace api = ::tolv::api::v1;
using session_telemetry::UploadKickSender;
using session_telemetry_db::SessionTelemetryDb;

constexpr std::string_view kTarget = "tolv_service::cs2_console";
constexpr std::string_view kGameExecutable = "cs2.exe";

// For example, errno 2 gives "No such file or directory (os error 2)".
std::string io_error_text(int error) {
  return fmt::format("{} (os error {})", std::generic_category().message(error), error);
}

// Both separators count, so "C:\Games\cs2.exe" and "/opt/cs2.exe" both give "cs2.exe". A path with
// no separator is returned whole.
std::string file_name_of(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A fresh event stamped now, whole seconds.
api::AnalyticsEvent new_event(const state::ClientCoreState& state) {
  api::AnalyticsEvent event;
  event.set_event_id(util::new_uuid_v4());
  const auto since_epoch = state.clock().wall_now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // The wall time is cut to whole seconds, and a time before the epoch is clamped to 0.
  event.mutable_occurred_at()->set_seconds(seconds < 0 ? 0 : seconds);
  return event;
}

boost::asio::awaitable<session_telemetry_db::TelemetryDbResult<void>> store(const SessionTelemetryDb& db,
                                                                            std::string user_id,
                                                                            api::AnalyticsEvent event) {
  session_telemetry_db::SessionEvent request{
      .session_started_at_ms = std::nullopt,
      .user_id = std::move(user_id),
      .event = std::make_unique<api::AnalyticsEvent>(std::move(event)),
  };
  // Made first, then awaited: GCC 12 destroys by-value arguments of a coroutine called
  // inside co_await twice.
  auto call = session_telemetry_db::telemetry_db_call(db, std::move(request));
  co_return co_await std::move(call);
}

// Its arguments are taken by value because it is spawned and never awaited, so it may outlive
// handle_session and must not refer to the Capture.
boost::asio::awaitable<void> record_console_log_discovery(api::AnalyticsEvent event, std::string user_id,
                                                          SessionTelemetryDb db, UploadKickSender upload_kick) {
  auto op = store(db, std::move(user_id), std::move(event));
  auto stored = co_await std::move(op);
  if (!stored) {
    TOLV_WARN(kTarget, "cs2 console log discovery write failed", {{"error", stored.error().display()}});
    co_return;
  }
  // The upload is signalled only after the write succeeds.
  session_telemetry::signal_upload(upload_kick);
}

std::optional<std::string> current_user(const session_telemetry::DesktopAuthStatusReceiver& identity) {
  return session_telemetry::telemetry_user_id(identity.borrow());
}

// Holds references into capture_loop's frame, so it stays valid only because each handle_session
// call is awaited before the loop goes on.
struct Capture {
  std::shared_ptr<state::ClientCoreState> state;
  session_telemetry::DesktopAuthStatusReceiver& identity;
  const SessionTelemetryDb& db;
  UploadKickSender& upload_kick;
  const LocateConsoleLog& locate;
};

boost::asio::awaitable<void> handle_session(Capture& c, const EndedTrafficSession& session) {
  // Ignored sessions: a destination that did not parse, an empty id, or a process other than
  // cs2.exe (case is ignored, so "CS2.EXE" matches).
  if (!session.destination || session.traffic_session_id.empty() ||
      !util::equals_ascii_ignore_case(session.process_name, kGameExecutable)) {
    co_return;
  }
  auto job = rt::spawn_blocking(std::string("cs2 console log search"), c.locate);
  auto located = co_await std::move(job);
  // If the blocking job itself fails, it is treated like a log that was not found.
  const std::optional<std::filesystem::path> path = located ? *located : std::nullopt;

  // The discovery event, found or not, is written only when a user is known. It is spawned so the
  // tail read need not wait for the write.
  if (auto user = current_user(c.identity)) {
    api::AnalyticsEvent event = new_event(*c.state);
    event.mutable_cs2_console_log_discovery()->set_traffic_session_id(session.traffic_session_id);
    event.mutable_cs2_console_log_discovery()->set_found(path.has_value());
    const auto ex = co_await boost::asio::this_coro::executor;
    (void)rt::spawn(ex, "cs2 console log discovery",
                    record_console_log_discovery(std::move(event), std::move(*user), c.db, c.upload_kick));
  }
  if (!path) {
    TOLV_DEBUG(kTarget, "cs2 console log not found");
    co_return;
  }
  const std::string path_text = path->string();
  TOLV_INFO(kTarget, "cs2 console log found", {{"path", path_text}});
  // The summary step needs the destination text, so an empty one stops here after logging the
  // found path.
  if (session.destination_text.empty()) co_return;

  auto read = read_console_log_tail(*path);
  auto tail = co_await std::move(read);
  if (!tail) {
    TOLV_WARN(kTarget, "cs2 console log read failed", {{"path", path_text}, {"error", tail.error()}});
    co_return;
  }
  // The lossy conversion keeps invalid bytes in the log from making extraction fail.
  const std::string text = util::utf8_lossy(*tail);
  auto summary = extract_network_summary(text, session);
  if (!summary) co_return;
  TOLV_INFO(kTarget, "cs2 network summary captured", {{"report_bytes", static_cast<std::uint64_t>(summary->size())}});
  // The user is read again because sign-in can change while the log is read.
  auto user = current_user(c.identity);
  if (!user) co_return;
  api::AnalyticsEvent event = new_event(*c.state);
  event.mutable_cs2_connection_network_summary()->set_raw_network_text(std::move(*summary));
  event.mutable_cs2_connection_network_summary()->set_traffic_session_id(session.traffic_session_id);
  auto op = store(c.db, std::move(*user), std::move(event));
  auto stored = co_await std::move(op);
  if (!stored) {
    TOLV_WARN(kTarget, "cs2 network summary write failed", {{"error", stored.error().display()}});
    co_return;
  }
  TOLV_INFO(kTarget, "cs2 network summary saved");
  session_telemetry::signal_upload(c.upload_kick);
}

}  // namespace

// A server address that does not parse leaves destination empty, while destination_text keeps the
// raw string.
EndedTrafficSession ended_traffic_session(const state::TrafficSessionSnapshot& snapshot) {
  EndedTrafficSession session;
  const std::string& server = snapshot.route().game_server_addr();
  if (auto parsed = util::parse_socket_address(server)) session.destination = *parsed;
  session.destination_text = server;
  session.process_name = file_name_of(snapshot.route().target_process());
  session.traffic_session_id = snapshot.traffic_session_id();
  session.ended_at_ms = snapshot.ended_at_ms();
  return session;
}

// Reads at most the last kConsoleTailBytes bytes of the file on a blocking thread and returns the
// text or an error message.
boost::asio::awaitable<std::expected<std::string, std::string>> read_console_log_tail(std::filesystem::path path) {
  auto job = rt::spawn_blocking(std::string("cs2 console log read"),
                                [path = std::move(path)]() -> std::expected<std::string, std::string> {
                                  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                                  if (fd < 0) return std::unexpected(io_error_text(errno));
                                  struct stat info {};
                                  if (::fstat(fd, &info) != 0) {
                                    const int error = errno;
                                    ::close(fd);
                                    return std::unexpected(io_error_text(error));
                                  }
                                  const auto size = static_cast<std::uint64_t>(info.st_size);
                                  // A file 10 bytes longer than kConsoleTailBytes starts at offset
                                  // 10; a shorter file is read from 0.
                                  const std::uint64_t start = size >= kConsoleTailBytes ? size - kConsoleTailBytes : 0;
                                  std::string buffer;
                                  buffer.reserve(static_cast<std::size_t>(size - start));
                                  char chunk[16384];
                                  auto offset = static_cast<off_t>(start);
                                  for (;;) {
                                    // pread runs until end of file, so bytes added after fstat are
                                    // read too. An interrupted call is retried.
                                    const ssize_t n = ::pread(fd, chunk, sizeof chunk, offset);
                                    if (n < 0) {
                                      if (errno == EINTR) continue;
                                      const int error = errno;
                                      ::close(fd);
                                      return std::unexpected(io_error_text(error));
                                    }
                                    if (n == 0) break;
                                    buffer.append(chunk, static_cast<std::size_t>(n));
                                    offset += n;
                                  }
                                  ::close(fd);
                                  // A read that starts mid-file drops everything up to and
                                  // including the first newline, because that line is partial.
                                  // With no newline at all, the result is empty.
                                  if (start > 0) {
                                    const std::size_t line_end = buffer.find('\n');
                                    buffer.erase(0, line_end == std::string::npos ? buffer.size() : line_end + 1);
                                  }
                                  return buffer;
                                });
  auto read = co_await std::move(job);
  // This error covers a failure of the blocking task itself, not of the file read.
  if (!read) co_return std::unexpected(std::string("background task failed"));
  co_return std::move(*read);
}

namespace {

boost::asio::awaitable<void> capture_loop(std::shared_ptr<state::ClientCoreState> state,
                                          rt::broadcast::Receiver<state::TrafficSessionSnapshotRef> ended,
                                          session_telemetry::DesktopAuthStatusReceiver identity,
                                          rt::CancellationToken token, SessionTelemetryDb db,
                                          UploadKickSender upload_kick, LocateConsoleLog locate) {
  const auto ex = co_await boost::asio::this_coro::executor;
  // Random order means neither cancellation nor the broadcast is always checked first.
  rt::Select select(ex, rt::Select::Order::random);
  const std::size_t kCancelled = select.add(token);
  select.add(ended);
  Capture capture{state, identity, db, upload_kick, locate};
  for (;;) {
    // Cancellation ends the loop, even between two sessions.
    if (co_await select.wait() == kCancelled) co_return;
    auto notice = ended.try_recv();
    if (!notice) {
      // A closed broadcast ends the loop. A lagged one logs how many notices were missed and goes
      // on with the next.
      if (std::holds_alternative<rt::broadcast::Closed>(notice.error())) co_return;
      if (const auto* lagged = std::get_if<rt::broadcast::Lagged>(&notice.error())) {
        TOLV_WARN(kTarget, "cs2 session end events skipped", {{"skipped", lagged->missed}});
      }
      continue;
    }
    // An empty snapshot reference is skipped.
    if (!*notice) continue;
    const EndedTrafficSession session = ended_traffic_session(**notice);
    auto handled = handle_session(capture, session);
    // Sessions are handled one at a time. Notices that arrive meanwhile wait in the broadcast and
    // can lag if it overflows.
    co_await std::move(handled);
  }
}

}  // namespace

boost::asio::awaitable<void> run_cs2_console_capture(std::shared_ptr<state::ClientCoreState> state,
                                                     session_telemetry::DesktopAuthStatusReceiver identity,
                                                     rt::CancellationToken token, SessionTelemetryDb db,
                                                     UploadKickSender upload_kick, LocateConsoleLog locate) {
  // With no locator given, the standard search is used.
  if (!locate) locate = [] { return locate_cs2_console_log(); };
  // Subscribed before the task first runs: every session that ends from this call on
  // is seen.
  auto ended = state->sessions().subscribe_traffic_session_ended();
  return capture_loop(std::move(state), std::move(ended), std::move(identity), std::move(token), std::move(db),
                      std::move(upload_kick), std::move(locate));
}

}  // namespace tolv::cs2_console
