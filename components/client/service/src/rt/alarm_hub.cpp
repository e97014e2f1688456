#include "rt/alarm_hub.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/notify.hpp"
#include "rt/woken_here.hpp"

namespace tolv::rt {

namespace asio = boost::asio;

struct WakeAlarm::Slot {
  ReadyFlag flag;
  std::optional<Instant> request;  // under the hub's mutex
};

struct AlarmHub::Core {
  Core(const asio::any_io_executor& ex, std::shared_ptr<const Clock> c) : executor(ex), clock(std::move(c)) {}
  asio::any_io_executor executor;  // the waiting task's
  std::shared_ptr<const Clock> clock;
  std::mutex mu;
  std::vector<std::shared_ptr<WakeAlarm::Slot>> slots;
  std::optional<Clock::Instant> target;  // what the task waits for; none while it looks anew
  bool poked = false;                    // a look anew is on its way
  bool stopping = false;
  // The task's own, touched on its executor only.
  Notify wake;
  asio::cancellation_signal interrupt;
  bool sleeping = false;
};

namespace {

// Makes the hub's task look at the requests anew, on the task's executor:
// the interrupt may not be emitted from another thread.
void poke_hub(const std::shared_ptr<AlarmHub::Core>& core) {
  asio::dispatch(core->executor, [core] {
    if (core->sleeping) {
      core->interrupt.emit(asio::cancellation_type::terminal);
    } else {
      core->wake.notify_one();
    }
  });
}

asio::awaitable<void> raise_when_due(std::shared_ptr<AlarmHub::Core> core) {
  for (;;) {
    std::optional<Clock::Instant> at;
    {
      std::lock_guard lk(core->mu);
      if (core->stopping) co_return;
      core->poked = false;
      for (const auto& slot : core->slots) {
        if (slot->request && (!at || *slot->request < *at)) at = slot->request;
      }
      core->target = at;
    }
    if (!at) {
      auto op = core->wake.notified();
      co_await std::move(op);
      continue;
    }
    core->sleeping = true;
    // False: interrupted for an earlier instant or the stop.
    auto op = core->clock->sleep_until_or_cancelled(*at);
    const bool due = co_await std::move(op);
    core->sleeping = false;
    // An interrupt that came after the sleep was already due would otherwise cancel
    // the next wait.
    co_await asio::this_coro::reset_cancellation_state();
    if (!due) continue;
    bool all_ran = true;
    {
      // The tasks just woken ask for their next instants in their turns: a
      // sleep chosen after them is the one they want, where one chosen now
      // would be cut short at once. Those of the hub's executor run here, the
      // others are queued before the hub's next turn.
      WokenHere here(core->executor);
      {
        std::lock_guard lk(core->mu);
        core->target.reset();
        bool raised = false;
        for (const auto& slot : core->slots) {
          if (slot->request && *slot->request <= *at) {
            slot->request.reset();
            slot->flag.raise();
            raised = true;
          }
        }
        // Requests made before the hub looks anew need no poke: it reads them then.
        core->poked = raised;
      }
      here.run();
      all_ran = here.all_ran();
    }
    if (!all_ran) co_await asio::defer(core->executor, asio::use_awaitable);
  }
}

}  // namespace

AlarmHub::AlarmHub(const asio::any_io_executor& executor, std::shared_ptr<const Clock> clock)
    : core_(std::make_shared<Core>(executor, std::move(clock))) {
  asio::co_spawn(executor, raise_when_due(core_),
                 asio::bind_cancellation_slot(core_->interrupt.slot(), [keep = core_](std::exception_ptr) {}));
}

AlarmHub::~AlarmHub() {
  {
    std::lock_guard lk(core_->mu);
    core_->stopping = true;
  }
  poke_hub(core_);
}

WakeAlarm::WakeAlarm(const asio::any_io_executor& executor, std::shared_ptr<const Clock> clock)
    : WakeAlarm(std::make_shared<AlarmHub>(executor, std::move(clock))) {}

WakeAlarm::WakeAlarm(std::shared_ptr<AlarmHub> hub) : hub_(std::move(hub)), slot_(std::make_shared<Slot>()) {
  std::lock_guard lk(hub_->core()->mu);
  hub_->core()->slots.push_back(slot_);
}

WakeAlarm::~WakeAlarm() {
  auto& core = *hub_->core();
  std::lock_guard lk(core.mu);
  std::erase(core.slots, slot_);
}

const ReadyFlag& WakeAlarm::source() const { return slot_->flag; }

void WakeAlarm::request(Instant at) {
  armed_ = at;
  const auto& core = hub_->core();
  bool poke = false;
  {
    std::lock_guard lk(core->mu);
    slot_->request = at;
    if (!core->poked && (!core->target || at < *core->target)) {
      core->poked = true;
      poke = true;
    }
  }
  if (poke) poke_hub(core);
}

void WakeAlarm::arm(Instant at) {
  if (armed_ && *armed_ <= at) return;
  request(at);
}

void WakeAlarm::follow(std::optional<Instant> at) {
  if (armed_ == at) return;
  if (at) {
    request(*at);
    return;
  }
  armed_.reset();
  std::lock_guard lk(hub_->core()->mu);
  slot_->request.reset();
}

void WakeAlarm::take() {
  slot_->flag.take();
  armed_.reset();
}

}  // namespace tolv::rt
