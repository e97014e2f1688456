#pragma once
// The sample and session storage worker: turns what the state store publishes about the
// running traffic session into stored telemetry. Packet-counter changes add samples to
// the open batch, active-route changes record session starts, ended sessions are
// stored; every 10 s the batch's new samples are written so that they survive a crash,
// every 15 min old telemetry is pruned (the first prune at once). A change of user, the
// policy switching samples off and the end of the worker close the batch.
//
//   co_await run_sample_storage(SampleStorageInputs{...});  // until cancelled

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rt/cancellation.hpp"
#include "rt/clock.hpp"
#include "rt/select.hpp"
#include "rt/watch.hpp"
#include "session_telemetry/desktop_status.hpp"
#include "session_telemetry/sample_batching.hpp"
#include "session_telemetry/telemetry_channels.hpp"

namespace tolv::session_telemetry {

inline constexpr std::chrono::seconds kStoragePeriod{10};
inline constexpr std::chrono::seconds kPrunePeriod{900};

struct SampleStorageInputs {
  std::shared_ptr<state::ClientCoreState> state;
  DesktopAuthStatusReceiver auth_status;
  rt::watch::Receiver<TelemetryPolicy> policy;
  rt::CancellationToken token;
  TelemetryBatchSlot slot;  // no open batch
  std::shared_ptr<const rt::Clock> clock;  // null: the system clocks
};

// What one wait of the worker gives: its sources in priority order. A watch source
// also tells whether its publisher is gone.
struct StorageEvent {
  enum class Source : std::uint8_t {
    kCancelled,
    kAuthStatus,
    kPolicy,
    kPacketMetrics,
    kActiveRoute,
    kTrafficSessionEnded,
    kStorageTick,
    kPruneTick,
  };
  Source source = Source::kCancelled;
  bool publisher_gone = false;
};

// The worker's one wait over its eight sources (`next_storage_event`), checked in the
// order of StorageEvent::Source on every wake-up, so that an earlier source wins when
// several are ready. Made at the worker's start: it takes receivers of the state
// store's three watches then (later changes count), the storage ticks fall every 10 s
// from then on (the one at once is let pass), the prune ticks every 900 s from the
// start on (the first at once); both skip the ticks they missed. A watch event marks
// that watch seen, except the authentication and policy watches, whose new values the
// caller reads. `inputs` must outlive it.
class StorageEventSource {
 public:
  StorageEventSource(const boost::asio::any_io_executor& ex, SampleStorageInputs& inputs);
  [[nodiscard]] boost::asio::awaitable<StorageEvent> next_storage_event();

 private:
  class Ticker {
   public:
    Ticker(rt::Clock::Instant first, std::chrono::nanoseconds period) : next_(first), period_(period) {}
    [[nodiscard]] rt::Clock::Instant next() const { return next_; }
    // Whether a tick is due at `now`; a due tick moves the deadline past `now`.
    bool take(rt::Clock::Instant now);

   private:
    rt::Clock::Instant next_;
    std::chrono::nanoseconds period_;
  };

  StorageEvent event(StorageEvent::Source source);

  const rt::Clock& clock_;
  DesktopAuthStatusReceiver& auth_status_;
  rt::watch::Receiver<TelemetryPolicy>& policy_;
  rt::watch::Receiver<std::uint64_t> packet_metrics_;
  rt::watch::Receiver<std::uint64_t> active_route_;
  rt::watch::Receiver<std::uint64_t> session_ended_;
  Ticker storage_;
  Ticker prune_;
  rt::Select select_;
};

// Runs until the token is cancelled (closing the batch with reason 6 and storing the
// ended sessions first) or a watched publisher is gone (at once, dropping the batch).
boost::asio::awaitable<void> run_sample_storage(SampleStorageInputs inputs);

// Success re-arms the warning; the first failure after a success logs "session telemetry
// write failed" with its error, later ones nothing.
void record_telemetry_write_result(bool& write_failure_logged, const TelemetryResult<void>& result);

// The session-started event of the active route's traffic session, stored with the
// session's start time, when the route is overlay or direct with a valid session id
// and the store knows the session's start; otherwise success without a write.
[[nodiscard]] boost::asio::awaitable<TelemetryResult<void>> record_session_start(TelemetryBatchSlot& slot,
                                                                                const std::string& user_id,
                                                                                state::ClientCoreState& state);

// Stores the ended traffic sessions the state store queued, front first: the session's
// open batch is flushed, its samples read back, its events built and the whole session
// written at once; only then does the entry leave the queue. A failing entry stays in
// front and ends the call with its error. Success: the queue was found empty.
[[nodiscard]] boost::asio::awaitable<TelemetryResult<void>> store_ended_session(TelemetryBatchSlot& slot,
                                                                               state::ClientCoreState& state);

}  // namespace tolv::session_telemetry
