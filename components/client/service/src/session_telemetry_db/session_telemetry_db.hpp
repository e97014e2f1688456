#pragma once
// `SessionTelemetryDb`: the handle of the thread "session-telemetry-db", the only user
// of the session-network database. Copies share one bounded request channel; the
// thread ends once the last copy is gone and the queued requests are answered.
// Requests and `telemetry_db_call` are in telemetry_db_request.hpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "session_telemetry_db/telemetry_db_error.hpp"
#include "util/duration.hpp"

namespace tolv::rt {
class Clock;
}

namespace tolv::session_telemetry_db {

inline constexpr std::size_t kTelemetryDbChannelCapacity = 16;

struct TelemetryDbConfig {
  std::filesystem::path database_path;
  // Size cap of the stored content and age limit of stored rows, both kept by pruning.
  std::uint64_t max_bytes = 524'288'000;
  util::Duration retention = util::Duration::from_secs(86'400);
};

class SessionTelemetryDb {
 public:
  struct Channel;  // the sending end of the request channel

  explicit SessionTelemetryDb(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

  // Starts the thread (detached) on `config` and waits for its start-up reply: the
  // handle once the database is open, else the thread's error ("start telemetry
  // database: ..." when no thread can be made, "telemetry database thread stopped
  // during startup" when it ends without a reply). `clock` times the reopen back-off
  // and is the database's wall clock; null: the system clocks.
  static boost::asio::awaitable<std::expected<SessionTelemetryDb, TelemetryDbError>> start(
      TelemetryDbConfig config, std::shared_ptr<const rt::Clock> clock = nullptr);

  [[nodiscard]] const std::shared_ptr<Channel>& channel() const { return channel_; }

 private:
  std::shared_ptr<Channel> channel_;
};

// How long the thread waits after a failed reopen before it tries again.
inline constexpr std::chrono::seconds kReopenBackoff{1};

}  // namespace tolv::session_telemetry_db
