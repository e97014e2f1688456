#include "probe_runners/active_route_quality/probe_loop/probe_loop.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "logging/log.hpp"
#include "probe_runners/active_route_quality/probe_loop/log_target.hpp"
#include "rt/clock.hpp"
#include "rt/notify.hpp"
#include "rt/select.hpp"
#include "state/client_core_state.hpp"
#include "transport/probe/runtime_transport/node_echo_transport.hpp"
#include "transport/probe/runtime_transport/overlay_transport.hpp"

namespace tolv::probe_runners::active_route_quality {
namespace {

namespace asio = boost::asio;
template <class Transport>
class Adapter final : public LoopTransport {
 public:
  explicit Adapter(std::unique_ptr<Transport> t) : t_(std::move(t)) {}
  asio::awaitable<probe_runtime::StreamingDriveStep> drive() override { return t_->drive_probe_transport_streaming(); }
  asio::awaitable<probe_runtime::ProbeStart> start(std::uint64_t seq) override { return t_->start_probe_fanout(seq); }
  bool has_pending() const override { return t_->pending_attempt_count() != 0; }
  std::optional<Instant> last_send_of(std::uint64_t seq) const override {
    if constexpr (std::is_same_v<Transport, runtime_transport::OverlayTransport>) {
      const auto& last = t_->last_wire_send();
      if (last && last->sequence == seq) return last->at;
    }
    (void)seq;
    return std::nullopt;
  }
  void label_traffic_session(const std::string& id) override {
    if constexpr (std::is_same_v<Transport, runtime_transport::OverlayTransport>) t_->set_traffic_session_key(id);
  }
  void hold_replies(bool hold) override {
    if constexpr (std::is_same_v<Transport, runtime_transport::OverlayTransport>) t_->hold_replies(hold);
  }
  std::optional<probe_runtime::StreamingDriveStep> step_now() override {
    if constexpr (std::is_same_v<Transport, runtime_transport::OverlayTransport>) {
      probe_runtime::DriveStep d = t_->drive_probe_transport();
      if (!d) return probe_runtime::StreamingDriveStep(std::unexpected(std::move(d.error())));
      if (auto* e = std::get_if<probe_runtime::FlowEvent>(&*d)) {
        return probe_runtime::StreamingDriveStep(std::optional(std::move(*e)));
      }
    }
    return std::nullopt;
  }

 private:
  std::unique_ptr<Transport> t_;
};

// The transport's drive step as a task beside the loop, so that the loop's
// waits are one Select over its own sources and no wait is built and torn
// down per result. While attempts are pending the feed drives and queues
// every result; with nothing pending it sleeps until the loop starts one.
// A start sends its copies itself, and the transport wakes a waiting drive
// step only when it has to plan anew, so a start does not interrupt it. The
// feed owns the transport and lets it go when it ends.
struct DriveFeed {
  explicit DriveFeed(std::unique_ptr<LoopTransport> t) : transport(std::move(t)) {}

  // Results the loop has not taken yet count as pending.
  bool pending() const { return !results.empty() || (transport && transport->has_pending()); }

  void started_attempt() {
    if (!driving) wake.notify_one();
  }

  void stop() {
    if (stopping) return;
    stopping = true;
    if (driving) {
      interrupt.emit(asio::cancellation_type::terminal);
    } else {
      wake.notify_one();
    }
  }

  std::unique_ptr<LoopTransport> transport;
  std::deque<probe_runtime::StreamingDriveStep> results;
  rt::ReadyFlag ready;  // raised while `results` holds something
  rt::Notify wake;
  rt::Notify ended;
  asio::cancellation_signal interrupt;
  std::exception_ptr failure;
  bool driving = false;
  bool stopping = false;
};

asio::awaitable<void> feed_drive_results(std::shared_ptr<DriveFeed> feed) {
  for (;;) {
    if (feed->stopping) co_return;
    if (!feed->transport->has_pending()) {
      co_await feed->wake.notified();
      continue;
    }
    std::optional<probe_runtime::StreamingDriveStep> step;
    feed->driving = true;
    try {
      auto op = feed->transport->drive();
      step = co_await std::move(op);
    } catch (const boost::system::system_error&) {
      // Interrupted by the stop.
    }
    feed->driving = false;
    if (!step) {
      co_await asio::this_coro::reset_cancellation_state();
      continue;
    }
    feed->results.push_back(std::move(*step));
    feed->ready.raise();
  }
}

std::shared_ptr<DriveFeed> start_drive_feed(const asio::any_io_executor& executor,
                                            std::unique_ptr<LoopTransport> transport) {
  auto feed = std::make_shared<DriveFeed>(std::move(transport));
  asio::co_spawn(executor, feed_drive_results(feed),
                 asio::bind_cancellation_slot(feed->interrupt.slot(), [feed](std::exception_ptr error) {
                   if (error) {
                     // Reaches the loop, which ends its task with it.
                     feed->failure = error;
                     feed->ready.raise();
                   } else {
                     feed->transport.reset();
                   }
                   feed->ended.notify_one();
                 }));
  return feed;
}

// Stops the feed however the loop ends (an aborted task included).
struct FeedStop {
  std::shared_ptr<DriveFeed> feed;
  ~FeedStop() { feed->stop(); }
};

// Waits for room, then queues the event; false once the channel is closed.
asio::awaitable<bool> send_probe_event(ActiveProbeEvent event, ProbeEventSender& events) {
  auto op = events.async_send(std::move(event));
  auto sent = co_await std::move(op);
  co_return sent.has_value();
}

// Continue (true) or stop (false).
asio::awaitable<bool> forward_probe_outcome(probe_runtime::StreamingDriveStep step, ProbeEventSender& events) {
  if (!step) {
    TOLV_DEBUG(kTarget, "active probe observation failed", {{"error", probe_runtime::display_text(step.error())}});
    co_return false;
  }
  if (!*step) co_return true;
  auto op = send_probe_event(ActiveProbeEvent{std::move(**step)}, events);
  co_return co_await std::move(op);
}

// The oldest result of the feed, forwarded.
asio::awaitable<bool> forward_next(DriveFeed& feed, ProbeEventSender& events) {
  if (feed.failure) std::rethrow_exception(feed.failure);
  probe_runtime::StreamingDriveStep step = std::move(feed.results.front());
  feed.results.pop_front();
  if (feed.results.empty()) feed.ready.take();
  auto op = forward_probe_outcome(std::move(step), events);
  co_return co_await std::move(op);
}

// The replies held since the last tick, taken in on the loop's turn after
// the feed's older results: a tick costs no hand-off to the feed and back.
asio::awaitable<bool> forward_held_replies(DriveFeed& feed, ProbeEventSender& events) {
  while (!feed.results.empty()) {
    auto op = forward_next(feed, events);
    if (!co_await std::move(op)) co_return false;
  }
  while (auto step = feed.transport->step_now()) {
    auto op = forward_probe_outcome(std::move(*step), events);
    if (!co_await std::move(op)) co_return false;
  }
  co_return true;
}

}  // namespace

std::unique_ptr<LoopTransport> loop_transport(std::unique_ptr<runtime_transport::OverlayTransport> transport) {
  return std::make_unique<Adapter<runtime_transport::OverlayTransport>>(std::move(transport));
}
std::unique_ptr<LoopTransport> loop_transport(std::unique_ptr<runtime_transport::NodeEchoTransport> transport) {
  return std::make_unique<Adapter<runtime_transport::NodeEchoTransport>>(std::move(transport));
}

Instant next_on_grid(Instant at, std::optional<Instant> grid, std::chrono::nanoseconds cadence) {
  if (!grid || at <= *grid || cadence <= std::chrono::nanoseconds::zero()) return at;
  const auto steps = (at - *grid + cadence - std::chrono::nanoseconds(1)) / cadence;
  return *grid + steps * cadence;
}

std::optional<util::Duration> cadence_for_rate(std::uint64_t rate) {
  if (rate == 0 || rate > 1'000'000'000) return std::nullopt;
  if (rate == 1) return util::Duration::from_secs(1);
  return util::Duration::from_nanos(1'000'000'000 / rate);
}

asio::awaitable<void> run_route_probe_loop(ActiveProbeProfile profile, std::unique_ptr<LoopTransport> transport,
                                           ProbeEventSender events, rt::CancellationToken token,
                                           std::optional<ProbeAttemptReporter> reporter,
                                           std::shared_ptr<const rt::Clock> clock) {
  if (reporter && reporter->path == PathKind::Overlay) transport->label_traffic_session(reporter->traffic_session_id);
  if (profile.kind != ActiveProbeProfile::Kind::FixedCadence || !profile.cadence) {
    throw ProbeLoopInvariant("active probe profile has fixed cadence");
  }
  const auto executor = co_await asio::this_coro::executor;
  const auto cadence = profile.cadence->to_chrono();
  const std::uint64_t limit = profile.attempt_limit;
  std::uint64_t next_seq = 1;
  bool due = false;
  Instant next_tick = clock->now();
  auto take_tick = [&] {
    due = true;
    const Instant now = clock->now();
    if (profile.tick_grid && *profile.tick_grid <= now) {
      next_tick = *profile.tick_grid + ((now - *profile.tick_grid) / cadence + 1) * cadence;
      return;
    }
    next_tick += cadence;
    if (next_tick <= now) next_tick += ((now - next_tick) / cadence + 1) * cadence;  // missed ticks skipped
  };

  const auto feed = start_drive_feed(executor, std::move(transport));
  const FeedStop feed_stop{feed};
  WakeAlarm alarm(profile.alarms ? profile.alarms : std::make_shared<AlarmHub>(executor, clock));
  // One Select for the waits with a random first branch, one for those that
  // poll cancellation first; a wait enables the branches it watches.
  rt::Select any(executor);
  rt::Select first(executor, rt::Select::Order::biased);
  std::size_t kCancel = 0, kTick = 0, kDrive = 0;
  for (rt::Select* s : {&any, &first}) {
    kCancel = s->add(token);
    kTick = s->add(alarm.source());
    kDrive = s->add(feed->ready);
  }
  auto watch = [&](rt::Select& s, bool tick, bool drive) -> rt::Select& {
    s.set_enabled(kTick, tick);
    s.set_enabled(kDrive, drive);
    return s;
  };
  // Replies held until the tick wait to be taken in once its attempt started.
  bool take_in = false;
  // A tick that has come; an early wake-up of the alarm is none.
  auto tick_came = [&] {
    alarm.take();
    if (clock->now() < next_tick) return false;
    take_tick();
    take_in = true;
    return true;
  };

  for (;;) {
    if (token.is_cancelled()) break;
    if (feed->failure) std::rethrow_exception(feed->failure);
    if (limit != 0 && next_seq > limit) {
      // Every attempt has been started: wait until nothing is pending.
      feed->transport->hold_replies(false);
      bool stop = false;
      while (!stop && feed->pending()) {
        if (token.is_cancelled()) break;
        auto op = watch(first, false, true).wait();
        if (co_await std::move(op) == kCancel) break;
        auto forwarded = forward_next(*feed, events);
        stop = !co_await std::move(forwarded);
      }
      break;
    }
    if (!due) {
      if (std::exchange(take_in, false)) {
        auto forwarded = forward_held_replies(*feed, events);
        if (!co_await std::move(forwarded)) break;
      }
      feed->transport->hold_replies(true);
      alarm.arm(next_tick);
      const bool pending = feed->pending();
      auto op = pending ? watch(any, true, true).wait() : watch(first, true, false).wait();
      const std::size_t fired = co_await std::move(op);
      if (fired == kCancel) break;
      if (fired == kTick) {
        tick_came();
        continue;
      }
      auto forwarded = forward_next(*feed, events);
      if (!co_await std::move(forwarded)) break;
      continue;
    }
    const std::uint64_t seq = next_seq;
    if (seq == 0) throw ProbeLoopInvariant("active probe sequence remains non-zero");
    if (token.is_cancelled()) break;
    auto start = feed->transport->start(seq);
    auto started = co_await std::move(start);
    if (!started) {
      TOLV_DEBUG(kTarget, "active probe flow failed", {{"seq", seq}, {"error", probe_runtime::display_text(started.error())}});
      break;
    }
    if (!*started) {
      if (!feed->pending()) {
        TOLV_WARN(kTarget, "active probe flow stalled without pending correlation", {{"seq", seq}});
        break;
      }
      feed->transport->hold_replies(false);  // a reply frees the slot
      auto op = watch(first, false, true).wait();
      if (co_await std::move(op) == kCancel) break;
      auto forwarded = forward_next(*feed, events);
      if (!co_await std::move(forwarded)) break;
      continue;  // the same sequence again, without waiting for a tick
    }
    feed->started_attempt();
    const Instant at = **started;
    if (reporter && reporter->state) {
      reporter->state->sessions().record_traffic_session_probe_sample(
          reporter->traffic_session_id, reporter->game, static_cast<std::int32_t>(reporter->destination_kind),
          static_cast<std::uint8_t>(reporter->path), reporter->generation, seq, at);
    }
    auto send = send_probe_event(ActiveProbeEvent{AttemptStarted{seq, at, feed->transport->last_send_of(seq)}}, events);
    if (!co_await std::move(send)) break;
    next_seq = seq == UINT64_MAX ? seq : seq + 1;
    due = false;
  }

  // Outstanding replies for at most 200 ms, then the transport goes.
  reporter.reset();
  feed->transport->hold_replies(false);
  const Instant deadline = clock->now() + kLoopDrain;
  rt::Select drain(executor);
  const std::size_t kDeadline = drain.add(alarm.source());
  drain.add(feed->ready);
  while (feed->pending()) {
    alarm.arm(deadline);
    auto op = drain.wait();
    if (co_await std::move(op) == kDeadline) {
      alarm.take();
      if (clock->now() >= deadline) break;
      continue;
    }
    auto forwarded = forward_next(*feed, events);
    if (!co_await std::move(forwarded)) break;
  }
  feed->stop();
  auto ended = feed->ended.notified();
  co_await std::move(ended);
}

}  // namespace tolv::probe_runners::active_route_quality
