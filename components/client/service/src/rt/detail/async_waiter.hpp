#pragma once

// The one suspension mechanism of the kit. A coroutine that must wait on a
// primitive keeps an AsyncWaiter in its own frame, queues it on the primitive's
// wait list and suspends. Waking is "dequeue and resume": the waker never hands
// over data, the resumed coroutine re-checks (or, for locks and notify, owns
// what the waker granted). Cancellation through the handler's cancellation slot
// dequeues the waiter under the same lock, so a wait ends either woken or
// cancelled, never both.
//
// Resumption is posted to the waiter's executor with memory from a small arena
// inside the waiter, so a wake-up from any thread allocates nothing when the
// coroutine runs on an io_context executor or a strand of one; a wake-up from
// a handler of the same executor may run it right after instead (WokenHere).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/system/error_code.hpp>

#include "rt/detail/wait_list.hpp"

namespace tolv::rt::detail {

// Fixed blocks for the operations asio creates when a completion is posted.
// Falls back to the heap when the blocks are busy or too small.
//
// An operation may outlive the handler it was made for: a strand's own
// operation sits in the context's queue while ours sits in the strand's, and a
// shutting-down context destroys them one queue at a time. An owner that wants
// to go away therefore retires the arena and goes only once every block is back.
template <std::size_t Blocks, std::size_t BlockSize = 128>
class BasicPostArena {
  static_assert(Blocks > 0 && Blocks < 32);

 public:
  static constexpr std::size_t kBlockSize = BlockSize;

  BasicPostArena() = default;
  BasicPostArena(const BasicPostArena&) = delete;
  BasicPostArena& operator=(const BasicPostArena&) = delete;

  void* allocate(std::size_t size, std::size_t align) {
    if (size <= kBlockSize && align <= alignof(std::max_align_t)) {
      for (std::size_t i = 0; i < Blocks; ++i) {
        if ((state_.fetch_or(bit(i), std::memory_order_acquire) & bit(i)) == 0) {
          return blocks_[i].bytes;
        }
      }
    }
    return ::operator new(size);
  }

  void deallocate(void* p) noexcept {
    for (std::size_t i = 0; i < Blocks; ++i) {
      if (p == blocks_[i].bytes) {
        const std::uint32_t before = state_.fetch_and(~bit(i), std::memory_order_acq_rel);
        if (before == (kRetired | bit(i))) {
          // The last block of a retired arena: the owner may go, and the
          // arena with it, so nothing here is touched after the call.
          on_idle_(on_idle_ctx_);
        }
        return;
      }
    }
    ::operator delete(p);
  }

  // Calls `fn(ctx)` once no block is in use: now, or from the deallocate that
  // returns the last one. Nothing may be allocated afterwards.
  void retire(void (*fn)(void*) noexcept, void* ctx) noexcept {
    on_idle_ = fn;
    on_idle_ctx_ = ctx;
    if ((state_.fetch_or(kRetired, std::memory_order_acq_rel) & ~kRetired) == 0) {
      fn(ctx);
    }
  }

 private:
  static constexpr std::uint32_t kRetired = 1u << 31;
  static constexpr std::uint32_t bit(std::size_t i) noexcept { return 1u << i; }

  struct alignas(std::max_align_t) Block {
    unsigned char bytes[kBlockSize];
  };
  Block blocks_[Blocks];
  // One bit per block in use, and kRetired.
  std::atomic<std::uint32_t> state_{0};
  void (*on_idle_)(void*) noexcept = nullptr;
  void* on_idle_ctx_ = nullptr;
};

// A posted resumption needs at most two operations at a time (a strand's own
// and ours).
using PostArena = BasicPostArena<2>;

template <class T, class Arena = PostArena>
class ArenaAllocator {
 public:
  using value_type = T;
  template <class U>
  struct rebind {
    using other = ArenaAllocator<U, Arena>;
  };

  explicit ArenaAllocator(Arena* arena) noexcept : arena_(arena) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U, Arena>& other) noexcept : arena_(other.arena()) {}

  T* allocate(std::size_t n) { return static_cast<T*>(arena_->allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, std::size_t) noexcept { arena_->deallocate(p); }

  Arena* arena() const noexcept { return arena_; }

  template <class U>
  bool operator==(const ArenaAllocator<U, Arena>& other) const noexcept {
    return arena_ == other.arena();
  }

 private:
  Arena* arena_;
};

// Type-erased storage for one completion handler of signature void(error_code).
class HandlerStore {
 public:
  HandlerStore() = default;
  HandlerStore(const HandlerStore&) = delete;
  HandlerStore& operator=(const HandlerStore&) = delete;
  ~HandlerStore() { reset(); }

  bool has_value() const noexcept { return ops_ != nullptr; }

  template <class Handler>
  void emplace(Handler&& handler) {
    using H = std::decay_t<Handler>;
    if constexpr (sizeof(H) <= kInline && alignof(H) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<H>) {
      obj_ = ::new (static_cast<void*>(buf_)) H(std::forward<Handler>(handler));
      ops_ = &kOps<H, true>;
    } else {
      obj_ = new H(std::forward<Handler>(handler));
      ops_ = &kOps<H, false>;
    }
  }

  // Takes the handler out and invokes it; the store is empty before the call,
  // and whatever owns the store may be gone after it.
  void invoke(boost::system::error_code ec) {
    const Ops* ops = std::exchange(ops_, nullptr);
    ops->invoke(obj_, ec);
  }

  // Moves the handler into `dst` (empty), so it can be destroyed outside the
  // waiter that held it.
  void move_to(HandlerStore& dst) noexcept {
    if (const Ops* ops = std::exchange(ops_, nullptr)) {
      ops->move(obj_, dst);
    }
  }

  // Destroys the handler without invoking it.
  void reset() noexcept {
    if (const Ops* ops = std::exchange(ops_, nullptr)) {
      ops->destroy(obj_);
    }
  }

 private:
  static constexpr std::size_t kInline = 64;

  struct Ops {
    void (*invoke)(void*, boost::system::error_code);
    void (*destroy)(void*) noexcept;
    void (*move)(void*, HandlerStore&) noexcept;
  };

  template <class H, bool Inline>
  static H take(void* p) {
    H* h = static_cast<H*>(p);
    H out(std::move(*h));
    if constexpr (Inline) {
      h->~H();
    } else {
      delete h;
    }
    return out;
  }

  template <class H, bool Inline>
  static void do_invoke(void* p, boost::system::error_code ec) {
    H h = take<H, Inline>(p);
    std::move(h)(ec);
  }

  template <class H, bool Inline>
  static void do_destroy(void* p) noexcept {
    if constexpr (Inline) {
      static_cast<H*>(p)->~H();
    } else {
      delete static_cast<H*>(p);
    }
  }

  template <class H, bool Inline>
  static void do_move(void* p, HandlerStore& dst) noexcept {
    if constexpr (Inline) {
      dst.emplace(take<H, Inline>(p));
    } else {
      dst.obj_ = p;
      dst.ops_ = &kOps<H, false>;
    }
  }

  template <class H, bool Inline>
  static constexpr Ops kOps = {&do_invoke<H, Inline>, &do_destroy<H, Inline>, &do_move<H, Inline>};

  alignas(std::max_align_t) unsigned char buf_[kInline];
  void* obj_ = nullptr;
  const Ops* ops_ = nullptr;
};

class WaitRegistry;
class AsyncWaiter;

// While a handler runs, holds the resumptions it wakes on its own executor, to
// be run on this thread once the handler is done, instead of queued: a queued
// one waits behind the reactor, which first polls for I/O (a system call)
// because a handler is pending. Resumptions run here may wake more on the same
// executor; a bounded number of turns runs, the rest is queued. A scope must
// not outlive the handler's turn (no co_await inside it).
class WokenHere {
 public:
  explicit WokenHere(const boost::asio::any_io_executor& ex) noexcept;
  WokenHere(const WokenHere&) = delete;
  WokenHere& operator=(const WokenHere&) = delete;
  // Queues what is still held (run() was left by an exception, or not called).
  ~WokenHere();

  // Call once the handler holds no lock.
  void run();
  // Every resumption woken in this scope has run: none is held or was queued.
  bool all_ran() const noexcept { return count_ == 0 && !queued_; }

 private:
  friend class AsyncWaiter;
  static constexpr int kTurns = 8;
  static constexpr std::size_t kHeld = 4;

  struct Held {
    AsyncWaiter* waiter;
    boost::system::error_code ec;
  };

  // Keeps a resumption of our executor while there is room; false when it is to be queued.
  bool hold(AsyncWaiter* waiter, boost::system::error_code ec) noexcept;
  Held pop() noexcept;

  boost::asio::any_io_executor ex_;
  Held held_[kHeld]{};
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  bool queued_ = false;
  WokenHere* outer_;
};

class AsyncWaiter : public WaitNode {
 public:
  AsyncWaiter() noexcept { on_wake = &AsyncWaiter::wake_ok; }
  AsyncWaiter(const AsyncWaiter&) = delete;
  AsyncWaiter& operator=(const AsyncWaiter&) = delete;
  ~AsyncWaiter();

  // An operation to co_await. Under `mu`, `ready()` is asked first: true ends
  // the wait at once (posted). Otherwise the waiter joins `list` until a waker
  // dequeues it (normal completion) or the awaiting coroutine is cancelled
  // (completes with operation_aborted, which a coroutine sees as an exception).
  // The waiter may be reused for another wait once this one has completed.
  template <class Ready>
  auto wait(std::mutex& mu, WaitList& list, Ready&& ready) {
    return boost::asio::async_initiate<const boost::asio::deferred_t&, void(boost::system::error_code)>(
        Initiation<std::remove_reference_t<Ready>>{this, &mu, &list, &ready}, boost::asio::deferred);
  }

  // Called, with the primitive's lock held, after a cancelled wait left the
  // list (a lock re-grants what the departed waiter was holding up).
  void set_on_cancel(void (*fn)(void*) noexcept, void* ctx) noexcept {
    on_cancel_ = fn;
    on_cancel_ctx_ = ctx;
  }

  // Called by WaitRegistry when the execution context shuts down.
  void abandon() noexcept;
  // Called when a posted resumption is destroyed unrun (its context shut down).
  void drop() noexcept;

 private:
  friend class WaitRegistry;
  friend struct Resume;
  friend class WokenHere;

  template <class Ready>
  struct Initiation {
    AsyncWaiter* self;
    std::mutex* mu;
    WaitList* list;
    Ready* ready;

    template <class Handler>
    void operator()(Handler&& handler) const {
      self->start(*mu, *list, *ready, std::forward<Handler>(handler));
    }
  };

  struct CancelHandler {
    AsyncWaiter* self;
    void operator()(boost::asio::cancellation_type type) const {
      using boost::asio::cancellation_type;
      if ((type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) !=
          cancellation_type::none) {
        self->cancel();
      }
    }
  };

  template <class Ready, class Handler>
  void start(std::mutex& mu, WaitList& list, Ready& ready, Handler&& handler) {
    prepare(boost::asio::get_associated_executor(handler));
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    std::unique_lock lk(mu);
    mu_ = &mu;
    list_ = &list;
    handler_.emplace(std::forward<Handler>(handler));
    if (ready()) {
      post_resume({});
      return;
    }
    track_work();
    list.push_back(this);
    if (slot.is_connected()) {
      slot.template emplace<CancelHandler>(CancelHandler{this});
    }
  }

  // Remembers the executor and makes sure the context's registry knows us.
  void prepare(const boost::asio::any_io_executor& ex);
  void track_work();
  void cancel() noexcept;
  void complete(boost::system::error_code ec) noexcept;
  void post_resume(boost::system::error_code ec) noexcept;
  static void wake_ok(WaitNode* n) noexcept;
  static void release_handler(void* self) noexcept;

  std::mutex* mu_ = nullptr;
  WaitList* list_ = nullptr;
  void (*on_cancel_)(void*) noexcept = nullptr;
  void* on_cancel_ctx_ = nullptr;
  HandlerStore handler_;
  boost::asio::any_io_executor ex_;
  // A copy of ex_ that counts as outstanding work while we wait, like asio's
  // own pending operations do.
  boost::asio::any_io_executor work_;
  PostArena arena_;

  // Registry links: which waiters of an execution context may hold handlers.
  WaitRegistry* registry_ = nullptr;
  AsyncWaiter* reg_prev_ = nullptr;
  AsyncWaiter* reg_next_ = nullptr;
};

}  // namespace tolv::rt::detail
