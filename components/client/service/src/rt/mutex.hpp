#pragma once

// Async mutex for tasks that must hold a lock across co_await. Fair: the lock
// passes to waiters in arrival order. A lock() that is cancelled while waiting
// acquires nothing.
//
//   rt::Mutex m;
//   {
//     auto guard = co_await m.lock();
//     co_await write_file();
//   }                                    // released here (or guard.unlock())
//
// For short critical sections without co_await inside, a std::mutex (or a
// PoisonLock) is the better tool.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace tolv::rt {

class Mutex {
 public:
  struct State;

  class Guard {
   public:
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    void unlock() noexcept;
    bool owns_lock() const noexcept { return state_ != nullptr; }

   private:
    friend class Mutex;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  boost::asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolv::rt
