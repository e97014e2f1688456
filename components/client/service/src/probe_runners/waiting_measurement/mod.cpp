/*
 * Runs one coordinator coroutine that keeps a measurement generation task for each wanted
 * destination PoP and publishes their combined status as a snapshot on a watch channel. Callers
 * send SetTargets or RuntimeRebound commands over an mpsc channel and wait for a oneshot reply
 * that carries the snapshot revision. Generation tasks report back over a bounded status channel,
 * and each report is tagged with the epoch its generation was started under. The coordinator also
 * watches the restart generation, the active route and the forwarding policy. It stops every
 * target when the restart value or the exact-route-hops override changes, and it runs no targets
 * while an overlay or direct route is active. A stop cancels every target first, then joins each
 * task and its arms against deadlines that share one start time.
 */
#include "probe_runners/waiting_measurement/mod.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "logging/log.hpp"
#include "rt/select.hpp"
#include "state/sessions/active_route.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "state/probing/pop_catalog.hpp"
#include "state/routes/route_store.hpp"
#include "util/text_trim.hpp"

namespace tolv::probe_runners {

namespace {

// Log target for every warning written from this file.
constexpr std::string_view kTarget = "tolv_service::probe_runners::waiting_measurement";

// Adds one but stays at the maximum, so the revision and epoch counters never wrap back to zero.
std::uint64_t saturating_increment(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

// Queues one command and waits for the coordinator's oneshot reply. A failed send and a reply
// channel dropped without an answer both return the same kWaitingRunnerStopped error. Otherwise
// the result is the revision the coordinator sent back.
template <class Command>
boost::asio::awaitable<std::expected<std::uint64_t, std::string>> send_and_wait(
    WaitingMeasurementSender sender, Command command, rt::oneshot::Receiver<std::uint64_t> reply) {
  // Locals, not temporaries, across co_await: GCC 12 destroys such temporaries twice.
  WaitingMeasurementCommand queued(std::move(command));
  auto send = sender.async_send(std::move(queued));
  if (!co_await std::move(send)) co_return std::unexpected(std::string(kWaitingRunnerStopped));
  auto answer = co_await reply.recv();
  if (!answer) co_return std::unexpected(std::string(kWaitingRunnerStopped));
  co_return *answer;
}

}  // namespace

// Trims whitespace from every field, then checks the trimmed destination_pop_id, game_id and
// provider in that order, failing on the first empty one. When a destination_pop_id repeats, only
// its first occurrence is kept. The count limit is applied after this deduplication, so three
// entries that name two PoPs count as two.
std::expected<std::vector<WaitingMeasurementTarget>, std::string> validate_measurement_targets(
    std::vector<WaitingMeasurementTarget> targets) {
  std::vector<WaitingMeasurementTarget> kept;
  for (const WaitingMeasurementTarget& target : targets) {
    WaitingMeasurementTarget trimmed{
        .destination_pop_id = std::string(util::trim_white_space(target.destination_pop_id)),
        .provider = std::string(util::trim_white_space(target.provider)),
        .game_id = std::string(util::trim_white_space(target.game_id)),
    };
    if (trimmed.destination_pop_id.empty()) return std::unexpected(std::string("destination_pop_id must not be empty"));
    if (trimmed.game_id.empty()) return std::unexpected(std::string("game_id must not be empty"));
    if (trimmed.provider.empty()) return std::unexpected(std::string("provider must not be empty"));
    // A linear scan over the kept entries. Because the limit is checked only after the loop, every
    // input entry is still trimmed and checked for empty fields.
    const bool seen = std::any_of(kept.begin(), kept.end(), [&](const WaitingMeasurementTarget& k) {
      return k.destination_pop_id == trimmed.destination_pop_id;
    });
    if (!seen) kept.push_back(std::move(trimmed));
  }
  if (kept.size() > kMaxWaitingMeasurementTargets) {
    return std::unexpected(
        fmt::format("at most {} waiting measurement targets are allowed", kMaxWaitingMeasurementTargets));
  }
  return kept;
}

// Validates the targets and sends them, with the runtime generation, as a SetTargets command. The
// result is the snapshot revision after the coordinator has reconciled, or else the validation
// error or the stopped error.
boost::asio::awaitable<std::expected<std::uint64_t, std::string>> stop_waiting_measurement_runner(
    WaitingMeasurementSender sender, std::vector<WaitingMeasurementTarget> targets, std::uint64_t generation) {
  auto validated = validate_measurement_targets(std::move(targets));
  if (!validated) co_return std::unexpected(std::move(validated.error()));
  auto reply = rt::oneshot::channel<std::uint64_t>();
  SetTargets command{std::move(*validated), generation, std::move(reply.first)};
  auto sent = send_and_wait(std::move(sender), std::move(command), std::move(reply.second));
  co_return co_await std::move(sent);
}

// Sends a RuntimeRebound with the new generation. The coordinator reconciles only if it currently
// has wanted targets, but it answers with its current revision in every case.
boost::asio::awaitable<std::expected<std::uint64_t, std::string>> send_runtime_rebound(
    WaitingMeasurementSender sender, std::uint64_t generation) {
  auto reply = rt::oneshot::channel<std::uint64_t>();
  RuntimeRebound command{generation, std::move(reply.first)};
  auto sent = send_and_wait(std::move(sender), std::move(command), std::move(reply.second));
  co_return co_await std::move(sent);
}

// The PoP id and epoch always come from the sender and overwrite whatever the generation put in
// status, so a generation reports only under its own id. The epoch lets apply_waiting_status drop
// reports from a generation that has since been replaced.
boost::asio::awaitable<std::expected<void, std::string>> send_waiting_status(const WaitingStatusSender& sender,
                                                                             WaitingTargetStatus status) {
  status.destination_pop_id = sender.destination_pop_id;
  WaitingStatusMessage message{std::move(status), sender.destination_pop_id, sender.epoch};
  rt::mpsc::Sender<WaitingStatusMessage> channel = sender.channel;
  auto send = channel.async_send(std::move(message));
  if (!co_await std::move(send)) co_return std::unexpected(std::string(kWaitingRunnerStopped));
  co_return std::expected<void, std::string>{};
}

// Wraps a generation loop. If the loop returns while its token is not cancelled, the early end is
// logged. The token is cancelled in every case, so any other holder of a clone of it sees the
// generation as finished.
boost::asio::awaitable<void> run_waiting_generation_task(std::string destination_pop_id,
                                                         boost::asio::awaitable<void> loop,
                                                         rt::CancellationToken token) {
  co_await std::move(loop);
  if (!token.is_cancelled()) {
    TOLV_WARN(kTarget, "waiting measurement generation stopped", {{"destination_pop_id", destination_pop_id}});
  }
  token.cancel();
}

void report_waiting_generation_join(std::string_view destination_pop_id,
                                    const std::expected<void, rt::JoinError>& joined) {
  // A clean join and the join of a cancelled task are both normal results of a stop, so only other
  // failures are logged, with their reason.
  if (joined || joined.error().cancelled) return;
  TOLV_WARN(kTarget, "waiting measurement generation join failed",
            {{"destination_pop_id", destination_pop_id}, {"error", joined.error().reason}});
}

// ---- status publication -------------------------------------------------------

bool waiting_route_in_use(const state::ClientCoreState& state) {
  // While the active route is overlay or direct, the coordinator treats the wanted set as empty
  // and runs no waiting targets.
  const std::int32_t route = state.sessions().active_route().load()->state();
  return route == state::kActiveRouteOverlay || route == state::kActiveRouteDirect;
}

namespace {

// Copies the stored forwarding decision for this target into status, but only when the record's
// route fingerprint matches the one the status was measured on. Otherwise the explanation is
// cleared and the transport is 0. A nonzero transport also clears spare_text.
void refresh_decision(const state::ClientCoreState& state, const WaitingMeasurementTarget& target,
                      WaitingTargetStatus& status) {
  const state::MeasurementKey mk =
      state::measurement_key(target.game_id, target.provider, target.destination_pop_id, status.route_fingerprint);
  const state::DecisionDestinationKey key{mk.first, mk.second, mk.third, std::string(mk.identifier)};
  state::DecisionRecordRef stored = state.routes().forwarding_decision_record(key);
  std::uint32_t code = 0;
  if (stored && stored->route_fingerprint() == status.route_fingerprint) {
    const std::int32_t selected = stored->selected_transport();
    // Values outside 0..2 fall back to 0. For example, a stored transport of 3 gives
    // selected_transport 0, yet the explanation is still copied.
    if (selected >= 0 && selected <= 2) code = static_cast<std::uint32_t>(selected);
    status.selection_explanation = *stored;
  } else {
    status.selection_explanation.reset();
  }
  status.selected_transport = code;
  if (code != 0) status.spare_text.clear();
}

}  // namespace

void apply_waiting_status(WaitingCoordinatorContext& ctx, WaitingCoordinatorState& st, WaitingStatusMessage message) {
  const auto running = st.running.find(message.destination_pop_id);
  // Drops reports for targets that are no longer running and reports from an older generation of a
  // restarted target. For example, a status tagged with epoch 4 is ignored once the PoP has been
  // restarted with epoch 5.
  if (running == st.running.end() || running->second.epoch != message.epoch) return;
  refresh_decision(*ctx.state, running->second.target, message.status);
  st.statuses.insert_or_assign(message.destination_pop_id, std::move(message.status));
  publish_waiting_snapshot(ctx, st);
}

// Re-reads the decision for every status whose target is still running, then publishes even if
// nothing changed.
void refresh_waiting_explanations(WaitingCoordinatorContext& ctx, WaitingCoordinatorState& st) {
  for (auto& [id, status] : st.statuses) {
    const auto running = st.running.find(id);
    if (running != st.running.end()) refresh_decision(*ctx.state, running->second.target, status);
  }
  publish_waiting_snapshot(ctx, st);
}

// Builds a snapshot in which each stored status is stamped with the current revision. It also
// holds a pending list of the ids in target_ids that have no status, without duplicates.
WaitingQualityRef build_waiting_snapshot(const WaitingCoordinatorState& st) {
  auto snapshot = std::make_shared<WaitingQualitySnapshot>();
  snapshot->statuses.reserve(st.statuses.size());
  for (const auto& [id, status] : st.statuses) {
    snapshot->statuses.push_back(status);
    snapshot->statuses.back().revision = st.revision;
  }
  for (const std::string& id : st.target_ids) {
    if (st.statuses.contains(id)) continue;
    if (std::find(snapshot->pending.begin(), snapshot->pending.end(), id) != snapshot->pending.end()) continue;
    snapshot->pending.push_back(id);
  }
  snapshot->revision = st.revision;
  return snapshot;
}

void publish_waiting_snapshot(WaitingCoordinatorContext& ctx, WaitingCoordinatorState& st) {
  ctx.published.send(build_waiting_snapshot(st));
}

// While a waiting route is in use, any running target or leftover status counts as a change.
// Otherwise wanted and running must have the same size. Walked pairwise in iteration order, they
// must also have the same ids and equal targets, and every running target must carry the current
// runtime_generation.
bool waiting_targets_changed(const WaitingCoordinatorContext& ctx, const WaitingCoordinatorState& st) {
  if (waiting_route_in_use(*ctx.state)) return !st.running.empty() || !st.statuses.empty();
  if (st.wanted.size() != st.running.size()) return true;
  auto w = st.wanted.begin();
  for (auto r = st.running.begin(); r != st.running.end(); ++r, ++w) {
    if (w->first != r->first || w->second != r->second.target ||
        r->second.runtime_generation != st.runtime_generation) {
      return true;
    }
  }
  return false;
}

// ---- reconcile and stops ----------------------------------------------------------

namespace {

using TaskJoinResult = std::expected<void, rt::JoinError>;

// Stores the join result in out. The join is raced against a deadline, and the side that loses is
// dropped.
boost::asio::awaitable<void> join_into(rt::JoinHandle<void>& task, std::optional<TaskJoinResult>& out) {
  // Set right after the join returns, with no wait in between: a join that
  // loses the race has either stored its result here or taken nothing.
  out = co_await task.join();
}

// Both limits count from the start of the stop, which all targets of one stop share.
boost::asio::awaitable<void> stop_one_waiting_target(std::shared_ptr<const state::StateClock> clock,
                                                     state::MonotonicInstant began, std::string destination_pop_id,
                                                     rt::JoinHandle<void> task,
                                                     std::shared_ptr<WaitingArmTracker> arms) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The inner scope destroys both raced operations, including the one that holds a reference to
  // task, before task is used again below.
  std::optional<TaskJoinResult> joined;
  {
    auto join = join_into(task, joined);
    auto limit = clock->sleep_until(began + kWaitingGenerationJoinLimit);
    auto raced = std::move(join) || std::move(limit);
    co_await std::move(raced);
  }
  // If the deadline won, the task is aborted and then joined with no limit.
  if (!joined) {
    task.abort();
    joined = co_await task.join();
  }
  report_waiting_generation_join(destination_pop_id, *joined);

  // Waits for the tracked arms to drain, up to a second deadline that begins where the join limit
  // ends. Index 1 of the race result is the sleep, which means the arms were still active when the
  // deadline passed.
  if (arms) {
    // An arm that does not stop in time is left to end on its own.
    auto drained = arms->drained();
    auto limit = clock->sleep_until(began + kWaitingGenerationJoinLimit + kWaitingArmStopLimit);
    auto raced = std::move(drained) || std::move(limit);
    auto outcome = co_await std::move(raced);
    if (outcome.index() == 1) {
      TOLV_WARN(kTarget, "waiting measurement arm stop timed out", {{"destination_pop_id", destination_pop_id}});
    }
  }
}

}  // namespace

// Cancels every token before any join, so all targets begin shutting down together rather than one
// after another. Each target then gets its own stop task, all measured from one shared start time.
// The call returns once every stop task has been joined.
boost::asio::awaitable<void> stop_waiting_targets(WaitingCoordinatorContext& ctx,
                                                  std::vector<std::pair<std::string, RunningWaitingTarget>> stops) {
  for (const auto& [id, target] : stops) target.token.cancel();
  std::vector<rt::JoinHandle<void>> per_target;
  per_target.reserve(stops.size());
  std::shared_ptr<const state::StateClock> clock = ctx.state->shared_clock();
  const state::MonotonicInstant began = clock->now();
  for (auto& [id, target] : stops) {
    auto stop =
        stop_one_waiting_target(clock, began, std::move(id), std::move(target.task), std::move(target.arms));
    per_target.push_back(rt::spawn(ctx.executor, "waiting target stop", std::move(stop)));
  }
  stops.clear();
  for (rt::JoinHandle<void>& stop : per_target) (void)co_await stop.join();
}

// Computes the wanted set, which is empty while a waiting route is in use, and bumps the revision.
// It stops every running target that is unwanted, changed or from an older runtime_generation, and
// drops that target's status. After the stops finish, it publishes, then starts each wanted id
// that is not running, with a fresh epoch and a child token. A target stopped only for a stale
// generation is therefore started again in the same call.
boost::asio::awaitable<void> reconcile_waiting_targets(WaitingCoordinatorContext& ctx, WaitingCoordinatorState& st) {
  std::map<std::string, WaitingMeasurementTarget> wanted;
  if (!waiting_route_in_use(*ctx.state)) wanted = st.wanted;
  const std::uint64_t runtime_generation = st.runtime_generation;
  st.revision = saturating_increment(st.revision);

  std::vector<std::string> stopped;
  for (const auto& [id, running] : st.running) {
    const auto want = wanted.find(id);
    if (want == wanted.end() || want->second != running.target || running.runtime_generation != runtime_generation) {
      stopped.push_back(id);
    }
  }
  std::vector<std::pair<std::string, RunningWaitingTarget>> stops;
  stops.reserve(stopped.size());
  for (const std::string& id : stopped) {
    auto node = st.running.extract(id);
    stops.emplace_back(id, std::move(node.mapped()));
    st.statuses.erase(id);
  }
  auto stopping = stop_waiting_targets(ctx, std::move(stops));
  co_await std::move(stopping);
  // The stopped ids become target_ids, and their statuses were erased above, so the snapshot lists
  // them as pending.
  st.target_ids = std::move(stopped);
  publish_waiting_snapshot(ctx, st);

  // No publish follows these starts. A new target first shows up when its status arrives through
  // apply_waiting_status, or at the next publish.
  for (const auto& [id, target] : wanted) {
    if (st.running.contains(id)) continue;
    st.start_counter = saturating_increment(st.start_counter);
    const std::uint64_t epoch = st.start_counter;
    // The factory and the wrapper task each get a clone. The original stays in
    // RunningWaitingTarget so that stop_waiting_targets can cancel the whole generation.
    rt::CancellationToken token = ctx.token.child();
    WaitingStatusSender sender{id, ctx.status_sender, epoch};
    WaitingGenerationStart start = ctx.generation_factory(target, std::move(sender), token.clone());
    rt::JoinHandle<void> task = rt::spawn(ctx.executor, "waiting measurement generation",
                                          run_waiting_generation_task(id, std::move(start.loop), token.clone()));
    st.running.emplace(id, RunningWaitingTarget{
                               .target = target,
                               .token = std::move(token),
                               .task = std::move(task),
                               .arms = std::move(start.arms),
                               .epoch = epoch,
                               .runtime_generation = runtime_generation,
                           });
  }
}

// Does nothing while a waiting route is in use, so targets that are still running are stopped
// there only by reconcile_waiting_targets or stop_all_waiting_targets.
boost::asio::awaitable<void> reconcile_waiting_targets_if_needed(WaitingCoordinatorContext& ctx,
                                                                 WaitingCoordinatorState& st) {
  if (waiting_route_in_use(*ctx.state)) co_return;
  if (waiting_targets_changed(ctx, st)) co_await reconcile_waiting_targets(ctx, st);
}

// Stops every running target but leaves wanted alone, so a later reconcile can start those targets
// again. Their ids are published as pending. Nothing happens when there are neither running
// targets nor statuses.
boost::asio::awaitable<void> stop_all_waiting_targets(WaitingCoordinatorContext& ctx, WaitingCoordinatorState& st) {
  if (st.running.empty() && st.statuses.empty()) co_return;
  st.revision = saturating_increment(st.revision);
  std::vector<std::string> ids;
  std::vector<std::pair<std::string, RunningWaitingTarget>> stops;
  for (auto& [id, running] : st.running) {
    ids.push_back(id);
    stops.emplace_back(id, std::move(running));
  }
  st.running.clear();
  auto stopping = stop_waiting_targets(ctx, std::move(stops));
  co_await std::move(stopping);
  st.statuses.clear();
  st.target_ids = std::move(ids);
  publish_waiting_snapshot(ctx, st);
}

// ---- the coordinator task -------------------------------------------------------

namespace {

// The watches the coordinator selects on, plus the last restart value and exact-route-hops setting
// it acted on, so it can tell a real change from a repeated notification.
struct CoordinatorWatches {
  rt::watch::Receiver<std::uint64_t> restart;
  std::uint64_t remembered_restart = 0;
  rt::watch::Receiver<std::uint64_t> active_route;
  rt::watch::Receiver<std::uint64_t> policy;
  std::uint32_t remembered_exact_route_hops = 0;
};

std::uint32_t exact_route_hops(const state::ClientCoreState& state) {
  // Only the low three bits count, giving 0..7. For example, 9 reads as 1.
  return state.routes().routing_test_overrides().exact_route_hops & 7u;
}

// Acts only when the restart value differs from the remembered one. Every target is then stopped,
// and the wanted ones start again under new epochs unless a waiting route is in use.
boost::asio::awaitable<void> restart_generation_check(WaitingCoordinatorContext& ctx, WaitingCoordinatorState& st,
                                                       CoordinatorWatches& w) {
  const std::uint64_t value = w.restart.borrow_and_update();
  if (value == w.remembered_restart) co_return;
  w.remembered_restart = value;
  co_await stop_all_waiting_targets(ctx, st);
  co_await reconcile_waiting_targets_if_needed(ctx, st);
}

void answer(WaitingRunnerReply& reply, std::uint64_t revision) {
  (void)reply.send(revision);  // a requester that went away is not an error
}

}  // namespace

// Waits on a biased select, so when several sources are ready the one added earliest wins:
// cancellation, then restart, active route, policy, commands, and statuses last. A closed watch or
// channel ends the loop. After the loop, wanted is cleared and every target is stopped.
boost::asio::awaitable<void> run_waiting_measurement_coordinator(WaitingCoordinatorContext ctx) {
  state::ClientCoreState& store = *ctx.state;
  CoordinatorWatches w{
      .restart = store.control().restart_generation().subscribe(),
      .remembered_restart = 0,
      .active_route = store.sessions().active_route_generation().subscribe(),
      .policy = store.routes().subscribe_forwarding_policy_generation(),
      .remembered_exact_route_hops = exact_route_hops(store),
  };
  // The current values count as seen, so the first wait does not fire for state that existed
  // before the coordinator started.
  w.remembered_restart = w.restart.borrow_and_update();
  w.active_route.mark_seen();
  w.policy.mark_seen();
  WaitingCoordinatorState st;

  rt::Select select(co_await boost::asio::this_coro::executor, rt::Select::Order::biased);
  const std::size_t kCancelled = select.add(ctx.token);
  const std::size_t kRestart = select.add(w.restart);
  const std::size_t kActiveRoute = select.add(w.active_route);
  const std::size_t kPolicy = select.add(w.policy);
  const std::size_t kCommand = select.add(ctx.commands);
  // The status channel's index is not kept. Any ready index that none of the checks below match
  // falls through to the status receive at the end.
  select.add(ctx.statuses);

  for (;;) {
    const std::size_t ready = co_await select.wait();
    if (ready == kCancelled) break;
    if (ready == kRestart) {
      if (w.restart.is_closed()) break;
      co_await restart_generation_check(ctx, st, w);
      continue;
    }
    if (ready == kActiveRoute) {
      if (w.active_route.is_closed()) break;
      w.active_route.mark_seen();
      if (waiting_targets_changed(ctx, st)) co_await reconcile_waiting_targets(ctx, st);
      continue;
    }
    if (ready == kPolicy) {
      if (w.policy.is_closed()) break;
      w.policy.mark_seen();
      // Only a change in exact-route-hops restarts targets. Any other policy update only refreshes
      // the decision explanations.
      const std::uint32_t hops = exact_route_hops(store);
      if (hops != w.remembered_exact_route_hops) {
        w.remembered_exact_route_hops = hops;
        co_await stop_all_waiting_targets(ctx, st);
        co_await reconcile_waiting_targets_if_needed(ctx, st);
      }
      refresh_waiting_explanations(ctx, st);
      continue;
    }
    if (ready == kCommand) {
      auto next = ctx.commands.try_recv();
      if (!next) {
        // An empty queue only means there is nothing to take yet, so the loop waits again.
        if (next.error() == rt::mpsc::TryRecvError::empty) continue;
        break;  // every sender is gone
      }
      if (auto* set = std::get_if<SetTargets>(&*next)) {
        // Keyed by PoP id, so a later duplicate would replace an earlier one. Validated lists hold
        // no duplicates.
        std::map<std::string, WaitingMeasurementTarget> wanted;
        for (WaitingMeasurementTarget& target : set->targets) {
          std::string id = target.destination_pop_id;
          wanted.insert_or_assign(std::move(id), std::move(target));
        }
        st.wanted = std::move(wanted);
        st.runtime_generation = set->generation;
        co_await reconcile_waiting_targets(ctx, st);
        // Checked after the reconcile, so a restart change raised during the reconcile's awaits is
        // handled before the reply. The reply carries the revision as it stands after both steps.
        co_await restart_generation_check(ctx, st, w);
        answer(set->reply, st.revision);
      } else {
        auto& rebound = std::get<RuntimeRebound>(*next);
        // With nothing wanted, a rebound leaves runtime_generation unchanged and only reports the
        // current revision.
        if (!st.wanted.empty()) {
          st.runtime_generation = rebound.generation;
          co_await reconcile_waiting_targets(ctx, st);
          co_await restart_generation_check(ctx, st, w);
        }
        answer(rebound.reply, st.revision);
      }
      continue;
    }
    auto status = ctx.statuses.try_recv();
    if (!status) {
      if (status.error() == rt::mpsc::TryRecvError::empty) continue;
      break;
    }
    apply_waiting_status(ctx, st, std::move(*status));
  }

  // Cleared first so that nothing is counted as wanted during the final stop.
  st.wanted.clear();
  co_await stop_all_waiting_targets(ctx, st);
}

// Creates the bounded status channel and a watch seeded with an empty snapshot. The coordinator
// gets a child of token, so cancelling the caller's token also stops it. Returns the coordinator
// task together with the snapshot receiver.
WaitingMeasurementRunner spawn_waiting_measurement_runner(const boost::asio::any_io_executor& ex,
                                                          rt::mpsc::Receiver<WaitingMeasurementCommand> commands,
                                                          std::shared_ptr<state::ClientCoreState> state,
                                                          WaitingGenerationFactory factory,
                                                          const rt::CancellationToken& token) {
  auto [status_tx, status_rx] = rt::mpsc::channel<WaitingStatusMessage>(kWaitingStatusCapacity);
  auto [published, quality] =
      rt::watch::channel<WaitingQualityRef>(std::make_shared<const WaitingQualitySnapshot>());
  WaitingCoordinatorContext ctx{
      .state = std::move(state),
      .generation_factory = std::move(factory),
      .commands = std::move(commands),
      .statuses = std::move(status_rx),
      .status_sender = std::move(status_tx),
      .published = std::move(published),
      .token = token.child(),
      .executor = ex,
  };
  return WaitingMeasurementRunner{
      .task = rt::spawn(ex, "waiting_measurement", run_waiting_measurement_coordinator(std::move(ctx))),
      .quality = std::move(quality),
  };
}

}  // namespace tolv::probe_runners
