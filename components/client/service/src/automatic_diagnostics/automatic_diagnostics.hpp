#pragma once
// The automatic diagnostics task: after each finished traffic session that qualifies,
// one upload of the logs around it (diagnostic_upload.hpp). It reads the state's
// finished-session broadcast, skips sessions without a usable window, too short, from
// the future or too old, hands each session over at most once while the service runs
// and runs one upload at a time.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "rt/cancellation.hpp"
#include "rt/spawn.hpp"
#include "tls/http_client.hpp"

namespace tolv::state {
class ClientCoreState;
}  // namespace tolv::state

namespace tolv::automatic_diagnostics {

inline constexpr std::size_t kRememberedSessions = 32;

// Why a finished session gets no upload, in the order the checks are made.
enum class SkipReason : std::uint8_t {
  kMissingSessionId,
  kMissingSessionWindow,
  kInvalidSessionWindow,
  kShortSession,
  kFutureSession,
  kStaleSession,
  kDuplicate,
};
[[nodiscard]] std::string_view skip_reason_text(SkipReason reason);

// The first of the checks before de-duplication that refuses the session: `id` is the
// trimmed traffic session id, `now_ms` the wall clock in Unix ms.
[[nodiscard]] std::optional<SkipReason> session_skip_reason(std::string_view id, std::uint64_t started_at_ms,
                                                            std::uint64_t ended_at_ms, std::uint64_t now_ms);

// The ids handed over so far, the oldest forgotten beyond kRememberedSessions.
class RememberedSessions {
 public:
  // False when `id` is remembered already; otherwise remembers it.
  bool remember(const std::string& id);

 private:
  std::deque<std::string> ids_;
};

struct AutomaticDiagnosticsOptions {
  tls::HttpClientOptions http{};  // tests: the storage fake's certificate and address
  std::string storage_host{};     // empty: the build's object-storage host
};

// Starts the task "automatic diagnostics", subscribed to the finished sessions before
// this returns. `log_dir` is the folder of the service's log
// file; without one the default log folder is used, and without that every selected
// session is reported as having no log folder.
[[nodiscard]] rt::JoinHandle<void> spawn_automatic_diagnostics(const boost::asio::any_io_executor& ex,
                                                               std::shared_ptr<state::ClientCoreState> state,
                                                               std::optional<std::filesystem::path> log_dir,
                                                               rt::CancellationToken cancel,
                                                               AutomaticDiagnosticsOptions options = {});

}  // namespace tolv::automatic_diagnostics
