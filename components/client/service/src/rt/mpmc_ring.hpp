#pragma once

// MpmcRing<T>: a bounded FIFO that any number of threads may push to and pop
// from at once without a lock. Storage is allocated once, in the constructor;
// push and pop never allocate.
//
//   rt::MpmcRing<Sample> ring(16384);
//   if (auto back = ring.push(s)) { /* full: `*back` was not stored */ }
//   ring.force_push(s, [](Sample&& old) { /* the oldest entry, displaced */ });
//   while (auto s = ring.pop()) { ... }
//
// Each slot carries a sequence number that says whether it is free for the
// push of a given position or holds the entry of that position (after
// D. Vyukov's bounded queue), so producers and consumers only contend on the
// head or tail counter. A thread stalled between claiming a position and
// publishing it delays only the consumer of that one slot.
//
// Unlike BoundedRing, which is single-owner, this one is safe to share; hold
// it by shared_ptr when several owners need it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace tolv::rt {

template <class T>
class MpmcRing {
 public:
  // `capacity` is clamped to at least 2: with one slot, a full slot's
  // sequence number would read as free for the next position.
  explicit MpmcRing(std::size_t capacity)
      : capacity_(capacity < 2 ? 2 : capacity), cells_(std::make_unique<Cell[]>(capacity_)) {
    for (std::size_t i = 0; i < capacity_; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  MpmcRing(const MpmcRing&) = delete;
  MpmcRing& operator=(const MpmcRing&) = delete;
  ~MpmcRing() {
    while (pop()) {
    }
  }

  // Appends `value`. When the ring is full nothing is stored and `value`
  // comes back.
  std::optional<T> push(T value) {
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    Cell* cell = nullptr;
    for (;;) {
      cell = &cells_[pos % capacity_];
      const std::size_t seq = cell->seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::intptr_t>(seq - pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return std::optional<T>(std::move(value));
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
    ::new (static_cast<void*>(cell->bytes)) T(std::move(value));
    cell->seq.store(pos + 1, std::memory_order_release);
    return std::nullopt;
  }

  // Removes and returns the oldest entry; none when empty.
  std::optional<T> pop() {
    std::size_t pos = head_.load(std::memory_order_relaxed);
    Cell* cell = nullptr;
    for (;;) {
      cell = &cells_[pos % capacity_];
      const std::size_t seq = cell->seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::intptr_t>(seq - (pos + 1));
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return std::nullopt;
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
    T* item = std::launder(reinterpret_cast<T*>(cell->bytes));
    std::optional<T> out(std::move(*item));
    item->~T();
    cell->seq.store(pos + capacity_, std::memory_order_release);
    return out;
  }

  // Appends `value`, making room by popping the oldest entries while the ring
  // is full. Every entry popped that way is handed to `on_displaced` (more
  // than one only when other producers refill the room first). Answers how
  // many were displaced.
  template <class OnDisplaced>
  std::size_t force_push(T value, OnDisplaced&& on_displaced) {
    std::size_t displaced = 0;
    std::optional<T> pending(std::move(value));
    for (;;) {
      pending = push(std::move(*pending));
      if (!pending) return displaced;
      if (auto oldest = pop()) {
        ++displaced;
        on_displaced(std::move(*oldest));
      }
    }
  }

  // Entries held at one moment: head and tail read as a pair, again while the
  // tail moved during the read.
  std::size_t size() const {
    for (;;) {
      const std::size_t tail = tail_.load(std::memory_order_acquire);
      const std::size_t head = head_.load(std::memory_order_acquire);
      if (tail_.load(std::memory_order_acquire) != tail) continue;
      if (tail <= head) return 0;
      const std::size_t n = tail - head;
      return n > capacity_ ? capacity_ : n;
    }
  }

  bool empty() const { return size() == 0; }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  struct Cell {
    std::atomic<std::size_t> seq{0};
    alignas(T) unsigned char bytes[sizeof(T)];
  };

  const std::size_t capacity_;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace tolv::rt
