#pragma once

// Fair async read-write lock. Requests are served in arrival order: a waiting
// writer holds back readers that come after it, and readers queued together
// enter together. A read() or write() cancelled while waiting acquires nothing
// and lets the requests behind it proceed.
//
//   rt::RwLock lock;
//   { auto r = co_await lock.read();  ... }      // shared
//   { auto w = co_await lock.write(); ... }      // exclusive

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace tolv::rt {

class RwLock {
 public:
  struct State;

  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : state_(std::move(other.state_)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { unlock(); }
    void unlock() noexcept;
    bool owns_lock() const noexcept { return state_ != nullptr; }

   private:
    friend class RwLock;
    explicit ReadGuard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept : state_(std::move(other.state_)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() { unlock(); }
    void unlock() noexcept;
    bool owns_lock() const noexcept { return state_ != nullptr; }

   private:
    friend class RwLock;
    explicit WriteGuard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  RwLock();
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolv::rt
