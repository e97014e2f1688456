/*
 * Wakes the loop's single poll when the armed outbound deadline passes. arm() stores the deadline,
 * posts a permit on the shared notifier and, in high-resolution mode, re-arms the platform timer,
 * whose expiry callback posts to the same notifier. poll() loops and re-reads deadline_ after
 * every wakeup. The first failure to create or arm that timer drops it for good; poll() then
 * sleeps on the clock alone and publishes the sleep's end through sleeping_until().
 */
#include "transport/outbound_wake.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "logging/log.hpp"

namespace tolv::transport {

namespace {
constexpr std::string_view kTarget = "tolv_service::transport::outbound_wake";
}  // namespace

OutboundWake::OutboundWake(std::shared_ptr<const state::StateClock> clock, platform::HiresTimerFactory* hires_timers)
    : clock_(std::move(clock)) {
  if (hires_timers == nullptr) {
    TOLV_WARN(kTarget, "outbound delay timer unavailable; using the runtime timer instead",
              {{"error", "no high-resolution timer on this platform"}});
    return;
  }
  // The callback holds its own reference to the notifier.
  auto created = hires_timers->create([wake = wake_] { wake->notify_one(); });
  if (!created) {
    TOLV_WARN(kTarget, "outbound delay timer unavailable; using the runtime timer instead",
              {{"error", created.error().display()}});
    return;
  }
  hires_ = std::move(*created);
}

OutboundWake::~OutboundWake() {
  if (hires_) hires_->close();
}

void OutboundWake::arm(std::optional<Deadline> deadline) {
  // Equal optionals include none after none, so an idle loop that calls arm() after every event
  // touches neither the notifier nor the timer.
  if (deadline == deadline_) return;
  deadline_ = deadline;
  // If no poll is waiting, the permit is kept, so the next wait returns at once and re-reads
  // deadline_.
  wake_->notify_one();
  if (!hires_) return;
  if (auto armed = hires_->arm(deadline); !armed) {
    TOLV_WARN(kTarget, "outbound delay timer failed; using the runtime timer instead",
              {{"error", armed.error().display()}});
    // After the reset, high_resolution() is false, later arms skip the timer, and poll() takes the
    // ordinary-sleep branch.
    hires_->close();
    hires_.reset();
  }
}

boost::asio::awaitable<void> OutboundWake::poll() {
  using namespace boost::asio::experimental::awaitable_operators;
  // A wait that a re-arm or the timer ends normally, without cancelling
  // anything, so that the steady state allocates nothing.
  std::shared_ptr<rt::Notify> wake = wake_;
  for (;;) {
    if (!deadline_) {
      co_await wake->notified();
      continue;
    }
    const Deadline deadline = *deadline_;
    // E.g. armed for 5 ms with the clock already at 5 ms: completes without waiting.
    if (clock_->now() >= deadline) co_return;
    if (hires_) {
      // A re-arm, the timer's signal or the clock sleep can end this; the loop then re-checks
      // deadline_ instead of trusting whichever one finished.
      co_await (wake->notified() || clock_->sleep_until(deadline));
      continue;
    }
    sleeping_until_ = deadline;
    // The guard clears sleeping_until_ when the sleep ends, and also when cancellation destroys
    // the coroutine mid-sleep.
    struct Awake {
      std::optional<Deadline>& sleeping;
      ~Awake() { sleeping.reset(); }
    } awake{sleeping_until_};
    co_await clock_->sleep_until(deadline);
  }
}

}  // namespace tolv::transport
