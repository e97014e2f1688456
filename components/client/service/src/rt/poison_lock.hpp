#pragma once

// Synchronous locks that remember a holder that unwound by an exception.
// A poisoned lock still works: every later guard reports poisoned() so the
// caller can log its own warning and go on using the data.
//
//   rt::PoisonRwLock<Control> control;
//   {
//     auto w = control.write();
//     if (w.poisoned()) { /* warn "control lock poisoned setting ready" */ }
//     w->lifecycle = Lifecycle::ready;
//   }
//   auto r = control.read();   // shared; r.poisoned() likewise
//
// PoisonLock<T> is the exclusive form. Only exclusive (write) holders poison
// the lock. Meant for short critical sections: never hold a guard across co_await.

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tolv::rt {

template <class T>
class PoisonLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), poisoned_(other.poisoned_), unwinding_(other.unwinding_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (lock_ != nullptr) {
        if (std::uncaught_exceptions() > unwinding_) {
          lock_->poisoned_ = true;
        }
        lock_->mu_.unlock();
      }
    }

    // The lock carried the poison mark when this guard took it.
    bool poisoned() const noexcept { return poisoned_; }
    T& operator*() const noexcept { return lock_->data_; }
    T* operator->() const noexcept { return &lock_->data_; }

   private:
    friend class PoisonLock;
    explicit Guard(PoisonLock* l) : lock_(l), poisoned_(l->poisoned_), unwinding_(std::uncaught_exceptions()) {}
    PoisonLock* lock_;
    bool poisoned_;
    int unwinding_;
  };

  template <class... Args>
  explicit PoisonLock(Args&&... args) : data_(std::forward<Args>(args)...) {}
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;

  [[nodiscard]] Guard lock() {
    mu_.lock();
    return Guard(this);
  }

  bool is_poisoned() const {
    std::lock_guard lk(mu_);
    return poisoned_;
  }

 private:
  mutable std::mutex mu_;
  bool poisoned_ = false;
  T data_;
};

template <class T>
class PoisonRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)), poisoned_(other.poisoned_) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ReadGuard(const ReadGuard&) = delete;
    ~ReadGuard() {
      if (lock_ != nullptr) {
        lock_->mu_.unlock_shared();
      }
    }

    bool poisoned() const noexcept { return poisoned_; }
    const T& operator*() const noexcept { return lock_->data_; }
    const T* operator->() const noexcept { return &lock_->data_; }

   private:
    friend class PoisonRwLock;
    explicit ReadGuard(const PoisonRwLock* l)
        : lock_(l), poisoned_(l->poisoned_.load(std::memory_order_relaxed)) {}
    const PoisonRwLock* lock_;
    bool poisoned_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), poisoned_(other.poisoned_), unwinding_(other.unwinding_) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    WriteGuard(const WriteGuard&) = delete;
    ~WriteGuard() {
      if (lock_ != nullptr) {
        if (std::uncaught_exceptions() > unwinding_) {
          lock_->poisoned_.store(true, std::memory_order_relaxed);
        }
        lock_->mu_.unlock();
      }
    }

    bool poisoned() const noexcept { return poisoned_; }
    T& operator*() const noexcept { return lock_->data_; }
    T* operator->() const noexcept { return &lock_->data_; }

   private:
    friend class PoisonRwLock;
    explicit WriteGuard(PoisonRwLock* l)
        : lock_(l), poisoned_(l->poisoned_.load(std::memory_order_relaxed)), unwinding_(std::uncaught_exceptions()) {}
    PoisonRwLock* lock_;
    bool poisoned_;
    int unwinding_;
  };

  template <class... Args>
  explicit PoisonRwLock(Args&&... args) : data_(std::forward<Args>(args)...) {}
  PoisonRwLock(const PoisonRwLock&) = delete;
  PoisonRwLock& operator=(const PoisonRwLock&) = delete;

  [[nodiscard]] ReadGuard read() const {
    mu_.lock_shared();
    return ReadGuard(this);
  }

  [[nodiscard]] WriteGuard write() {
    mu_.lock();
    return WriteGuard(this);
  }

  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }

 private:
  mutable std::shared_mutex mu_;
  // Written only under the exclusive lock; atomic because shared holders read it together.
  std::atomic<bool> poisoned_{false};
  T data_;
};

}  // namespace tolv::rt
