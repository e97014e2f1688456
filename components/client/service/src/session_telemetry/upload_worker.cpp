/*
 * Uploads telemetry for the signed-in user. Each pass reads pending client events and session
 * telemetry batches from the database outboxes, plans them into upload batches, and posts each
 * batch with a fresh access token. A delivered batch is acknowledged, a refused one is split or
 * rejected, and a retry ends the pass. The pass state is shared by run(), read_pending(),
 * plan_batches() and deliver_and_settle(): queue_, failed_, refusals_ and the rejection report.
 * After a failed pass the worker backs off with a randomised, doubling delay from backoff_step().
 * Between passes it waits on selects over cancellation, auth status, the kick channel and state
 * watches. run_analytics_upload_worker() fills in missing inputs and writes the last rejection
 * report when the loop ends.
 */
#include "session_telemetry/upload_worker.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "client/measurement/event_rate_limiter.hpp"
#include "logging/log.hpp"
#include "rt/blocking.hpp"
#include "rt/select.hpp"
#include "rt/unless_cancelled.hpp"
#include "session_telemetry/sample_batch_event.hpp"
#include "session_telemetry/service.hpp"
#include "session_telemetry_db/telemetry_db_request.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "util/saturating.hpp"

namespace tolv::session_telemetry {
namespace {

namespace asio = boost::asio;
namespace db = session_telemetry_db;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

constexpr std::string_view kTarget = "tolv_service::session_telemetry";
// Longer than the request's own time-out (5 s, 35 s for packets).
constexpr std::chrono::seconds kTokenMargin{30};
// Used for batches that hold only packet events, which the existing comment gives a longer request
// time-out.
constexpr std::chrono::seconds kPacketTokenMargin{40};

UploadOutcome retry(std::string reason) { return {UploadOutcome::Kind::kRetry, std::move(reason)}; }

// True when any event is a GNS wire-stats payload. Such batches are held back while that feature
// is disabled.
bool carries_wire_stats(const AnalyticsUploadBatch& batch) {
  return std::ranges::any_of(batch.request.events(), [](const ::tolv::api::v1::AnalyticsEvent& event) {
    return event.payload_case() == ::tolv::api::v1::AnalyticsEvent::kCs2GnsWireStats;
  });
}

// Decides whether batch planning moves to the blocking pool.
bool has_packet_event(const std::vector<PendingAnalyticsEvent>& events) {
  return std::ranges::any_of(events, [](const PendingAnalyticsEvent& e) { return is_packet_sequence_event(e.event); });
}

// Seeded once; the engine is shared, so copies of the returned function draw from one sequence of
// values in [0, 1).
std::function<double()> random_unit_source() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

class UploadWorker {
 public:
  // The three watches are subscribed here, so changes published after construction can wake the
  // waits in run().
  explicit UploadWorker(UploadWorkerInputs in)
      : in_(std::move(in)),
        gns_(in_.state->control().subscribe_gns_wire_stats_feature()),
        snapshots_(in_.state->sessions().active_route_generation().subscribe()),
        ended_(in_.state->sessions().traffic_session_ended_generation().subscribe()),
        client_instance_id_(in_.state->client_instance_id()) {}

  asio::awaitable<void> run() {
    const auto ex = co_await asio::this_coro::executor;
    // Four selects for four situations. Signed out: wake on stop, auth or kick. Idle: also wake on
    // the feature and session watches. Backing off: ignore kicks and session watches. After a
    // planning failure: stop only. Random order keeps one busy source from always winning.
    rt::Select signed_out(ex, rt::Select::Order::random);
    signed_out.add(in_.token);
    signed_out.add(in_.auth_status);
    signed_out.add(in_.upload_kick);
    rt::Select idle(ex, rt::Select::Order::random);
    idle.add(in_.token);
    idle.add(in_.upload_kick);
    idle.add(in_.auth_status);
    idle.add(gns_);
    idle.add(snapshots_);
    idle.add(ended_);
    rt::Select backing_off(ex, rt::Select::Order::random);
    backing_off.add(in_.token);
    backing_off.add(in_.auth_status);
    backing_off.add(gns_);
    rt::Select cancel_only(ex, rt::Select::Order::random);
    cancel_only.add(in_.token);

    for (;;) {
      if (in_.token.is_cancelled()) co_return;
      // borrow_and_update marks the status seen, so the next wait is not woken by the value just
      // read.
      const std::optional<std::string> user = telemetry_user_id(in_.auth_status.borrow_and_update());
      if (!user) {
        report_rejections();
        // No deadline: signed out, only a source in `signed_out` can start the next pass.
        if (!co_await wait(signed_out, std::nullopt)) co_return;
        continue;
      }
      user_ = *user;
      Reading read = co_await read_pending();
      if (read.pending.empty()) {
        // Everything read was invalid and is out of the way now: the rest may wait behind it.
        if (read.rejected_invalid > 0) continue;
        report_rejections();
        // The idle wait is also bounded by kUploadIdleWait, so the outboxes are reread even when
        // nothing signals.
        if (!co_await wait(idle, in_.clock->now() + kUploadIdleWait)) co_return;
        continue;
      }

      // Reset for each pass; fail() sets it and ends the delivery loop below.
      failed_ = false;
      auto plan = co_await plan_batches(std::move(read.pending));
      if (!plan) {
        TOLV_WARN(kTarget, "session telemetry batching worker failed", {{"error", plan.error()}});
        report_rejections();
        // Only cancellation shortens this pause; kicks and watch changes are ignored until it
        // ends.
        if (!co_await wait(cancel_only, in_.clock->now() + kBatchingFailurePause)) co_return;
        continue;
      }
      for (RejectedAnalyticsEvent& rejected : plan->rejected) {
        TOLV_WARN(kTarget, "session telemetry outbox item invalid",
                  {{"error", rejected.reason}, {"event_id", rejected.event_id}});
        // Rejects each event the planner refused, before any batch is delivered.
        co_await reject(std::move(rejected.event_id), std::move(rejected.reason));
      }
      queue_ = std::move(plan->batches);
      // deliver_and_settle can push split halves onto the front of queue_, so the queue may grow
      // while this loop runs.
      while (!queue_.empty() && !failed_) {
        AnalyticsUploadBatch batch = std::move(queue_.front());
        queue_.pop_front();
        if (in_.token.is_cancelled()) co_return;
        co_await deliver_and_settle(std::move(batch));
      }
      queue_.clear();  // after a retry: the rest stays pending in the outboxes
      if (!failed_) {
        // Refusals with nothing delivered since are no sign of a working endpoint yet.
        if (refusals_ == 0) base_ = kUploadFirstBackoff;
        continue;
      }
      // For example, a base of 4000 ms with a draw of 0.5 gives a factor of 0.75, so the worker
      // waits 3000 ms and the next base is 8000 ms.
      const BackoffStep step = backoff_step(base_, in_.unit_random());
      base_ = step.next_base;
      // The next pass starts a new run of refusals, counted toward kRefusalRunLimit.
      refusals_ = 0;
      report_rejections();
      if (!co_await back_off(backing_off, in_.clock->now() + step.delay)) co_return;
    }
  }

  // The rejections since the last line about them, as one line at the end of each run
  // of them, at most one line a minute: a held-back run adds to the next line ("burst"
  // counts the runs), and the worker's end writes what is left.
  void report_rejections(bool ending = false) {
    if (rejections_.count == 0) return;
    // Closing an open run counts it in `burst`, even when the line itself is held back below.
    if (rejections_.open) {
      rejections_.open = false;
      ++rejections_.runs;
    }
    const rt::Clock::Instant now = in_.clock->now();
    // Held back while less than kRejectionLogInterval has passed since the last line. The counts
    // keep adding up until a line is written, or the worker ends.
    if (!ending && last_rejection_line_ && now - *last_rejection_line_ < kRejectionLogInterval) return;
    last_rejection_line_ = now;
    std::string ids;
    for (const std::string& id : rejections_.ids) ids += (ids.empty() ? "" : ",") + id;
    TOLV_WARN(kTarget, "session telemetry delivery rejected",
              {{"error", rejections_.error},
               {"event_count", rejections_.count},
               {"event_ids", ids},
               {"burst", rejections_.runs}});
    // Clears count, error, ids and runs together, so the next line reports only later rejections.
    rejections_ = {};
  }

 private:
  // The wait after a failed pass. It ends early for another user (or none) and for a
  // change of the wire-stats feature, not for the same user's status again: every
  // token refresh republishes it, and a 401 answer would otherwise retry at once.
  asio::awaitable<bool> back_off(rt::Select& select, rt::Clock::Instant until) {
    // The feature state at the start of the back-off, compared on each wake-up.
    const bool wire_stats = gns_.borrow().enabled;
    for (;;) {
      if (!co_await wait(select, until)) co_return false;
      if (in_.clock->now() >= until) co_return true;
      // A republished status for the same user keeps the worker waiting. wait() has already marked
      // the change seen, so it does not wake the next wait again.
      if (telemetry_user_id(in_.auth_status.borrow()) != user_ || gns_.borrow().enabled != wire_stats) co_return true;
    }
  }

  // False when the worker is to stop: cancelled, kick channel closed, or a watch's
  // publisher gone. A watch that woke the wait counts as seen; a kick is taken.
  asio::awaitable<bool> wait(rt::Select& select, std::optional<rt::Clock::Instant> deadline) {
    std::size_t ready = 0;
    if (deadline) {
      // Races the select against the deadline; index 1 means the deadline came first.
      auto first = co_await (select.wait() || in_.clock->sleep_until(*deadline));
      // At the deadline no source is inspected, and the worker carries on unless it was cancelled.
      if (first.index() == 1) co_return !in_.token.is_cancelled();
      ready = std::get<0>(first);
    } else {
      ready = co_await select.wait();
    }
    (void)ready;  // every source is checked: any of them may have been the one
    if (in_.token.is_cancelled()) co_return false;
    // Takes at most one kick. An empty channel is fine; only a closed one stops the worker.
    if (auto kick = in_.upload_kick.try_recv(); !kick && kick.error() == rt::mpsc::TryRecvError::closed) {
      co_return false;
    }
    // The initializer list runs every seen() call before the loop, so each changed watch is marked
    // seen even when an earlier one is closed. Watches that are not in the select are checked too.
    for (bool closed : {seen(in_.auth_status), seen(gns_), seen(snapshots_), seen(ended_)}) {
      if (closed) co_return false;
    }
    co_return true;
  }

  // Whether the publisher of a changed watch is gone; a change is marked seen.
  template <class Receiver>
  static bool seen(Receiver& watch) {
    // Unchanged and open: nothing to do. A closed watch is reported without being marked.
    if (!watch.has_changed() && !watch.is_closed()) return false;
    if (watch.is_closed()) return true;
    watch.mark_seen();
    return false;
  }

  struct Reading {
    std::vector<PendingAnalyticsEvent> pending;
    std::size_t rejected_invalid = 0;  // items that could not be built, rejected in the database
  };

  // Reads client events first, then fills the room left under kUploadNonPacketLimit with sample
  // batches from other traffic sessions. For example, with a limit of 50 and 30 client events, at
  // most 20 batches are read.
  asio::awaitable<Reading> read_pending() {
    Reading read;
    std::vector<PendingAnalyticsEvent>& pending = read.pending;
    const std::optional<ActiveTrafficSession> active = active_traffic_session(*in_.state);
    db::ReadClientEvents read_events{
        .non_packet_limit = kUploadNonPacketLimit,
        .user_id = user_,
        .active_traffic_session_id = active ? std::optional(active->traffic_session_id) : std::nullopt,
        .cutoff_ms = active ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                  active->selected_at_ms, std::numeric_limits<std::int64_t>::max()))
                            : 0,
        .limit = kUploadReadLimit,
        .include_gns_wire_stats = gns_.borrow().enabled};
    auto events = co_await db::telemetry_db_call(in_.db, std::move(read_events));
    // A failed client-event read is only logged, and the sample batches are still read.
    if (!events) {
      TOLV_WARN(kTarget, "client event outbox read failed", {{"error", events.error().display()}});
    } else {
      for (db::OutboxClientEvent& event : *events) {
        pending.push_back({std::move(event.event_id), std::move(event.event)});
      }
    }
    // Written this way so the subtraction cannot underflow when the read returned the limit or
    // more.
    const std::size_t room = pending.size() >= kUploadNonPacketLimit ? 0 : kUploadNonPacketLimit - pending.size();
    if (room == 0) co_return read;
    db::ReadAnalyticsBatches read_batches{
        .user_id = user_,
        .excluded_traffic_session_id = active ? std::optional(active->traffic_session_id) : std::nullopt,
        .limit = room};
    auto items = co_await db::telemetry_db_call(in_.db, std::move(read_batches));
    if (!items) {
      TOLV_WARN(kTarget, "session telemetry outbox read failed", {{"error", items.error().display()}});
      co_return read;
    }
    for (const AnalyticsOutboxItem& item : *items) {
      auto event = build_sample_batch_event(item);
      if (!event) {
        TOLV_WARN(kTarget, "session telemetry outbox item invalid",
                  {{"error", event.error().display()}, {"event_id", item.event_id}});
        // Counted only when the database recorded the rejection. Otherwise the pass may end idle
        // instead of rereading at once.
        if (co_await reject(item.event_id, event.error().display())) ++read.rejected_invalid;
        continue;
      }
      pending.push_back({item.event_id, std::move(*event)});
    }
    co_return read;
  }

  // Packet sequences are large: their planning runs on the blocking pool.
  asio::awaitable<std::expected<BatchPlan, std::string>> plan_batches(std::vector<PendingAnalyticsEvent> pending) {
    // Without packet events, planning runs inline on the worker's executor.
    if (!has_packet_event(pending)) co_return plan_analytics_batches(std::move(pending), client_instance_id_);
    // Boxed: a plan's queue may throw while moving, which a job's result may not.
    auto job = rt::spawn_blocking("analytics batch planning",
                                  [events = std::move(pending), id = client_instance_id_]() mutable {
                                    return std::make_unique<BatchPlan>(plan_analytics_batches(std::move(events), id));
                                  });
    auto planned = co_await std::move(job);
    // A failed job returns its reason, which run() logs before pausing.
    if (!planned) co_return std::unexpected(std::move(planned.error().reason));
    co_return std::move(**planned);
  }

  // Whether the database recorded it.
  asio::awaitable<bool> reject(std::string event_id, std::string reason) {
    // event_id is copied instead of moved, because it is still needed for the warning.
    db::Reject request{.event_id = event_id, .error = std::move(reason)};
    auto rejected = co_await db::telemetry_db_call(in_.db, std::move(request));
    if (!rejected) {
      TOLV_WARN(kTarget, "session telemetry outbox reject failed",
                {{"error", rejected.error().display()}, {"event_id", event_id}});
    }
    co_return rejected.has_value();
  }

  asio::awaitable<void> deliver_and_settle(AnalyticsUploadBatch batch) {
    // Shared because the encoding job in deliver() may hold the batch as well.
    auto shared = std::make_shared<AnalyticsUploadBatch>(std::move(batch));
    // A stop ends the upload in flight; its events stay in the outbox for the next run.
    auto delivering = rt::unless_cancelled(in_.token, deliver(shared));
    auto delivered = co_await std::move(delivering);
    if (!delivered) co_return;
    UploadOutcome outcome = std::move(*delivered);
    // The encoding job's handle may outlive its answer: the batch is then copied back.
    batch = shared.use_count() == 1 ? std::move(*shared) : *shared;
    shared.reset();
    switch (outcome.kind) {
      case UploadOutcome::Kind::kDelivered:
        co_await acknowledge(batch);
        refusals_ = 0;
        // A delivery ends the open run of rejections, so its summary may be written now.
        report_rejections();
        break;
      case UploadOutcome::Kind::kRetry:
        // Sets failed_, which ends run()'s delivery loop; queue_ is then cleared, and its events
        // stay pending.
        fail(std::move(outcome.reason));
        break;
      case UploadOutcome::Kind::kReject:
        // Halving isolates the refused event (an event the encoder cannot write, too):
        // the halves without it go out.
        if (batch.event_ids.size() >= 2) {
          if (const auto held_back = measurement::allow_event_at(split_log_, in_.clock->now())) {
            TOLV_WARN(kTarget, "session telemetry batch rejected; splitting",
                      {{"error", outcome.reason},
                       {"event_count", static_cast<std::uint64_t>(batch.event_ids.size())},
                       {"burst", util::saturating_add(*held_back, 1)}});
          }
          auto halves = split_analytics_batch(std::move(batch));
          queue_.push_front(std::move(halves.second));
          queue_.push_front(std::move(halves.first));
        } else if (!batch.event_ids.empty()) {
          co_await reject_single(batch.event_ids.front(), std::move(outcome.reason));
        }
        break;
    }
  }

  // retry_ms logs the current base_, which is the delay before jitter; run() then takes the
  // back-off step from it.
  void fail(std::string reason) {
    failed_ = true;
    TOLV_WARN(kTarget, "session telemetry delivery failed",
              {{"error", reason}, {"retry_ms", static_cast<std::uint64_t>(base_.count())}});
  }

  // A server that refuses every event is failing, not judging them: after a run of
  // refusals with nothing delivered between, the rest waits for a retry.
  asio::awaitable<void> reject_single(const std::string& event_id, std::string reason) {
    // The report keeps the first error and the first kReportedRejectionIds ids. The count
    // saturates instead of wrapping.
    if (rejections_.count == 0) rejections_.error = reason;
    if (rejections_.ids.size() < kReportedRejectionIds) rejections_.ids.push_back(event_id);
    rejections_.count = util::saturating_add(rejections_.count, 1);
    rejections_.open = true;
    co_await reject(event_id, std::move(reason));
    // refusals_ counts single refusals since the last delivery or back-off. Reaching
    // kRefusalRunLimit fails the pass, so the rest waits for a retry.
    if (++refusals_ >= kRefusalRunLimit) {
      fail(fmt::format("analytics API refused {} events in a row", refusals_));
    }
  }

  asio::awaitable<void> acknowledge(const AnalyticsUploadBatch& batch) {
    std::uint64_t removed = 0;
    // Acknowledges each event separately. A failure is logged and skipped, and the debug line
    // compares the batch size with the number removed.
    for (const std::string& event_id : batch.event_ids) {
      db::Acknowledge request{.event_id = event_id};
      auto done = co_await db::telemetry_db_call(in_.db, std::move(request));
      if (!done) {
        TOLV_WARN(kTarget, "session telemetry outbox acknowledge failed",
                  {{"error", done.error().display()}, {"event_id", event_id}});
        continue;
      }
      ++removed;
    }
    TOLV_DEBUG(kTarget, "session telemetry outbox acknowledged",
               {{"event_count", static_cast<std::uint64_t>(batch.event_ids.size())}, {"removed_event_count", removed}});
  }

  bool wire_stats_held(const AnalyticsUploadBatch& batch) { return !gns_.borrow().enabled && carries_wire_stats(batch); }

  // A token for this pass's user, or the retry reason.
  asio::awaitable<std::expected<DesktopAccessToken, std::string>> token_for_user(AccessTokenQuery query,
                                                                                   std::string_view unavailable) {
    // Three outcomes become retry reasons: an error answer, no token at all (`unavailable`), and a
    // token for a different user than this pass's user_.
    auto answer = co_await in_.fresh_access_token(std::move(query));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!*answer) co_return std::unexpected(std::string(unavailable));
    if ((*answer)->user_id != user_) co_return std::unexpected(std::string("desktop authentication user changed"));
    co_return std::move(**answer);
  }

  asio::awaitable<UploadOutcome> deliver(std::shared_ptr<AnalyticsUploadBatch> batch) {
    const bool packet_only = is_packet_only(batch->request);
    // The token must stay valid past the margin, which is longer than the request's own time-out.
    const std::uint64_t deadline = access_token_deadline(*in_.clock, packet_only ? kPacketTokenMargin : kTokenMargin);
    // Checked here, again after encoding, and again after the token refresh, because the feature
    // can be turned off while any of those awaits runs.
    if (wire_stats_held(*batch)) co_return retry("gns wire stats feature disabled");
    AccessTokenQuery query{.min_valid_until_unix_seconds = deadline, .rejected_access_token = std::nullopt,
                           .force_refresh = false};
    auto token = co_await token_for_user(std::move(query), "desktop authentication unavailable");
    if (!token) co_return retry(std::move(token.error()));

    std::expected<EncodedAnalyticsRequest, AnalyticsEncodeError> encoded;
    if (packet_only) {
      // The job captures the shared batch, so it stays alive even if this coroutine stops
      // awaiting.
      auto job = rt::spawn_blocking("analytics encoding", [batch] { return encode_analytics_request(batch->request); });
      auto done = co_await std::move(job);
      if (!done) co_return retry("analytics encoding worker: " + done.error().reason);
      encoded = std::move(*done);
    } else {
      encoded = encode_analytics_request(batch->request);
    }
    // An encoding failure counts as a refusal, so halving isolates the event that cannot be
    // encoded.
    if (!encoded) co_return UploadOutcome{UploadOutcome::Kind::kReject, std::move(encoded.error().text)};
    if (wire_stats_held(*batch)) co_return retry("gns wire stats feature disabled");

    PostResult sent = co_await post_analytics_batch(*in_.http, *token, *encoded, client_instance_id_);
    // A 401 answer gets one forced refresh, naming the rejected token. The second answer is
    // classified as it is, even if it is another 401.
    if (sent && *sent == 401) {
      AccessTokenQuery refresh{.min_valid_until_unix_seconds = deadline, .rejected_access_token = token->access_token,
                               .force_refresh = true};
      auto renewed = co_await token_for_user(std::move(refresh), "desktop authentication refresh unavailable");
      if (!renewed) co_return retry(std::move(renewed.error()));
      if (wire_stats_held(*batch)) co_return retry("gns wire stats feature disabled");
      sent = co_await post_analytics_batch(*in_.http, *renewed, *encoded, client_instance_id_);
    }
    co_return classify_upload_status(sent);
  }

  UploadWorkerInputs in_;
  rt::watch::Receiver<state::GnsWireStatsFeature> gns_;
  rt::watch::Receiver<std::uint64_t> snapshots_;
  rt::watch::Receiver<std::uint64_t> ended_;
  std::uint64_t client_instance_id_;
  std::string user_;
  // The back-off base: it doubles after each failed pass and returns to kUploadFirstBackoff after
  // a clean one.
  milliseconds base_{kUploadFirstBackoff};
  bool failed_ = false;
  // Single events refused since the last delivery or back-off.
  std::uint32_t refusals_ = 0;
  struct Rejections {
    std::uint64_t count = 0;
    std::string error;             // the first one's
    std::vector<std::string> ids;  // the first few
    std::uint64_t runs = 0;        // ended runs of rejections it holds
    bool open = false;             // rejections since the last run ended
  } rejections_;
  // None until the first line is written, so the first rejection line is never held back.
  std::optional<rt::Clock::Instant> last_rejection_line_;
  // Limits the split warnings to one per kRejectionLogInterval.
  measurement::EventRateLimiter split_log_{std::nullopt, 0, util::Duration::from_chrono(kRejectionLogInterval)};
  // The batches still to deliver in this pass; split halves are pushed onto the front.
  std::deque<AnalyticsUploadBatch> queue_;
};

}  // namespace

// The delay is base times a factor in [0.5, 1], and an out-of-range draw is clamped. For example,
// 2000 ms with a draw of 0.2 gives 1200 ms. The next base doubles, but a base of half the longest
// or more jumps straight to the longest, so the base never goes past it.
BackoffStep backoff_step(milliseconds base, double unit_random) {
  const double factor = 0.5 + 0.5 * std::clamp(unit_random, 0.0, 1.0);
  const auto delay = milliseconds(static_cast<std::int64_t>(static_cast<double>(base.count()) * factor));
  const milliseconds longest = kUploadLongestBackoff;
  return {delay, base >= longest / 2 ? longest : base * 2};
}

asio::awaitable<void> run_analytics_upload_worker(UploadWorkerInputs in) {
  // Fills in a missing clock, token source or random source before the worker is built.
  if (!in.clock) in.clock = state::system_state_clock();
  if (!in.fresh_access_token) in.fresh_access_token = no_access_token();
  if (!in.unit_random) in.unit_random = random_unit_source();
  UploadWorker worker(std::move(in));
  co_await worker.run();
  // `ending` skips the once-a-minute limit, so rejections still held back are written as the
  // worker stops.
  worker.report_rejections(true);
}

}  // namespace tolv::session_telemetry
