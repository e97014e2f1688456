#pragma once

// DeadlineScheduler<T>: a bounded min-heap of items keyed by a monotonic
// deadline. Storage for `capacity` entries is reserved at construction and
// nothing grows afterwards, so the data plane schedules without allocating.
//
// Entries compare by deadline only: two entries with the same deadline leave
// in whatever order the heap yields. Single owner, not synchronised.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

namespace tolv::overlay_protocol {

using Deadline = std::chrono::steady_clock::time_point;

// What next_deadline() answers for an empty scheduler: a timer armed with it
// never fires in practice.
inline constexpr std::chrono::seconds kIdleDeadlineAhead{86400};

template <class T>
class DeadlineScheduler {
 public:
  struct Entry {
    T item;
    Deadline deadline;
  };

  explicit DeadlineScheduler(std::size_t capacity) : capacity_(capacity) { heap_.reserve(capacity); }

  // Inserts the item; when `capacity` entries wait already, changes nothing
  // and hands the item back.
  std::expected<void, T> schedule_at(T item, Deadline deadline) {
    if (heap_.size() >= capacity_) return std::unexpected(std::move(item));
    heap_.push_back(Entry{std::move(item), deadline});
    sift_up(heap_.size() - 1);
    return {};
  }

  // Due at `now` + `delay`. A full scheduler drops the item and answers false.
  bool push(T item, std::chrono::nanoseconds delay, Deadline now = std::chrono::steady_clock::now()) {
    return schedule_at(std::move(item), now + delay).has_value();
  }

  // Removes and returns the earliest entry when its deadline is at or before
  // `now`; otherwise nothing changes.
  std::optional<Entry> pop_due(Deadline now) {
    if (heap_.empty() || heap_.front().deadline > now) return std::nullopt;
    Entry root = std::move(heap_.front());
    Entry last = std::move(heap_.back());
    heap_.pop_back();
    if (!heap_.empty()) {
      heap_.front() = std::move(last);
      sift_down_to_bottom_then_up();
    }
    return root;
  }

  // The earliest deadline; one day after `now` when empty.
  Deadline next_deadline(Deadline now = std::chrono::steady_clock::now()) const {
    return heap_.empty() ? now + kIdleDeadlineAhead : heap_.front().deadline;
  }

  std::size_t len() const { return heap_.size(); }
  bool is_empty() const { return heap_.empty(); }
  std::size_t capacity() const { return capacity_; }
  // Drops every item; the reserved storage stays.
  void clear() { heap_.clear(); }

  // Entries in storage order.
  const std::vector<Entry>& entries() const { return heap_; }

 private:
  static std::size_t parent(std::size_t i) { return (i - 1) / 2; }

  void sift_up(std::size_t pos) {
    Entry moving = std::move(heap_[pos]);
    while (pos > 0 && moving.deadline < heap_[parent(pos)].deadline) {
      heap_[pos] = std::move(heap_[parent(pos)]);
      pos = parent(pos);
    }
    heap_[pos] = std::move(moving);
  }

  // The new root goes down along the earlier children to a leaf, then back
  // up as far as it belongs: fewer comparisons than a plain sift-down.
  void sift_down_to_bottom_then_up() {
    const std::size_t end = heap_.size();
    Entry moving = std::move(heap_[0]);
    std::size_t pos = 0;
    std::size_t child = 1;
    while (child + 1 < end) {
      if (heap_[child + 1].deadline < heap_[child].deadline) ++child;
      heap_[pos] = std::move(heap_[child]);
      pos = child;
      child = 2 * pos + 1;
    }
    if (child + 1 == end) {
      heap_[pos] = std::move(heap_[child]);
      pos = child;
    }
    heap_[pos] = std::move(moving);
    sift_up(pos);
  }

  std::size_t capacity_;
  std::vector<Entry> heap_;
};

}  // namespace tolv::overlay_protocol
