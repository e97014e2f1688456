/*
 * Opens the session telemetry database under the service data directory and publishes its
 * readiness through a watch channel. init_session_telemetry_storage runs each start attempt as a
 * task of its own and publishes kUnavailable when an attempt outlasts kStorageAttemptTimeout or
 * fails. Failures are retried with a doubling delay until an attempt succeeds, which is published
 * as kReady along with the database, or until the token is cancelled. session_history_request
 * reads the same state, waiting for a ready database and failing as soon as storage is reported
 * unavailable or the watch reports no further change.
 */
#include "session_telemetry/storage.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "logging/log.hpp"
#include "rt/clock.hpp"
#include "rt/spawn.hpp"

namespace tolv::session_telemetry {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using session_telemetry_db::TelemetryDbErrorKind;
using StartResult = std::expected<SessionTelemetryDb, TelemetryDbError>;
using Phase = SessionTelemetryStorageState::Phase;

constexpr std::string_view kTarget = "tolv_service::session_telemetry";

// One attempt as a task of its own, so that it can outlive its deadline. `finished`
// moves once the attempt has ended, also by an exception (then a failed attempt like
// any other): a wait on it takes nothing, so unlike a join it can lose a race without
// losing the result.
asio::awaitable<StartResult> run_attempt(TelemetryDbStart start, std::shared_ptr<const rt::WatchSender<bool>> finished) {
  struct SignalEnd {
    const rt::WatchSender<bool>& finished;
    // The destructor sends on a normal return and also during exception unwinding, so a waiter
    // always wakes.
    ~SignalEnd() { finished.send(true); }
  } signal_end{*finished};
  co_return co_await start();
}

StartResult joined(std::expected<StartResult, rt::JoinError> outcome) {
  if (outcome) return std::move(*outcome);
  // An aborted or crashed attempt becomes a kOther error and is retried like any other failure.
  return std::unexpected(TelemetryDbError(TelemetryDbErrorKind::kOther, outcome.error().reason));
}

void publish(const StorageStateSender& state, Phase phase, std::optional<SessionTelemetryDb> db = std::nullopt) {
  state.send(SessionTelemetryStorageState{.phase = phase, .db = std::move(db)});
}

}  // namespace

std::optional<std::filesystem::path> session_telemetry_db_path(const platform::EnvLookup& env) {
  auto data_dir = platform::resolve_service_data_dir(env);
  // Returns no path when the data directory cannot be resolved; the caller turns this into
  // kNotFound.
  if (!data_dir) return std::nullopt;
  return *data_dir / "analytics" / "session-network.sqlite3";
}

asio::awaitable<StartResult> start_session_telemetry_db(platform::EnvLookup env,
                                                        std::shared_ptr<const rt::Clock> clock) {
  auto path = session_telemetry_db_path(env);
  if (!path) {
    co_return std::unexpected(
        TelemetryDbError(TelemetryDbErrorKind::kNotFound, "session telemetry data directory unavailable"));
  }
  session_telemetry_db::TelemetryDbConfig config;
  config.database_path = std::move(*path);
  co_return co_await SessionTelemetryDb::start(std::move(config), std::move(clock));
}

asio::awaitable<std::optional<SessionTelemetryDb>> init_session_telemetry_storage(
    rt::CancellationToken token, std::shared_ptr<const StorageStateSender> state, TelemetryDbStart start,
    std::shared_ptr<const rt::Clock> clock) {
  const auto ex = co_await asio::this_coro::executor;
  std::chrono::seconds retry_delay = kStorageFirstRetryDelay;
  for (;;) {
    auto finished = rt::watch::channel<bool>(false);
    auto signal = std::make_shared<const rt::WatchSender<bool>>(std::move(finished.first));
    rt::WatchReceiver<bool> done = std::move(finished.second);
    auto attempt = rt::spawn(ex, "session telemetry storage attempt", run_attempt(start, signal));
    const auto deadline = clock->now() + kStorageAttemptTimeout;

    bool timed_out = false;
    for (;;) {
      // Once timed out, the loop stops waiting on the deadline but keeps waiting for the attempt,
      // so a late success is still published as kReady.
      if (timed_out) {
        co_await (token.cancelled() || done.changed());
      } else {
        co_await (token.cancelled() || done.changed() || clock->sleep_until(deadline));
      }
      if (token.is_cancelled()) {
        // Cancellation aborts the running attempt and publishes nothing.
        attempt.abort();
        co_return std::nullopt;
      }
      if (done.has_changed()) break;
      // kUnavailable is published only once per attempt, at the first wake after the deadline.
      if (!timed_out && clock->now() >= deadline) {
        TOLV_WARN(kTarget, "session telemetry storage initialization timed out",
                  {{"timeout_seconds", static_cast<std::uint64_t>(kStorageAttemptTimeout.count())}});
        publish(*state, Phase::kUnavailable);
        timed_out = true;
      }
    }

    // The attempt has already signalled its end, so this join does not wait on a running start.
    StartResult result = joined(co_await attempt.join());
    if (result) {
      publish(*state, Phase::kReady, *result);
      co_return std::move(*result);
    }
    TOLV_WARN(kTarget, "session telemetry storage unavailable",
              {{"error", result.error().display()},
               {"retry_seconds", static_cast<std::uint64_t>(retry_delay.count())}});
    publish(*state, Phase::kUnavailable);

    co_await (token.cancelled() || clock->sleep_until(clock->now() + retry_delay));
    if (token.is_cancelled()) co_return std::nullopt;
    // Each retry doubles the delay, starting at kStorageFirstRetryDelay and never going above
    // kStorageMaxRetryDelay.
    retry_delay = std::min(retry_delay * 2, kStorageMaxRetryDelay);
  }
}

asio::awaitable<StartResult> session_history_request(StorageStateReceiver storage) {
  for (;;) {
    SessionTelemetryStorageState now = storage.borrow_and_update();
    if (now.phase == Phase::kReady && now.db) co_return std::move(*now.db);
    // Any other phase waits for the next change; changed() returning false ends the wait with
    // kNotConnected.
    if (now.phase == Phase::kUnavailable || !co_await storage.changed()) {
      co_return std::unexpected(TelemetryDbError(TelemetryDbErrorKind::kNotConnected, "session history unavailable"));
    }
  }
}

}  // namespace tolv::session_telemetry
