#pragma once
// Crash and error reporting of the client core, switched on only for production
// installations that name a DSN and a release. Events go to the server from one
// transport thread of their own through a bounded queue; a full queue drops the event.
//
//   std::optional<ReportingGuard> guard = init_error_monitoring(cli_mode);
//   ... logging set up ...
//   send_pending_crash_report();
//   ... report_client_core_failure(1, "core configure failed: ...");
//   guard.reset();  // sends what is queued, for at most 2 seconds (or close(limit))

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/known_folders.hpp"

namespace tolv::error_monitoring {

inline constexpr std::chrono::seconds kShutdownFlushTime{2};
inline constexpr std::size_t kTransportQueueCapacity = 32;
// Left in the data directory by a fatal signal; sent and removed at the next start.
inline constexpr std::string_view kPendingCrashFile = "crash-pending.txt";

class ReportingClient;

// Dropping it flushes queued events (at most kShutdownFlushTime) and switches
// reporting off again.
class ReportingGuard {
 public:
  explicit ReportingGuard(std::shared_ptr<ReportingClient> client);
  ReportingGuard(ReportingGuard&&) noexcept = default;
  ReportingGuard& operator=(ReportingGuard&&) noexcept = default;
  ~ReportingGuard();

  // Sends what is queued for at most `limit`, then ends the request still in flight and
  // switches reporting off: a stop that has only `limit` left waits for no server.
  // Dropping the guard afterwards does nothing more.
  void close(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<ReportingClient> client_;
};

// A guard when reporting is on: not `cli`, CORVAN_SENTRY_ENVIRONMENT is "prod" in any
// letter case, and CORVAN_SENTRY_RELEASE and a DSN that parses are set. Never fails.
[[nodiscard]] std::optional<ReportingGuard> init_error_monitoring(
    bool cli, const platform::EnvLookup& env = platform::process_environment());

// Sends and removes the record a fatal signal of an earlier run left; one that is not a
// small regular file, or does not decode (read_crash_record), is logged (a WARN) and kept
// aside unsent. Call once logging is set up.
void send_pending_crash_report();

// `stage` 0 startup, 1 configure, 2 runtime_start, 3 grpc_serve, 4 fatal. Returns at
// once; nothing without reporting.
void report_client_core_failure(std::uint8_t stage, std::string_view message,
                                const platform::EnvLookup& env = platform::process_environment());

// The tags every event carries: runtime and, when not empty, desktop_release.
void set_crash_scope_tags(std::optional<std::string_view> desktop_release);

}  // namespace tolv::error_monitoring
