#include "rt/detail/async_waiter.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace tolv::rt::detail {

// Knows every waiter of one execution context that may hold a suspended
// coroutine's handler. When the context shuts down, those handlers are
// destroyed like asio destroys its own pending operations, so suspended
// coroutine frames are released instead of leaked.
class WaitRegistry : public boost::asio::execution_context::service {
 public:
  using key_type = WaitRegistry;
  static inline boost::asio::execution_context::id id;

  explicit WaitRegistry(boost::asio::execution_context& ctx) : service(ctx) {}

  void add(AsyncWaiter* w) {
    std::lock_guard lk(mu_);
    w->registry_ = this;
    w->reg_prev_ = nullptr;
    w->reg_next_ = head_;
    if (head_ != nullptr) {
      head_->reg_prev_ = w;
    }
    head_ = w;
  }

  void remove(AsyncWaiter* w) {
    std::lock_guard lk(mu_);
    if (w->registry_ != this) {
      return;
    }
    if (w->reg_prev_ != nullptr) {
      w->reg_prev_->reg_next_ = w->reg_next_;
    } else {
      head_ = w->reg_next_;
    }
    if (w->reg_next_ != nullptr) {
      w->reg_next_->reg_prev_ = w->reg_prev_;
    }
    w->registry_ = nullptr;
  }

 private:
  void shutdown() override {
    AsyncWaiter* list = nullptr;
    {
      std::lock_guard lk(mu_);
      list = std::exchange(head_, nullptr);
      for (AsyncWaiter* w = list; w != nullptr; w = w->reg_next_) {
        w->registry_ = nullptr;
      }
    }
    while (list != nullptr) {
      AsyncWaiter* next = list->reg_next_;
      list->abandon();
      list = next;
    }
  }

  std::mutex mu_;
  AsyncWaiter* head_ = nullptr;
};

// The posted resumption. Invoking it resumes the waiting coroutine; destroying
// it unrun (the context shut down) destroys the coroutine's handler instead.
struct Resume {
  AsyncWaiter* waiter;
  boost::system::error_code ec;

  Resume(AsyncWaiter* w, boost::system::error_code e) noexcept : waiter(w), ec(e) {}
  Resume(Resume&& other) noexcept : waiter(std::exchange(other.waiter, nullptr)), ec(other.ec) {}
  Resume& operator=(Resume&&) = delete;
  ~Resume() {
    if (AsyncWaiter* w = std::exchange(waiter, nullptr)) {
      w->drop();
    }
  }

  void operator()() {
    AsyncWaiter* w = std::exchange(waiter, nullptr);
    WokenHere here(w->ex_);
    // The coroutine may destroy the waiter once resumed.
    w->handler_.invoke(ec);
    here.run();
  }
};

namespace {
thread_local WokenHere* current_woken_here = nullptr;
}  // namespace

WokenHere::WokenHere(const boost::asio::any_io_executor& ex) noexcept : ex_(ex), outer_(current_woken_here) {
  current_woken_here = this;
}

WokenHere::~WokenHere() {
  current_woken_here = outer_;
  while (count_ > 0) {
    const Held next = pop();
    next.waiter->post_resume(next.ec);
  }
}

void WokenHere::run() {
  for (int turn = 0; turn < kTurns && count_ > 0; ++turn) {
    const Held next = pop();
    // The coroutine may destroy the waiter once resumed.
    next.waiter->handler_.invoke(next.ec);
  }
}

bool WokenHere::hold(AsyncWaiter* waiter, boost::system::error_code ec) noexcept {
  if (waiter->ex_ == ex_ && count_ < kHeld) {
    held_[(first_ + count_) % kHeld] = {waiter, ec};
    ++count_;
    return true;
  }
  queued_ = true;
  return false;
}

WokenHere::Held WokenHere::pop() noexcept {
  const Held next = held_[first_];
  first_ = (first_ + 1) % kHeld;
  --count_;
  return next;
}

namespace {

// Queues `fn` on `ex`, taking the operation's memory from `arena` when the
// executor lets us choose the allocator. A resumption is the waker's
// continuation: woken from a thread of the same context, it runs on that
// thread once the waker's handler returns instead of waking an idle thread
// for it (a futex call and a context switch each time).
void post_with_arena(const boost::asio::any_io_executor& ex, Resume fn, PostArena& arena) {
  using IoExecutor = boost::asio::io_context::executor_type;
  namespace execution = boost::asio::execution;
  ArenaAllocator<void> alloc(&arena);
  if (const auto* io = ex.target<IoExecutor>()) {
    boost::asio::require(*io, execution::blocking.never, execution::relationship.continuation,
                         execution::allocator(alloc))
        .execute(std::move(fn));
    return;
  }
  if (const auto* strand = ex.target<boost::asio::strand<IoExecutor>>()) {
    boost::asio::require(*strand, execution::blocking.never, execution::relationship.continuation,
                         execution::allocator(alloc))
        .execute(std::move(fn));
    return;
  }
  boost::asio::defer(ex, std::move(fn));
}

}  // namespace

AsyncWaiter::~AsyncWaiter() {
  if (linked && mu_ != nullptr) {
    std::lock_guard lk(*mu_);
    if (linked) {
      list_->remove(this);
    }
  }
  handler_.reset();
  if (registry_ != nullptr) {
    registry_->remove(this);
  }
}

void AsyncWaiter::prepare(const boost::asio::any_io_executor& ex) {
  ex_ = ex;
  if (registry_ != nullptr) {
    return;
  }
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  boost::asio::use_service<WaitRegistry>(ctx).add(this);
}

void AsyncWaiter::track_work() { work_ = boost::asio::prefer(ex_, boost::asio::execution::outstanding_work.tracked); }

void AsyncWaiter::post_resume(boost::system::error_code ec) noexcept {
  if (WokenHere* here = current_woken_here; here != nullptr && here->hold(this, ec)) return;
  post_with_arena(ex_, Resume(this, ec), arena_);
}

void AsyncWaiter::complete(boost::system::error_code ec) noexcept {
  // The posted resumption counts as outstanding work before ours is released.
  boost::asio::any_io_executor work = std::move(work_);
  post_resume(ec);
}

void AsyncWaiter::wake_ok(WaitNode* n) noexcept { static_cast<AsyncWaiter*>(n)->complete({}); }

void AsyncWaiter::cancel() noexcept {
  if (mu_ == nullptr) {
    return;
  }
  std::lock_guard lk(*mu_);
  if (!linked) {
    return;
  }
  list_->remove(this);
  // Once completed, the waiter may be gone: read what we need first.
  auto* const on_cancel = on_cancel_;
  void* const ctx = on_cancel_ctx_;
  complete(boost::asio::error::operation_aborted);
  if (on_cancel != nullptr) {
    on_cancel(ctx);
  }
}

void AsyncWaiter::drop() noexcept {
  // The frame that holds this waiter, and our arena with it, goes with the
  // handler: first every operation living in the arena has to be gone.
  arena_.retire(&AsyncWaiter::release_handler, this);
}

void AsyncWaiter::release_handler(void* self) noexcept {
  // Destroying the handler may destroy the frame that holds this waiter:
  // it must not be destroyed in place.
  HandlerStore handler;
  static_cast<AsyncWaiter*>(self)->handler_.move_to(handler);
}

void AsyncWaiter::abandon() noexcept {
  if (mu_ == nullptr) {
    return;
  }
  HandlerStore handler;
  boost::asio::any_io_executor work;
  {
    std::lock_guard lk(*mu_);
    if (!linked) {
      return;
    }
    list_->remove(this);
    handler_.move_to(handler);
    work = std::move(work_);
  }
  // Destroying the handler may destroy the frame that holds this waiter.
  handler.reset();
}

}  // namespace tolv::rt::detail
