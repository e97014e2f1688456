/*
 * Keeps at most one measurement job per destination POP and serves the local API's Start, Get and
 * Watch commands from a single runner coroutine, so the cache map is only touched from that
 * coroutine. A Start is checked against the current forwarding-policy generation, then either
 * reuses the existing entry, is refused, or spawns a new job task that races the job body against
 * a child cancellation token. Each entry's record cell is read through its channel; finished fresh
 * results are expired lazily whenever they are looked up, and a policy change cancels unfinished
 * jobs from older generations. On shutdown every job token is cancelled, the command channel is
 * closed and queued commands are dropped unanswered, so callers see a reply failure.
 */
#include "probe_runners/manual_measurement/manual_measurement.hpp"

#include <limits>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "logging/log.hpp"
#include "probe_runners/manual_measurement/log_target.hpp"
#include "rt/select.hpp"
#include "state/client_core_state.hpp"
#include "util/text_trim.hpp"

namespace tolv::probe_runners {

namespace {

// All five settings must match; a change to any one of them makes an otherwise identical request
// count as different.
bool settings_equal(const state::MeasurementSettings& a, const state::MeasurementSettings& b) {
  return a.duration_secs == b.duration_secs && a.probe_rate_pps == b.probe_rate_pps && a.cache_ttl == b.cache_ttl &&
         a.probe_timeout == b.probe_timeout && a.snapshot_interval == b.snapshot_interval;
}

// Races the job against its token; the first to finish ends the task.
boost::asio::awaitable<void> run_measurement_job_task(MeasurementJobBody body, MeasurementJobInputs inputs,
                                                      rt::CancellationToken token) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Calling the body only builds the job awaitable; neither it nor the token wait runs until the
  // co_await below starts the race.
  auto job = body(std::move(inputs));
  auto cancelled = token.cancelled();
  (void)co_await (std::move(cancelled) || std::move(job));
}

}  // namespace

// Used both to decide reuse and to refuse a differing request while a job for the same destination
// runs.
bool requests_equal(const MeasurementRequest& a, const MeasurementRequest& b) {
  return a.destination_pop_id == b.destination_pop_id && a.game_id == b.game_id && a.provider == b.provider &&
         settings_equal(a.settings, b.settings);
}

// ---- the cache ----------------------------------------------------------------

MeasurementJobCache::MeasurementJobCache(boost::asio::any_io_executor ex, std::shared_ptr<const rt::Clock> clock,
                                         MeasurementJobBody body)
    : ex_(std::move(ex)), clock_(std::move(clock)), body_(std::move(body)) {}

// Cancels every job token before the entries, with their task handles, are destroyed.
MeasurementJobCache::~MeasurementJobCache() { cancel_all_measurement_jobs(); }

// Does nothing when the key is gone; otherwise offers subscribers a copy of the record marked
// Expired at `now`, then removes the entry, which also cancels its token.
void MeasurementJobCache::expire(const std::string& destination_pop_id, const MeasurementJobSnapshot& current,
                                 std::uint64_t now) {
  const auto it = entries_.find(destination_pop_id);
  if (it == entries_.end()) return;
  MeasurementJobSnapshot expired_record = current;
  expired_record.state = MeasurementJobState::Expired;
  expired_record.updated_at_ms = now;
  // Offered only to subscriptions that exist.
  const auto& channel = it->second.publisher->channel;
  if (channel.receiver_count() > 0) channel.send(std::move(expired_record));
  remove_measurement_job(destination_pop_id);
}

// Returns none when there is no entry, when it belongs to another policy revision (entry removed),
// when a fresh result has expired (entry expired), when a fresh result is bypassed or differs
// (entry removed), or when the job ended in any other state (entry kept for the caller to
// replace). An unfinished job is reused or refused whatever bypass_cache says.
std::optional<StartReply> MeasurementJobCache::find_reusable_measurement_job(const MeasurementRequest& request,
                                                                            bool bypass_cache,
                                                                            std::uint64_t revision) {
  const std::uint64_t now = now_unix_ms(*clock_);
  const auto it = entries_.find(request.destination_pop_id);
  if (it == entries_.end()) return std::nullopt;
  // A revision mismatch drops the entry even when its job is still running; remove_measurement_job
  // cancels it.
  if (it->second.revision != revision) {
    remove_measurement_job(request.destination_pop_id);
    return std::nullopt;
  }
  const MeasurementJobEntry& entry = it->second;
  MeasurementJobSnapshot current = entry.publisher->channel.borrow();
  const auto log_reused = [](const MeasurementJobSnapshot& job) {
    TOLV_INFO(kManualMeasurementTarget, "measurement job reused",
              {{"destination_pop_id", job.destination_pop_id},
               {"job_id", job.job_id},
               {"state", job_state_name(job.state)},
               {"expires_at_ms", job.expires_at_ms}});
  };
  // Only CompleteFresh records expire, and `expires_at_ms <= now` counts as expired: expiry 10000
  // at now 10000 is already gone.
  if (expired(current, now)) {
    TOLV_INFO(kManualMeasurementTarget, "measurement job expired",
              {{"destination_pop_id", request.destination_pop_id},
               {"job_id", current.job_id},
               {"expires_at_ms", current.expires_at_ms}});
    expire(request.destination_pop_id, current, now);
    return std::nullopt;
  }
  if (job_unfinished(current.state)) {
    if (requests_equal(entry.request, request)) {
      log_reused(current);
      return StartReply(std::move(current));
    }
    // Builds the refusal from the running entry's request, not from the caller's, so the caller
    // sees what blocks it.
    const state::MeasurementSettings& s = entry.request.settings;
    return StartReply(std::unexpected(fmt::format(
        "measurement job already running for destination_pop_id {} with different settings: existing job_id={}, "
        "existing game_id={}, provider={}, duration_secs={}, probe_rate_pps={}, cache_ttl_seconds={}, "
        "probe_timeout_ms={}, snapshot_interval_ms={}",
        request.destination_pop_id, current.job_id, entry.request.game_id, entry.request.provider, s.duration_secs,
        s.probe_rate_pps, s.cache_ttl.secs, whole_millis(s.probe_timeout), whole_millis(s.snapshot_interval))));
  }
  // Reached only for an unexpired fresh result; reused only for an identical request without
  // bypass.
  if (current.state == MeasurementJobState::CompleteFresh) {
    if (requests_equal(entry.request, request) && !bypass_cache) {
      log_reused(current);
      return StartReply(std::move(current));
    }
    TOLV_INFO(kManualMeasurementTarget, "measurement cached job bypassed",
              {{"destination_pop_id", request.destination_pop_id},
               {"job_id", current.job_id},
               {"state", job_state_name(current.state)},
               {"requested_game_id", request.game_id},
               {"existing_game_id", entry.request.game_id},
               {"requested_provider", request.provider},
               {"existing_provider", entry.request.provider},
               {"requested_duration_secs", request.settings.duration_secs},
               {"existing_duration_secs", entry.request.settings.duration_secs},
               {"requested_probe_rate_pps", request.settings.probe_rate_pps},
               {"existing_probe_rate_pps", entry.request.settings.probe_rate_pps}});
    remove_measurement_job(request.destination_pop_id);
  }
  return std::nullopt;
}

// Counts unfinished jobs over all entries and picks the finished entry with the smallest
// updated_at_ms, never the requested key itself; ties keep whichever the map iterates first.
std::optional<std::string> MeasurementJobCache::make_room(const std::string& destination_pop_id) {
  std::size_t running = 0;
  const std::string* oldest_finished = nullptr;
  std::uint64_t oldest_at = std::numeric_limits<std::uint64_t>::max();
  for (const auto& [key, entry] : entries_) {
    const MeasurementJobSnapshot current = entry.publisher->channel.borrow();
    if (job_unfinished(current.state)) {
      ++running;
    } else if (key != destination_pop_id && (oldest_finished == nullptr || current.updated_at_ms < oldest_at)) {
      oldest_finished = &key;
      oldest_at = current.updated_at_ms;
    }
  }
  // Eight unfinished jobs refuse a ninth, whether or not an eviction could free space.
  if (running >= kMaxRunningMeasurementJobs) return std::string(kTooManyJobs);
  // Evicts at most one finished entry, and only when the key is new and the map already holds 64
  // entries; a key already present is overwritten in place later.
  if (!entries_.contains(destination_pop_id) && entries_.size() >= kMaxMeasurementJobEntries &&
      oldest_finished != nullptr) {
    // The key is copied because the pointer refers into the map node that the removal erases.
    remove_measurement_job(std::string(*oldest_finished));
  }
  return std::nullopt;
}

StartReply MeasurementJobCache::create_measurement_job(const MeasurementRequest& request,
                                                       std::optional<MeasurementRuntimeContext> runtime,
                                                       bool bypass_cache, const state::ForwardingPolicySnapshot& policy,
                                                       const rt::CancellationToken& runner_token) {
  // Reuse is tried before the runtime check, so a running or fresh job can be returned even while
  // no runtime is started.
  if (!bypass_cache) {
    if (auto found = find_reusable_measurement_job(request, false, policy.generation)) return std::move(*found);
  }
  if (!runtime) return std::unexpected(std::string(kRuntimeNotStarted));

  // With bypass, an unexpired fresh record of an identical request under the same generation is
  // captured here, before the bypass lookup below removes that entry.
  std::optional<MeasurementJobSnapshot> seed;
  if (bypass_cache) {
    if (const auto it = entries_.find(request.destination_pop_id);
        it != entries_.end() && requests_equal(it->second.request, request) &&
        it->second.revision == policy.generation) {
      MeasurementJobSnapshot current = it->second.publisher->channel.borrow();
      if (current.state == MeasurementJobState::CompleteFresh && now_unix_ms(*clock_) < current.expires_at_ms) {
        seed = std::move(current);
      }
    }
    // A bypass still reuses an identical unfinished job and still refuses a differing running one;
    // only a fresh result is discarded.
    if (auto found = find_reusable_measurement_job(request, true, policy.generation)) return std::move(*found);
  }
  // The room check comes after all reuse paths, so reusing never counts against the limits.
  if (auto refused = make_room(request.destination_pop_id)) return std::unexpected(std::move(*refused));

  const std::uint64_t now = now_unix_ms(*clock_);
  // A seeded record is built with the captured fresh record passed in; otherwise a new record
  // starts at `now`.
  MeasurementJobSnapshot initial =
      seed ? new_job_record_from(request.destination_pop_id, request.game_id, request.provider, now, *seed)
           : new_job_record(request.destination_pop_id, request.game_id, request.provider, now);
  JobHandle publisher = new_job_cell(initial, clock_);
  // The entry keeps this token to cancel the job on removal; the task gets a clone of it.
  rt::CancellationToken job_token = runner_token.child();
  MeasurementJobInputs inputs{request, policy, publisher, std::move(*runtime)};
  rt::JoinHandle<void> task =
      rt::spawn(ex_, "measurement job", run_measurement_job_task(body_, std::move(inputs), job_token.clone()));

  // A replaced entry is a finished one; it is released without cancelling.
  entries_.insert_or_assign(request.destination_pop_id,
                            MeasurementJobEntry{request.destination_pop_id, request, std::move(publisher),
                                                std::move(job_token), std::move(task), policy.generation});
  const state::MeasurementSettings& s = request.settings;
  TOLV_INFO(kManualMeasurementTarget, "measurement job created",
            {{"destination_pop_id", request.destination_pop_id},
             {"job_id", initial.job_id},
             {"game_id", request.game_id},
             {"provider", request.provider},
             {"duration_secs", s.duration_secs},
             {"probe_rate_pps", s.probe_rate_pps},
             {"probe_attempts", saturating_mul(s.duration_secs, s.probe_rate_pps)},
             {"cache_ttl_ms", whole_millis(s.cache_ttl)},
             {"probe_timeout_ms", whole_millis(s.probe_timeout)},
             {"snapshot_interval_ms", whole_millis(s.snapshot_interval)}});
  // Returns the initial record as built here, not a value read back from the cell after the task
  // was spawned.
  return initial;
}

// An expired result is published and its entry removed, yet this call still returns it, marked
// Expired at `now`; the next lookup finds none.
std::optional<MeasurementJobSnapshot> MeasurementJobCache::get_measurement_job_snapshot(
    const std::string& destination_pop_id) {
  const std::uint64_t now = now_unix_ms(*clock_);
  const auto it = entries_.find(destination_pop_id);
  if (it == entries_.end()) return std::nullopt;
  MeasurementJobSnapshot current = it->second.publisher->channel.borrow();
  if (expired(current, now)) {
    expire(destination_pop_id, current, now);
    current.state = MeasurementJobState::Expired;
    current.updated_at_ms = now;
  }
  return current;
}

// An expired result yields no subscription; the expiry has already been offered to the existing
// subscribers.
std::optional<JobSubscription> MeasurementJobCache::subscribe_measurement_job(const std::string& destination_pop_id) {
  const std::uint64_t now = now_unix_ms(*clock_);
  const auto it = entries_.find(destination_pop_id);
  if (it == entries_.end()) return std::nullopt;
  const MeasurementJobSnapshot current = it->second.publisher->channel.borrow();
  if (expired(current, now)) {
    expire(destination_pop_id, current, now);
    return std::nullopt;
  }
  return it->second.publisher->channel.subscribe();
}

// Only unfinished jobs of another revision are removed here; finished ones stay until a lookup
// sees their revision differ. Keys are collected first because removal erases from the map being
// iterated.
void MeasurementJobCache::evict_stale_measurement_jobs(std::uint64_t revision) {
  std::vector<std::string> stale;
  for (const auto& [key, entry] : entries_) {
    if (entry.revision != revision && job_unfinished(entry.publisher->channel.borrow().state)) stale.push_back(key);
  }
  for (const std::string& key : stale) remove_measurement_job(key);
}

// The entry is moved out and erased before its token is cancelled; the moved entry, with its task
// handle, is destroyed when this returns.
void MeasurementJobCache::remove_measurement_job(const std::string& destination_pop_id) {
  const auto it = entries_.find(destination_pop_id);
  if (it == entries_.end()) return;
  MeasurementJobEntry entry = std::move(it->second);
  entries_.erase(it);
  entry.job_token.cancel();
}

void MeasurementJobCache::cancel_all_measurement_jobs() {
  // Cancels every token first, then drops all entries in one clear.
  for (auto& [key, entry] : entries_) entry.job_token.cancel();
  entries_.clear();
}

// ---- the runner ---------------------------------------------------------------

namespace {

// Reply send results are ignored: a caller that stopped waiting only loses its answer.
void serve(MeasurementJobCache& cache, state::ClientCoreState& state, const rt::CancellationToken& token,
           ManualMeasurementCommand command) {
  if (auto* start = std::get_if<StartMeasurementCommand>(&command)) {
    // The generation in the caller's snapshot must equal the current one; otherwise the caller is
    // told to retry and the cache is not touched.
    StartReply reply =
        state.routes().current_forwarding_policy_generation() != start->policy.generation
            ? StartReply(std::unexpected(std::string(kPolicyChanged)))
            : cache.create_measurement_job(start->request, std::move(start->runtime), start->bypass_cache,
                                           start->policy, token);
    (void)start->reply.send(std::move(reply));
  } else if (auto* get = std::get_if<GetMeasurementCommand>(&command)) {
    (void)get->reply.send(cache.get_measurement_job_snapshot(std::string(util::trim_white_space(get->destination_pop_id))));
  } else if (auto* watch = std::get_if<WatchMeasurementCommand>(&command)) {
    (void)watch->reply.send(
        cache.subscribe_measurement_job(std::string(util::trim_white_space(watch->destination_pop_id))));
  }
}

// The select order is random, so a busy command channel cannot starve cancellation or policy
// updates.
boost::asio::awaitable<void> run_manual_measurement_runner(rt::mpsc::Receiver<ManualMeasurementCommand> commands,
                                                           std::shared_ptr<state::ClientCoreState> state,
                                                           rt::CancellationToken token, MeasurementJobBody body) {
  const auto ex = co_await boost::asio::this_coro::executor;
  MeasurementJobCache cache(ex, state->shared_clock(), std::move(body));
  rt::WatchReceiver<std::uint64_t> policy = state->routes().subscribe_forwarding_policy_generation();
  rt::Select select(ex, rt::Select::Order::random);
  const std::size_t kCancel = select.add(token);
  const std::size_t kCommand = select.add(commands);
  const std::size_t kPolicy = select.add(policy);
  for (;;) {
    const std::size_t ready = co_await select.wait();
    if (ready == kCancel) break;
    if (ready == kCommand) {
      // An empty channel after a wake-up is skipped; only a closed channel ends the loop.
      auto next = commands.try_recv();
      if (!next) {
        if (next.error() == rt::mpsc::TryRecvError::closed) break;
        continue;
      }
      serve(cache, *state, token, std::move(*next));
    } else if (ready == kPolicy) {
      // A closed policy watch ends the runner; otherwise the update is marked seen and the
      // generation is read from the state, not from the watch.
      if (policy.is_closed()) break;
      policy.mark_seen();
      cache.evict_stale_measurement_jobs(state->routes().current_forwarding_policy_generation());
    }
  }
  // Jobs are cancelled before the channel closes, so no queued Start can spawn a new job during
  // the drain.
  cache.cancel_all_measurement_jobs();
  // Queued commands go unanswered; later sends fail.
  commands.close();
  while (commands.try_recv()) {
  }
}

}  // namespace

// The runner runs under its own child token, which the returned NamedTask carries so it can be
// stopped on its own.
NamedTask spawn_manual_measurement_runner(boost::asio::any_io_executor ex,
                                          rt::mpsc::Receiver<ManualMeasurementCommand> commands,
                                          std::shared_ptr<state::ClientCoreState> state,
                                          const rt::CancellationToken& token, MeasurementJobBody body) {
  rt::CancellationToken child = token.child();
  rt::JoinHandle<void> handle =
      rt::spawn(ex, "manual_measurement",
                run_manual_measurement_runner(std::move(commands), std::move(state), child.clone(), std::move(body)));
  return NamedTask{"manual_measurement", std::move(child), std::move(handle)};
}

// ---- the local API's side -------------------------------------------------------

boost::asio::awaitable<StartReply> start_measurement_job(ManualMeasurementSender commands,
                                                         const state::ClientCoreState& state,
                                                         MeasurementRequest request, bool bypass_cache,
                                                         std::optional<MeasurementRuntimeContext> runtime) {
  // The policy snapshot is taken here, on the caller's side, and the runner compares its
  // generation against the current one.
  auto [reply_tx, reply_rx] = rt::oneshot::channel<StartReply>();
  StartMeasurementCommand command{std::move(request), state.routes().forwarding_policy_snapshot(), std::move(runtime),
                                  bypass_cache, std::move(reply_tx)};
  // A failed send means the runner's channel is closed.
  if (!(co_await commands.async_send(ManualMeasurementCommand(std::move(command))))) {
    co_return std::unexpected(std::string(kRunnerNotRunning));
  }
  auto reply = co_await reply_rx.recv();
  // A dropped reply means the runner ended with this command still queued or unanswered.
  if (!reply) co_return std::unexpected(std::string(kRunnerStoppedBeforeReplying));
  co_return std::move(*reply);
}

// Send and reply failures both collapse into none, the same as an unknown destination.
boost::asio::awaitable<std::optional<MeasurementJobSnapshot>> find_measurement_job(
    ManualMeasurementSender commands, std::string destination_pop_id) {
  auto [reply_tx, reply_rx] = rt::oneshot::channel<std::optional<MeasurementJobSnapshot>>();
  GetMeasurementCommand command{std::move(destination_pop_id), std::move(reply_tx)};
  if (!(co_await commands.async_send(ManualMeasurementCommand(std::move(command))))) co_return std::nullopt;
  auto reply = co_await reply_rx.recv();
  if (!reply) co_return std::nullopt;
  co_return std::move(*reply);
}

// As with find_measurement_job, every failure becomes none.
boost::asio::awaitable<std::optional<JobSubscription>> watch_measurement_job(ManualMeasurementSender commands,
                                                                              std::string destination_pop_id) {
  auto [reply_tx, reply_rx] = rt::oneshot::channel<std::optional<JobSubscription>>();
  WatchMeasurementCommand command{std::move(destination_pop_id), std::move(reply_tx)};
  if (!(co_await commands.async_send(ManualMeasurementCommand(std::move(command))))) co_return std::nullopt;
  auto reply = co_await reply_rx.recv();
  if (!reply) co_return std::nullopt;
  co_return std::move(*reply);
}

}  // namespace tolv::probe_runners
