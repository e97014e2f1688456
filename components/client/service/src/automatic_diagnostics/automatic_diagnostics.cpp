/*
 * Runs the automatic diagnostics loop. It waits for finished traffic sessions on the state's
 * broadcast, filters each one through session_skip_reason and then RememberedSessions, and awaits
 * one bundle upload before it reads the next event. spawn_automatic_diagnostics subscribes first
 * and only then spawns the coroutine. Events that arrive while an upload runs wait on the receiver
 * and can be reported as lagged. Skips are logged at debug level with the text from
 * skip_reason_text.
 */
#include "automatic_diagnostics/automatic_diagnostics.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "automatic_diagnostics/diagnostic_upload.hpp"
#include "corvan_client_session_telemetry_v1.pb.h"
#include "logging/log.hpp"
#include "logging/log_files.hpp"
#include "rt/broadcast.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "util/text_trim.hpp"

namespace tolv::automatic_diagnostics {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// A session shorter than a minute, ending more than 30 s ahead of now, or ended more than 5 min
// ago is skipped.
constexpr std::uint64_t kShortestSessionMs = 60'000;
constexpr std::uint64_t kLatestFutureEndMs = 30'000;
constexpr std::uint64_t kOldestEndMs = 300'000;

constexpr std::string_view kSessionSkipped = "automatic diagnostic session skipped";

// A client with the task's settings, or the defaults when those cannot be built.
std::shared_ptr<const tls::HttpClient> diagnostics_client(const tls::HttpClientOptions& options) {
  // If the configured options fail, the default client is used instead; exceptions from the
  // default build reach the caller.
  try {
    return tls::new_http_client(options);
  } catch (const std::exception&) {
    return tls::new_http_client();
  }
}

boost::asio::awaitable<void> run_automatic_diagnostics(std::shared_ptr<state::ClientCoreState> state,
                                                       rt::broadcast::Receiver<state::TrafficSessionSnapshotRef> finished,
                                                       std::optional<std::filesystem::path> log_dir,
                                                       rt::CancellationToken cancel,
                                                       AutomaticDiagnosticsOptions options) {
  // Resolved once at start: with no folder at all, every selected session later only logs a
  // warning.
  if (!log_dir) {
    if (auto fallback = logging::default_log_dir()) log_dir = std::move(*fallback);
  }
  const std::shared_ptr<const tls::HttpClient> client = diagnostics_client(options.http);
  const std::string storage_host =
      options.storage_host.empty() ? std::string(diagnostic_storage_host()) : std::move(options.storage_host);
  RememberedSessions remembered;

  for (;;) {
    if (cancel.is_cancelled()) co_return;
    // Index 0 of the result is the cancellation, index 1 the receive result.
    auto next = co_await (cancel.cancelled() || finished.recv());
    if (next.index() == 0) co_return;
    auto& received = std::get<1>(next);
    if (!received) {
      // Lagged means events were lost to a full broadcast; the count is logged and receiving
      // continues. Any other error ends the task.
      if (const auto* lagged = std::get_if<rt::broadcast::Lagged>(&received.error())) {
        TOLV_WARN(kDiagnosticsTarget, "automatic diagnostic session events skipped", {{"skipped", lagged->missed}});
        continue;
      }
      co_return;  // closed
    }
    const state::TrafficSessionSnapshotRef session = std::move(*received);

    // Trimmed before both the checks and de-duplication, so " padded " and "padded" are the same
    // session.
    const std::string id(util::trim_white_space(session->traffic_session_id()));
    if (const auto reason = session_skip_reason(id, session->started_at_ms(), session->ended_at_ms(),
                                                state::unix_millis(state->clock()))) {
      TOLV_DEBUG(kDiagnosticsTarget, kSessionSkipped,
                 {{"traffic_session_id", id}, {"reason", skip_reason_text(*reason)}});
      continue;
    }
    // Comes after the window checks, so a refused session is not remembered. It comes before the
    // folder check, so a session without a log folder still counts as handed over.
    if (!remembered.remember(id)) {
      TOLV_DEBUG(kDiagnosticsTarget, kSessionSkipped,
                 {{"traffic_session_id", id}, {"reason", skip_reason_text(SkipReason::kDuplicate)}});
      continue;
    }
    if (!log_dir) {
      TOLV_WARN(kDiagnosticsTarget, "automatic diagnostic log directory unavailable", {{"traffic_session_id", id}});
      continue;
    }
    if (cancel.is_cancelled()) co_return;
    // Awaited before the next event is read, so uploads run one at a time; the upload's result is
    // not inspected.
    auto upload = co_await (cancel.cancelled() ||
                            upload_diagnostic_bundle(session, *log_dir, state, client, cancel.clone(), storage_host));
    if (upload.index() == 0) co_return;  // the upload is abandoned
  }
}

}  // namespace

std::string_view skip_reason_text(SkipReason reason) {
  switch (reason) {
    case SkipReason::kMissingSessionId: return "missing_session_id";
    case SkipReason::kMissingSessionWindow: return "missing_session_window";
    case SkipReason::kInvalidSessionWindow: return "invalid_session_window";
    case SkipReason::kShortSession: return "short_session";
    case SkipReason::kFutureSession: return "future_session";
    case SkipReason::kStaleSession: return "stale_session";
    case SkipReason::kDuplicate: return "duplicate";
  }
  // Reached only for a value outside the named enumerators.
  return "duplicate";
}

std::optional<SkipReason> session_skip_reason(std::string_view id, std::uint64_t started_at_ms,
                                              std::uint64_t ended_at_ms, std::uint64_t now_ms) {
  // Checks run in SkipReason order and the first failure wins: an empty id with zero times gives
  // missing_session_id.
  if (id.empty()) return SkipReason::kMissingSessionId;
  if (started_at_ms == 0 || ended_at_ms == 0) return SkipReason::kMissingSessionWindow;
  if (ended_at_ms < started_at_ms) return SkipReason::kInvalidSessionWindow;
  // Each subtraction comes after its ordering check, so the unsigned arithmetic never wraps.
  // Exactly 60 000 ms passes.
  if (ended_at_ms - started_at_ms < kShortestSessionMs) return SkipReason::kShortSession;
  // Both limits are inclusive: ending exactly 30 000 ms ahead or 300 000 ms ago still qualifies.
  if (ended_at_ms > now_ms && ended_at_ms - now_ms > kLatestFutureEndMs) return SkipReason::kFutureSession;
  if (now_ms > ended_at_ms && now_ms - ended_at_ms > kOldestEndMs) return SkipReason::kStaleSession;
  return std::nullopt;
}

bool RememberedSessions::remember(const std::string& id) {
  if (std::find(ids_.begin(), ids_.end(), id) != ids_.end()) return false;
  // When full, the oldest id is dropped first, so the 33rd distinct id evicts the first one.
  if (ids_.size() >= kRememberedSessions) ids_.pop_front();
  ids_.push_back(id);
  return true;
}

rt::JoinHandle<void> spawn_automatic_diagnostics(const boost::asio::any_io_executor& ex,
                                                 std::shared_ptr<state::ClientCoreState> state,
                                                 std::optional<std::filesystem::path> log_dir,
                                                 rt::CancellationToken cancel, AutomaticDiagnosticsOptions options) {
  // Subscribed before the task runs: no session that ends from now on is missed.
  auto finished = state->sessions().subscribe_traffic_session_ended();
  return rt::spawn(ex, "automatic diagnostics",
                   run_automatic_diagnostics(std::move(state), std::move(finished), std::move(log_dir),
                                             std::move(cancel), std::move(options)));
}

}  // namespace tolv::automatic_diagnostics
