#pragma once

// BoundedRing<T>: a fixed-capacity FIFO that never grows. When full, push()
// displaces the oldest entry and hands it back, so the caller can count or
// log what was dropped. Storage is allocated once, in the constructor.
// Not synchronised: one owner, or guard it with a lock.

#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace tolv::rt {

template <class T>
class BoundedRing {
 public:
  // `capacity` is clamped to at least 1.
  explicit BoundedRing(std::size_t capacity)
      : capacity_(capacity < 1 ? 1 : capacity),
        slots_(static_cast<Slot*>(::operator new(sizeof(Slot) * capacity_, std::align_val_t{alignof(Slot)}))) {}

  BoundedRing(const BoundedRing& other) : BoundedRing(other.capacity_) {
    for (std::size_t i = 0; i < other.size_; ++i) {
      push_back_unchecked(other[i]);
    }
  }
  BoundedRing& operator=(const BoundedRing& other) {
    if (this != &other) {
      BoundedRing copy(other);
      swap(copy);
    }
    return *this;
  }
  BoundedRing(BoundedRing&& other) noexcept
      : capacity_(other.capacity_),
        slots_(std::exchange(other.slots_, nullptr)),
        head_(std::exchange(other.head_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  BoundedRing& operator=(BoundedRing&& other) noexcept {
    if (this != &other) {
      BoundedRing moved(std::move(other));
      swap(moved);
    }
    return *this;
  }
  ~BoundedRing() {
    clear();
    if (slots_ != nullptr) {
      ::operator delete(slots_, std::align_val_t{alignof(Slot)});
    }
  }

  void swap(BoundedRing& other) noexcept {
    std::swap(capacity_, other.capacity_);
    std::swap(slots_, other.slots_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

  // Appends `value`; when full, first removes the oldest entry and returns it.
  std::optional<T> push(T value) {
    std::optional<T> displaced;
    if (size_ == capacity_) {
      displaced.emplace(std::move(*at(head_)));
      at(head_)->~T();
      head_ = next(head_);
      --size_;
    }
    push_back_unchecked(std::move(value));
    return displaced;
  }

  // Puts `value` before the oldest entry, so that it is taken next; when full,
  // first removes the newest entry and returns it.
  std::optional<T> push_front(T value) {
    std::optional<T> displaced;
    if (size_ == capacity_) {
      T* newest = at(wrap(head_ + size_ - 1));
      displaced.emplace(std::move(*newest));
      newest->~T();
      --size_;
    }
    head_ = head_ == 0 ? capacity_ - 1 : head_ - 1;
    ::new (static_cast<void*>(slots_[head_].bytes)) T(std::move(value));
    ++size_;
    return displaced;
  }

  // Removes and returns the oldest entry.
  std::optional<T> pop() {
    if (size_ == 0) {
      return std::nullopt;
    }
    std::optional<T> out(std::move(*at(head_)));
    at(head_)->~T();
    head_ = next(head_);
    --size_;
    return out;
  }

  // Oldest is index 0. Preconditions: i < size().
  T& operator[](std::size_t i) noexcept { return *at(wrap(head_ + i)); }
  const T& operator[](std::size_t i) const noexcept { return *at(wrap(head_ + i)); }
  T& front() noexcept { return (*this)[0]; }
  T& back() noexcept { return (*this)[size_ - 1]; }

  void clear() noexcept {
    while (size_ > 0) {
      at(head_)->~T();
      head_ = next(head_);
      --size_;
    }
    head_ = 0;
  }

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  bool full() const noexcept { return size_ == capacity_; }

  // Calls fn(entry) from oldest to newest.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (std::size_t i = 0; i < size_; ++i) {
      fn((*this)[i]);
    }
  }

 private:
  struct alignas(T) Slot {
    unsigned char bytes[sizeof(T)];
  };

  T* at(std::size_t i) noexcept { return std::launder(reinterpret_cast<T*>(slots_[i].bytes)); }
  const T* at(std::size_t i) const noexcept { return std::launder(reinterpret_cast<const T*>(slots_[i].bytes)); }
  std::size_t wrap(std::size_t i) const noexcept { return i >= capacity_ ? i - capacity_ : i; }
  std::size_t next(std::size_t i) const noexcept { return wrap(i + 1); }

  void push_back_unchecked(T value) {
    ::new (static_cast<void*>(slots_[wrap(head_ + size_)].bytes)) T(std::move(value));
    ++size_;
  }

  std::size_t capacity_;
  Slot* slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tolv::rt
