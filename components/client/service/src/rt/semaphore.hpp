#pragma once

// Semaphore: a counting semaphore whose permits are taken without waiting and
// handed back by their owner going away.
//
//   rt::Semaphore slots(8);                    // shared by copies
//   std::optional<rt::Semaphore::Permit> p = slots.try_acquire();
//   if (!p) refuse();                          // none free: nothing was taken
//   run(std::move(*p));                        // the permit returns when dropped
//
// A permit keeps the semaphore's state alive, so it may outlive every handle.
// Any thread; lock-free.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace tolv::rt {

class Semaphore {
  struct Core {
    explicit Core(std::size_t permits) : available(permits) {}
    std::atomic<std::size_t> available;
  };

 public:
  explicit Semaphore(std::size_t permits) : core_(std::make_shared<Core>(permits)) {}

  // Move only; holds one permit until destroyed or moved from.
  class Permit {
   public:
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        core_ = std::move(other.core_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    void release() noexcept {
      if (core_) core_->available.fetch_add(1, std::memory_order_acq_rel);
      core_.reset();
    }
    std::shared_ptr<Core> core_;
  };

  // One permit now, or none when all are taken; never waits.
  [[nodiscard]] std::optional<Permit> try_acquire() const {
    std::size_t free = core_->available.load(std::memory_order_acquire);
    while (free != 0) {
      if (core_->available.compare_exchange_weak(free, free - 1, std::memory_order_acq_rel,
                                                 std::memory_order_acquire)) {
        return Permit(core_);
      }
    }
    return std::nullopt;
  }

  [[nodiscard]] std::size_t available() const noexcept { return core_->available.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tolv::rt
