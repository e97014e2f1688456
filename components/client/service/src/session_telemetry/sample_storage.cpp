/*
 * Turns what the state store publishes about traffic sessions into stored telemetry through one
 * coroutine worker. run_sample_storage reads the current user and policy and makes a first pass: a
 * sample, a session start and the queued ended sessions. It then loops on
 * StorageEventSource::next_storage_event, which merges cancellation, the auth and policy watches,
 * three generation watches and two clock tickers in a fixed priority order. Each event maps to
 * StorageWorker methods that write through the batch slot's database handle. Write results go
 * through record_telemetry_write_result, so a run of failures warns once.
 */
#include "session_telemetry/sample_storage.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "logging/log.hpp"
#include "rt/clock.hpp"
#include "state/clock.hpp"
#include "session_telemetry/ended_session_events.hpp"
#include "session_telemetry/session_events.hpp"
#include "session_telemetry/telemetry_ids.hpp"
#include "session_telemetry_db/telemetry_db_request.hpp"
#include "state/client_core_state.hpp"
#include "util/text_trim.hpp"

namespace tolv::session_telemetry {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Source = StorageEvent::Source;

// Log target of every warning here; the tests match records on it.
constexpr std::string_view kTarget = "tolv_service::session_telemetry";
// Destination kind whose sessions get a match id from slot.match_state.
constexpr std::int32_t kDestinationPendra = 2;

// The worker's state between events.
struct StorageWorker {
  // Refers to the inputs owned by run_sample_storage's frame, which outlives the worker.
  SampleStorageInputs& in;
  // Empty when telemetry_user_id yields no user, as when signed out; samples and session starts
  // are then skipped.
  std::optional<std::string> user;
  TelemetryPolicy policy;
  // Latch owned by record(): true after a logged failure until the next success.
  bool write_failure_logged = false;

  state::ClientCoreState& state() { return *in.state; }
  void record(const TelemetryResult<void>& result) { record_telemetry_write_result(write_failure_logged, result); }

  asio::awaitable<void> add_sample() {
    // With no user or the policy off, nothing is added and any open batch is left as it is.
    if (!user || !policy.enabled) co_return;
    record(co_await add_telemetry_sample(in.slot, *user, policy.interval_ms, state()));
  }

  asio::awaitable<void> session_start() {
    if (!user) co_return;
    record(co_await record_session_start(in.slot, *user, state()));
  }

  // Needs no current user, because each queued entry carries its own user_id.
  asio::awaitable<void> ended_sessions() { record(co_await store_ended_session(in.slot, state())); }

  asio::awaitable<void> close_batch() {
    // Every close here uses kApplicationShutdown, whether the cause is a user change, the policy
    // turning off or cancellation; the tests see flush reason 6 for all three.
    record(co_await flush_active_telemetry_batch(in.slot, BatchFlushReason::kApplicationShutdown));
  }

  // Writes the open batch's samples that no flush has written yet.
  asio::awaitable<void> store_new_samples() {
    // A default result is success, so a tick with nothing new still re-arms the failure warning.
    TelemetryResult<void> result;
    // stored_sample_count is the length of the prefix already written; only the rest is sent. For
    // example, 5 samples with 3 stored sends samples 3 and 4.
    if (auto& batch = in.slot.active_batch; batch && batch->stored_sample_count < batch->samples.size()) {
      // The size is taken before the await, so samples appended while the write runs are not
      // counted as stored.
      const std::size_t count = batch->samples.size();
      session_telemetry_db::NetworkSamples request{
          .event_id = batch->event_id,
          .samples = {batch->samples.begin() + static_cast<std::ptrdiff_t>(batch->stored_sample_count),
                      batch->samples.end()},
          .user_id = batch->user_id};
      result = co_await session_telemetry_db::telemetry_db_call(in.slot.db, std::move(request));
      // The slot is read again after the await; the count moves only on success and only if a
      // batch is still open.
      if (result && in.slot.active_batch) in.slot.active_batch->stored_sample_count = count;
    }
    record(result);
  }

  asio::awaitable<void> prune() {
    session_telemetry_db::Prune request;
    // Keeps the open batch's rows out of the prune; with no batch, nothing is kept.
    if (in.slot.active_batch) request.keep_event_id = in.slot.active_batch->event_id;
    auto pruned = co_await session_telemetry_db::telemetry_db_call(in.slot.db, std::move(request));
    // Prune failures are logged every time and bypass record(), so they neither set nor clear the
    // write-failure latch.
    if (!pruned) TOLV_WARN(kTarget, "session telemetry prune failed", {{"error", pruned.error().display()}});
  }

  asio::awaitable<void> user_changed() {
    // borrow_and_update marks the auth value seen. StorageEventSource::event leaves that to the
    // caller, and the test has to mark it by hand.
    std::optional<std::string> now = telemetry_user_id(in.auth_status.borrow_and_update());
    // Signing out (a user becoming nullopt) also counts as a change and closes the batch.
    if (now != user) {
      // A batch that cannot be closed now is closed by the next sample (another user).
      co_await close_batch();
      // Swapped only after the close, so the flush goes out under the old user and the next
      // add_sample opens a batch for the new one.
      user = std::move(now);
    }
    // Runs even when the user is unchanged, so every auth event also yields a sample and a
    // session-start attempt.
    co_await add_sample();
    co_await session_start();
  }

  asio::awaitable<void> policy_changed() {
    const TelemetryPolicy next = in.policy.borrow_and_update();
    // Only an on-to-off transition closes; off-to-on just resumes sampling below.
    if (policy.enabled && !next.enabled) co_await close_batch();
    policy = next;
    // Session reporting follows the policy; cancellation turns it off.
    state().sessions().set_session_reporting_enabled(policy.enabled);
    co_await add_sample();
  }
};

}  // namespace

// Example: next_ is 20 s, period_ is 10 s and now is 910 s. (now - next_) / period_ is 89, plus 1
// gives 90, so next_ becomes 920 s. One tick is reported and the 89 missed ones are dropped.
bool StorageEventSource::Ticker::take(rt::Clock::Instant now) {
  // Reaching the deadline exactly counts as due.
  if (now < next_) return false;
  next_ += period_ * ((now - next_) / period_ + 1);
  return true;
}

// Generation receivers are subscribed here, so only later changes fire. The storage ticker starts
// one period out; the prune ticker starts at now, so its first tick is due at once.
StorageEventSource::StorageEventSource(const asio::any_io_executor& ex, SampleStorageInputs& inputs)
    : clock_(*inputs.clock),
      auth_status_(inputs.auth_status),
      policy_(inputs.policy),
      packet_metrics_(inputs.state->sessions().packet_metrics_generation().subscribe()),
      active_route_(inputs.state->sessions().active_route_generation().subscribe()),
      session_ended_(inputs.state->sessions().traffic_session_ended_generation().subscribe()),
      storage_(clock_.now() + kStoragePeriod, kStoragePeriod),
      prune_(clock_.now(), kPrunePeriod),
      select_(ex, rt::Select::Order::biased) {
  // Added in the order of StorageEvent::Source, whose values are the branch indexes.
  select_.add(inputs.token);
  select_.add(auth_status_);
  select_.add(policy_);
  select_.add(packet_metrics_);
  select_.add(active_route_);
  select_.add(session_ended_);
}

// Each pass polls the watches first, so a ready watch beats a due tick. It then checks the
// tickers, and only then sleeps. After any wake-up the loop re-checks everything, because the wake
// may come from either side.
asio::awaitable<StorageEvent> StorageEventSource::next_storage_event() {
  for (;;) {
    // With biased order, poll reports the lowest ready branch index, which casts directly to
    // Source.
    if (auto fired = select_.poll()) co_return event(static_cast<Source>(*fired));
    const rt::Clock::Instant now = clock_.now();
    // At most one tick per call; storage wins when both are due, and the prune is returned on the
    // next call.
    if (storage_.take(now)) co_return StorageEvent{.source = Source::kStorageTick};
    if (prune_.take(now)) co_return StorageEvent{.source = Source::kPruneTick};
    auto woken = select_.wait();
    // Sleeps only until the earlier of the two deadlines.
    auto slept = clock_.sleep_until(std::min(storage_.next(), prune_.next()));
    // The || operator finishes when either side does and cancels the other.
    co_await (std::move(woken) || std::move(slept));
  }
}

StorageEvent StorageEventSource::event(Source source) {
  // A closed receiver with an unread last value is not yet gone; that value is delivered first.
  const auto gone = [](const auto& receiver) { return receiver.is_closed() && !receiver.has_changed(); };
  const auto seen = [&gone](Source s, auto& receiver) {
    const bool publisher_gone = gone(receiver);
    // The gone check must come before mark_seen, since marking clears has_changed and would report
    // a closed watch as gone early.
    receiver.mark_seen();
    return StorageEvent{.source = s, .publisher_gone = publisher_gone};
  };
  switch (source) {
    case Source::kAuthStatus:
      // Not marked seen here; the worker reads these with borrow_and_update.
      return StorageEvent{.source = source, .publisher_gone = gone(auth_status_)};
    case Source::kPolicy:
      return StorageEvent{.source = source, .publisher_gone = gone(policy_)};
    case Source::kPacketMetrics:
      return seen(source, packet_metrics_);
    case Source::kActiveRoute:
      return seen(source, active_route_);
    case Source::kTrafficSessionEnded:
      return seen(source, session_ended_);
    // Cancellation and ticks have no publisher, so publisher_gone stays false.
    default:
      return StorageEvent{.source = source};
  }
}

// Trace: fail (logs, latch set), fail (silent), success (latch cleared), fail (logs again).
void record_telemetry_write_result(bool& write_failure_logged, const TelemetryResult<void>& result) {
  if (result) {
    write_failure_logged = false;
    return;
  }
  if (write_failure_logged) return;
  write_failure_logged = true;
  TOLV_WARN(kTarget, "session telemetry write failed", {{"error", result.error().display()}});
}

asio::awaitable<TelemetryResult<void>> record_session_start(TelemetryBatchSlot& slot, const std::string& user_id,
                                                           state::ClientCoreState& state) {
  // Loaded once, so every check below sees the same route snapshot.
  const auto route = state.sessions().active_route().load();
  const auto session_id = valid_telemetry_identifier(route->traffic_session_id());
  // Only route states 2 and 3 with a valid session id are recorded. Anything else, as in the
  // test's state 1 or empty id, returns success without a write.
  if (!session_id || (route->state() != 2 && route->state() != 3)) co_return TelemetryResult<void>{};
  const auto started_at = state.sessions().traffic_session_started_at(route->traffic_session_id());
  if (!started_at) co_return TelemetryResult<void>{};

  std::optional<std::string> match_id;
  if (route->destination_kind() == kDestinationPendra && slot.match_state) {
    match_id = slot.match_state->current_match_id(user_id, route->traffic_session_id(), *started_at);
  }
  // The cached location is applied before the origin context is read, so the stored event can
  // include it.
  if (slot.location_lookup) {
    if (auto location = co_await slot.location_lookup->cached_location()) {
      state.sessions().begin_traffic_session_origin(*location);
    }
  }
  const auto origin = state.sessions().traffic_session_origin_context(route->traffic_session_id());
  session_telemetry_db::StartedSession request{
      .traffic_session_id = std::string(*session_id),
      .user_id = user_id,
      .started_event = std::make_unique<api::AnalyticsEvent>(session_started_event(*route, *started_at, origin, match_id)),
      .started_at_ms = *started_at};
  auto stored = co_await session_telemetry_db::telemetry_db_call(slot.db, std::move(request));
  // Returns before signal_upload, so the uploader is woken only after a stored row.
  if (!stored) co_return stored;
  signal_upload(slot.upload_kick);
  co_return TelemetryResult<void>{};
}

asio::awaitable<TelemetryResult<void>> store_ended_session(TelemetryBatchSlot& slot, state::ClientCoreState& state) {
  // peek does not remove. The entry leaves the queue only through forget_persisted_report after a
  // successful write, so a failing entry is retried on the next call. The loop ends when the queue
  // is empty.
  for (;;) {
    // A copy: the producer may replace or drop the entry while it is being stored.
    auto entry = state.sessions().peek_pending_session_report();
    if (!entry) co_return TelemetryResult<void>{};
    const pb::TrafficSessionSnapshot& snapshot = *entry->snapshot;

    // If the open batch belongs to this session and user, it is flushed first so its samples are
    // in the database before they are read back.
    if (const auto& batch = slot.active_batch;
        batch && batch->user_id == entry->user_id && batch->identity.traffic_session_id == snapshot.traffic_session_id()) {
      auto flushed = co_await flush_active_telemetry_batch(slot, BatchFlushReason::kTrafficSessionEnd);
      if (!flushed) co_return flushed;
    }
    session_telemetry_db::SessionSamples read{.traffic_session_id = snapshot.traffic_session_id(),
                                              .user_id = entry->user_id};
    auto samples = co_await session_telemetry_db::telemetry_db_call(slot.db, std::move(read));
    if (!samples) co_return std::unexpected(std::move(samples.error()));
    if (!snapshot.has_route()) {
      co_return std::unexpected(TelemetryError(session_telemetry_db::TelemetryDbErrorKind::kInvalidData,
                                               "ended telemetry session has no route"));
    }

    std::optional<std::string> match_id;
    // A match id stored in the snapshot takes precedence over a fresh lookup.
    if (snapshot.has_pendra_match_id()) {
      match_id = snapshot.pendra_match_id();
    } else if (snapshot.route().destination_kind() == kDestinationPendra && slot.match_state) {
      match_id = slot.match_state->current_match_id(entry->user_id, snapshot.traffic_session_id(),
                                                    snapshot.started_at_ms());
    }
    const std::optional<pb::SessionOriginContext> origin =
        snapshot.has_origin_context() ? std::optional(snapshot.origin_context()) : std::nullopt;
    auto started = session_started_event(snapshot.route(), snapshot.started_at_ms(), origin, match_id);
    auto ended = session_ended_event(snapshot, *samples);
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    complete_from_outcome(*ended, entry->outcome.get());
    auto accounting = packet_accounting_event(snapshot, state.client_instance_id());
    if (!accounting) co_return std::unexpected(std::move(accounting.error()));

    // The snapshot is copied into shared ownership for the request; extra_event is null when no
    // accounting event was built.
    session_telemetry_db::EndedSession request{
        .user_id = entry->user_id,
        .snapshot = std::make_shared<const pb::TrafficSessionSnapshot>(snapshot),
        .started_event = std::make_unique<api::AnalyticsEvent>(std::move(started)),
        .ended_event = std::make_unique<api::AnalyticsEvent>(std::move(*ended)),
        .outcome_record = entry->outcome,
        .extra_event = *accounting ? std::make_unique<api::AnalyticsEvent>(std::move(**accounting)) : nullptr};
    auto stored = co_await session_telemetry_db::telemetry_db_call(slot.db, std::move(request));
    if (!stored) co_return stored;
    signal_upload(slot.upload_kick);
    state.sessions().forget_persisted_report(entry->snapshot);
  }
}

asio::awaitable<void> run_sample_storage(SampleStorageInputs inputs) {
  const auto ex = co_await asio::this_coro::executor;
  // A null clock falls back to the system clock.
  if (!inputs.clock) inputs.clock = state::system_state_clock();
  // Built before the borrows below, so their borrow_and_update marks the current auth and policy
  // values seen and they do not fire as events.
  StorageEventSource events(ex, inputs);
  StorageWorker worker{.in = inputs, .user = std::nullopt, .policy = {}, .write_failure_logged = false};

  worker.user = telemetry_user_id(inputs.auth_status.borrow_and_update());
  worker.policy = inputs.policy.borrow_and_update();
  worker.state().sessions().set_session_reporting_enabled(worker.policy.enabled);
  // First pass before waiting: a sample for the batch, the active session's start, then any
  // sessions that ended meanwhile.
  co_await worker.add_sample();
  co_await worker.session_start();
  co_await worker.ended_sessions();

  for (;;) {
    const StorageEvent event = co_await events.next_storage_event();
    // Returns at once without closing the batch.
    if (event.publisher_gone) co_return;
    switch (event.source) {
      case Source::kCancelled:
        // Reporting is switched off first; the batch is closed and queued ended sessions are
        // stored before returning.
        worker.state().sessions().set_session_reporting_enabled(false);
        co_await worker.close_batch();
        co_await worker.ended_sessions();
        co_return;
      case Source::kAuthStatus:
        co_await worker.user_changed();
        break;
      case Source::kPolicy:
        co_await worker.policy_changed();
        break;
      case Source::kPacketMetrics:
        co_await worker.add_sample();
        break;
      case Source::kActiveRoute:
        co_await worker.session_start();
        break;
      case Source::kTrafficSessionEnded:
        co_await worker.ended_sessions();
        break;
      case Source::kStorageTick:
        // A tick writes new samples, then retries ended sessions left queued by an earlier
        // failure.
        co_await worker.store_new_samples();
        co_await worker.ended_sessions();
        break;
      case Source::kPruneTick:
        co_await worker.prune();
        break;
    }
  }
}

}  // namespace tolv::session_telemetry
