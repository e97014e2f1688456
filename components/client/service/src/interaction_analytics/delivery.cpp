/*
 * Sends queued interactions one at a time through a caller-supplied attempt, on the clock and
 * token it is given. `run_analytics_delivery` waits on a `Select` over the token and the queue,
 * takes one item, and retries it after jittered pauses until it is delivered or rejected. When the
 * token fires, whether the loop is idle, inside an attempt or inside a pause, the item in hand
 * goes to `flush_interaction_queue`. That function closes the queue and gives this item and each
 * one still queued a single attempt, racing the whole drain against `kShutdownFlushLimit`. Random
 * choices come from a generator kept per thread.
 */
#include "interaction_analytics/delivery.hpp"

#include <random>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "logging/log.hpp"
#include "rt/select.hpp"
#include "rt/unless_cancelled.hpp"

namespace tolv::interaction_analytics {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::minstd_rand& random_source() {
  // Seeded once per thread from `random_device`, so threads never share generator state.
  thread_local std::minstd_rand random{std::random_device{}()};
  return random;
}

bool coin_flip() { return (random_source()() & 1) != 0; }

// The pause before the next attempt: a random 50 to 100 percent of `delay`.
std::chrono::milliseconds jittered_pause(std::chrono::milliseconds delay) {
  const double r = std::uniform_real_distribution<double>(0.0, 1.0)(random_source());
  // With `delay` 1000 ms and `r` 0.3, the pause is 1000 × 0.65 = 650 ms; the result lies from 500
  // up to, but not reaching, 1000 ms and is truncated to whole milliseconds.
  return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(delay.count()) * (0.5 + 0.5 * r)));
}

asio::awaitable<bool> pause(const rt::Clock& clock, std::chrono::milliseconds delay, const rt::CancellationToken& token) {
  // The deadline is fixed once, so both operand orders below sleep to the same instant.
  const rt::Clock::Instant until = clock.now() + delay;
  // The coin flip swaps which operand comes first; the index read to mean "slept to the end" is
  // swapped with it. Returns true when the sleep finished, false when the token fired.
  if (coin_flip()) {
    auto won = co_await (token.cancelled() || clock.sleep_until(until));
    co_return won.index() == 1;
  }
  auto won = co_await (clock.sleep_until(until) || token.cancelled());
  co_return won.index() == 0;
}

asio::awaitable<void> deliver_at_shutdown(const DeliveryAttempt& attempt, const QueuedInteraction& item) {
  const AttemptResult result = co_await attempt(item);
  // A failure at shutdown is logged and never retried, rejected or not.
  if (result) co_return;
  const bool rejected = result.error().kind == DeliveryFailure::Kind::kRejected;
  TOLV_WARN(kTarget,
            rejected ? "interaction analytics shutdown delivery rejected" : "interaction analytics shutdown delivery failed",
            {{"error", result.error().message}, {"event_id", item.event_id}});
}

asio::awaitable<void> drain(InteractionReceiver& queue, const DeliveryAttempt& attempt,
                            std::optional<QueuedInteraction> pending) {
  // The item that was in hand goes first, keeping queue order; the loop then takes items until
  // `try_recv` returns nothing.
  if (pending) co_await deliver_at_shutdown(attempt, *pending);
  for (;;) {
    auto next = queue.try_recv();
    if (!next) co_return;
    co_await deliver_at_shutdown(attempt, *next);
  }
}

}  // namespace

asio::awaitable<void> flush_interaction_queue(InteractionReceiver& queue, const DeliveryAttempt& attempt,
                                              std::optional<QueuedInteraction> pending, const rt::Clock& clock) {
  // Closing first stops further sends, so the drain works through a fixed set of items.
  queue.close();
  const rt::Clock::Instant limit = clock.now() + kShutdownFlushLimit;
  // Whichever finishes first ends the race; index 1 means the limit came first, and the unfinished
  // drain is cancelled.
  auto ended = co_await (drain(queue, attempt, std::move(pending)) || clock.sleep_until(limit));
  if (ended.index() == 1) {
    TOLV_WARN(kTarget, "interaction analytics shutdown flush timed out",
              {{"timeout_ms", static_cast<std::uint64_t>(kShutdownFlushLimit.count())}});
  }
}

asio::awaitable<void> run_analytics_delivery(InteractionReceiver queue, rt::CancellationToken token,
                                             DeliveryAttempt attempt, std::shared_ptr<const rt::Clock> clock) {
  rt::Select select(co_await asio::this_coro::executor, rt::Select::Order::random);
  // The token's branch index is kept to tell a shutdown wakeup from a queue wakeup.
  const std::size_t kCancelled = select.add(token);
  select.add(queue);
  for (;;) {
    if (co_await select.wait() == kCancelled) {
      co_await flush_interaction_queue(queue, attempt, std::nullopt, *clock);
      co_return;
    }
    auto taken = queue.try_recv();
    // Woken with nothing to take: a closed queue ends the loop, since it is closed and empty; any
    // other error goes back to waiting.
    if (!taken) {
      if (taken.error() == rt::mpsc::TryRecvError::closed) co_return;
      continue;
    }
    QueuedInteraction item = std::move(*taken);
    // The retry delay restarts at `kFirstRetryDelay` for each new item.
    std::chrono::milliseconds delay = kFirstRetryDelay;
    for (;;) {
      // An empty result means the token fired during the attempt; the item then gets its last try
      // in the flush, ahead of the queued ones.
      const std::optional<AttemptResult> result = co_await rt::unless_cancelled(token, attempt(item));
      if (!result) {
        co_await flush_interaction_queue(queue, attempt, std::move(item), *clock);
        co_return;
      }
      if (*result) break;
      const DeliveryFailure& failure = result->error();
      // A rejection drops the item without a retry; only plain failures pause and try again.
      if (failure.kind == DeliveryFailure::Kind::kRejected) {
        TOLV_WARN(kTarget, "interaction analytics delivery rejected",
                  {{"error", failure.message}, {"event_id", item.event_id}});
        break;
      }
      TOLV_WARN(kTarget, "interaction analytics delivery failed",
                {{"error", failure.message},
                 {"event_id", item.event_id},
                 {"retry_ms", static_cast<std::uint64_t>(delay.count())}});
      // A false result means the token fired during the pause.
      if (!co_await pause(*clock, jittered_pause(delay), token)) {
        co_await flush_interaction_queue(queue, attempt, std::move(item), *clock);
        co_return;
      }
      // Doubling from 1000 ms gives 2000, 4000, 8000, 16000, then 32000 capped at 30000. The
      // logged `retry_ms` is this base delay, not the jittered pause.
      delay = std::min(delay * 2, kMaxRetryDelay);
    }
  }
}

}  // namespace tolv::interaction_analytics
