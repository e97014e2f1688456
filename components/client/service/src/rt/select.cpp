#include "rt/select.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "rt/detail/async_waiter.hpp"

namespace tolv::rt {

namespace {

struct Watcher : detail::WaitNode {
  Select::Core* core = nullptr;
  // A disabled branch wakes nobody: the scan that follows its enabling looks
  // at the source anyway.
  std::atomic<bool> enabled{true};
};

struct Branch {
  detail::SelectSource source;  // no state: a deadline branch
  Watcher watcher;
  bool enabled() const { return watcher.enabled.load(std::memory_order_relaxed); }
  std::optional<Select::Clock::time_point> deadline;
};

}  // namespace

struct Select::Core {
  // Re-arming cancels the pending wait, whose completion may still be queued
  // when the next wait starts.
  using TimerArena = detail::BasicPostArena<4, 192>;

  Core(const boost::asio::any_io_executor& ex, Order o) : timer(ex), order(o) {
    std::random_device rd;
    rng = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }

  // Something may have become ready: wake the waiting turn, or leave a note
  // for the next one. Called with a source's lock held; takes only ours.
  void signal() noexcept {
    std::lock_guard lk(mu);
    if (!waiters.wake_one()) {
      pending = true;
    }
  }

  std::uint64_t next_random() noexcept {
    // splitmix64
    std::uint64_t z = (rng += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  std::optional<std::size_t> scan() {
    const std::size_t n = branches.size();
    if (n == 0) {
      return std::nullopt;
    }
    std::size_t i = order == Order::random ? static_cast<std::size_t>(next_random() % n) : 0;
    std::optional<Clock::time_point> now;
    for (std::size_t k = 0; k < n; ++k) {
      Branch& b = *branches[i];
      if (b.enabled()) {
        if (!b.source.state) {
          if (b.deadline) {
            if (!now) {
              now = Clock::now();
            }
            if (*b.deadline <= *now) {
              b.deadline.reset();
              return i;
            }
          }
        } else if (b.source.ready(b.source.arg)) {
          return i;
        }
      }
      if (++i == n) {
        i = 0;
      }
    }
    return std::nullopt;
  }

  struct TimerHandler {
    std::shared_ptr<Core> core;
    std::uint64_t generation;

    using allocator_type = detail::ArenaAllocator<void, TimerArena>;
    allocator_type get_allocator() const noexcept { return allocator_type(&core->timer_arena); }

    void operator()(const boost::system::error_code& ec) const {
      if (generation == core->timer_generation.load(std::memory_order_acquire)) {
        core->timer_pending.store(false, std::memory_order_release);
      }
      if (!ec) {
        core->signal();
      }
    }
  };

  // Keeps a timer wait pending that ends no later than the earliest enabled
  // deadline. A pending wait for an earlier time is left alone (its wake-up
  // just leads to another scan); only a deadline earlier than the pending
  // wait re-arms, so timer operations do not pile up. Following later
  // deadlines, the pending wait is replaced or dropped instead.
  static void arm_timer(const std::shared_ptr<Core>& self) {
    Core& c = *self;
    std::optional<Clock::time_point> earliest;
    for (const auto& b : c.branches) {
      if (b->enabled() && !b->source.state && b->deadline && (!earliest || *b->deadline < *earliest)) {
        earliest = b->deadline;
      }
    }
    const bool pending = c.timer_pending.load(std::memory_order_acquire) && c.armed;
    if (!earliest) {
      if (c.follow_later && pending) {
        c.timer_pending.store(false, std::memory_order_release);
        c.armed.reset();
        c.timer.cancel();
      }
      return;
    }
    if (pending && (*c.armed == *earliest || (*c.armed < *earliest && !c.follow_later))) {
      return;
    }
    c.armed = earliest;
    const std::uint64_t generation = c.timer_generation.load(std::memory_order_relaxed) + 1;
    c.timer_generation.store(generation, std::memory_order_release);
    c.timer_pending.store(true, std::memory_order_release);
    c.timer.expires_at(*earliest);
    c.timer.async_wait(TimerHandler{self, generation});
  }

  static void on_watch(detail::WaitNode* n) noexcept {
    auto* w = static_cast<Watcher*>(n);
    // Pairs with the fence of set_enabled: a source made ready before the
    // branch was enabled is seen by the owner's scan, or its signal by us.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (w->enabled.load(std::memory_order_relaxed)) w->core->signal();
  }

  std::mutex mu;
  bool pending = false;
  detail::WaitList waiters;

  TimerArena timer_arena;
  boost::asio::steady_timer timer;
  // The time the pending wait ends at; only the select's task arms.
  std::optional<Clock::time_point> armed;
  std::atomic<bool> timer_pending{false};
  std::atomic<std::uint64_t> timer_generation{0};

  std::vector<std::unique_ptr<Branch>> branches;
  Order order;
  bool follow_later = false;
  std::uint64_t rng = 0;
};

Select::Select(const boost::asio::any_io_executor& ex, Order order) : core_(std::make_shared<Core>(ex, order)) {}

Select::~Select() {
  for (auto& b : core_->branches) {
    if (b->source.state) {
      b->source.state->detach_watcher(&b->watcher);
    }
  }
  core_->branches.clear();
  // A pending timer wait completes as cancelled and releases the core.
  core_->timer.cancel();
}

std::size_t Select::add_source(detail::SelectSource source) {
  auto b = std::make_unique<Branch>();
  b->source = std::move(source);
  b->watcher.core = core_.get();
  b->watcher.on_wake = &Core::on_watch;
  b->source.state->attach_watcher(&b->watcher);
  core_->branches.push_back(std::move(b));
  return core_->branches.size() - 1;
}

std::size_t Select::add_deadline() {
  core_->branches.push_back(std::make_unique<Branch>());
  return core_->branches.size() - 1;
}

void Select::set_deadline(std::size_t branch, Clock::time_point at) { core_->branches.at(branch)->deadline = at; }

void Select::clear_deadline(std::size_t branch) { core_->branches.at(branch)->deadline.reset(); }

void Select::set_enabled(std::size_t branch, bool enabled) {
  core_->branches.at(branch)->watcher.enabled.store(enabled, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void Select::follow_later_deadlines() { core_->follow_later = true; }

std::size_t Select::size() const noexcept { return core_->branches.size(); }

std::optional<std::size_t> Select::poll() { return core_->scan(); }

boost::asio::awaitable<std::size_t> Select::wait() {
  const std::shared_ptr<Core>& self = core_;
  Core& c = *self;
  detail::AsyncWaiter waiter;
  for (;;) {
    if (auto i = c.scan()) {
      co_return *i;
    }
    // Nothing could ever wake a wait over no enabled branch: that is a caller's fault.
    if (std::none_of(c.branches.begin(), c.branches.end(), [](const auto& b) { return b->enabled(); })) {
      throw std::logic_error("all branches are disabled and there is no else branch");
    }
    Core::arm_timer(self);
    {
      std::lock_guard lk(c.mu);
      if (std::exchange(c.pending, false)) {
        continue;
      }
    }
    co_await waiter.wait(c.mu, c.waiters, [&] { return std::exchange(c.pending, false); });
  }
}

}  // namespace tolv::rt
