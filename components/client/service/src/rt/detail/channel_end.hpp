#pragma once

// One end of a channel (a sender or a receiver): a share of the channel's core
// plus the bookkeeping every end does the same way. `Ends` says what an end
// does to the core:
//
//   static void leave(Core&) noexcept;  // the end goes: destroyed or assigned over
//   static void join(Core&);            // optional: a copy of the end was made
//
// Ends with `join` are copyable; the others move only. A moved-from end holds
// nothing and does nothing when it goes.

#include <memory>
#include <mutex>
#include <utility>

namespace tolv::rt::detail {

template <class Core, class Ends>
class ChannelEnd {
  static constexpr bool kCopyable = requires(Core& c) { Ends::join(c); };

 public:
  explicit ChannelEnd(std::shared_ptr<Core> core) noexcept : core_(std::move(core)) {}

  ChannelEnd(const ChannelEnd& other)
    requires kCopyable
      : core_(other.core_) {
    Ends::join(*core_);
  }
  ChannelEnd& operator=(const ChannelEnd& other)
    requires kCopyable
  {
    if (this != &other) {
      ChannelEnd copy(other);
      std::swap(core_, copy.core_);
    }
    return *this;
  }
  ChannelEnd(ChannelEnd&&) noexcept = default;
  ChannelEnd& operator=(ChannelEnd&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~ChannelEnd() { release(); }

  // The core without leaving it: the end is used up.
  std::shared_ptr<Core> take() noexcept { return std::move(core_); }

  Core* operator->() const noexcept { return core_.get(); }
  Core& operator*() const noexcept { return *core_; }
  Core* get() const noexcept { return core_.get(); }
  const std::shared_ptr<Core>& shared() const noexcept { return core_; }
  explicit operator bool() const noexcept { return core_ != nullptr; }

 private:
  void release() noexcept {
    if (core_) {
      Ends::leave(*core_);
      core_.reset();
    }
  }

  std::shared_ptr<Core> core_;
};

// Copyable senders counted in `Core::senders` (under `Core::mu`); the last
// one to go calls `Core::senders_gone_locked()`.
template <class Core>
struct CountedSenders {
  static void join(Core& c) {
    std::lock_guard lk(c.mu);
    ++c.senders;
  }
  static void leave(Core& c) noexcept {
    std::lock_guard lk(c.mu);
    if (--c.senders == 0) {
      c.senders_gone_locked();
    }
  }
};

}  // namespace tolv::rt::detail
