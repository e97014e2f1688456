#pragma once

// DelayedPacketScheduler<P>: packets waiting for their send time. The packets
// sit in a fixed table of slots and never move while they wait; the deadline
// heap orders only (slot, deadline) pairs. Free slots form a stack: a fresh
// scheduler hands out slots 0, 1, 2, ... and a freed slot is the next one
// taken. All storage is allocated at construction, and a slot's memory is
// first written when a packet takes it, so a table sized for bursts costs
// resident memory only for the slots traffic has used. Single owner.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "networking/overlay-protocol/scheduler.hpp"

namespace tolv::overlay_protocol {

// A broken invariant of the scheduler; it stops the data-plane loop.
class SchedulerInvariantViolation : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

template <class P>
class DelayedPacketScheduler {
 public:
  explicit DelayedPacketScheduler(std::size_t capacity)
      : scheduler_(capacity),
        slots_(std::make_unique_for_overwrite<Slot[]>(capacity)),
        engaged_(capacity, false),
        capacity_(capacity) {
    free_.reserve(capacity);
    for (std::size_t slot = capacity; slot > 0; --slot) free_.push_back(static_cast<std::uint32_t>(slot - 1));
  }
  ~DelayedPacketScheduler() {
    for (std::size_t slot = 0; slot < capacity_; ++slot) {
      if (engaged_[slot]) packet_at(slot).~P();
    }
  }
  DelayedPacketScheduler(const DelayedPacketScheduler&) = delete;
  DelayedPacketScheduler& operator=(const DelayedPacketScheduler&) = delete;

  bool has_free_slot() const { return !free_.empty(); }
  // The slot the next packet takes; none when all are in use.
  std::optional<std::size_t> next_free_slot() const {
    if (free_.empty()) return std::nullopt;
    return free_.back();
  }

  // Stores the packet until `deadline`; without a free slot hands it back.
  std::expected<void, P> schedule(P packet, Deadline deadline) {
    if (free_.empty()) return std::unexpected(std::move(packet));
    const std::uint32_t slot = free_.back();
    free_.pop_back();
    ::new (static_cast<void*>(slots_[slot].bytes)) P(std::move(packet));
    engaged_[slot] = true;
    if (!scheduler_.schedule_at(slot, deadline)) {
      throw SchedulerInvariantViolation("assertion failed: self.scheduler.schedule_at(slot, deadline).is_ok()");
    }
    return {};
  }

  // The earliest packet when its deadline is at or before `now`.
  std::optional<P> pop_due(Deadline now) {
    auto due = scheduler_.pop_due(now);
    if (!due) return std::nullopt;
    std::optional<P> packet(std::move(packet_at(due->item)));
    release(due->item);
    return packet;
  }

  std::optional<Deadline> next_deadline() const {
    if (scheduler_.is_empty()) return std::nullopt;
    return scheduler_.next_deadline();
  }

  // Drops every waiting packet and frees its slot.
  void clear() {
    for (const auto& entry : scheduler_.entries()) {
      if (!engaged_[entry.item]) throw SchedulerInvariantViolation("scheduled packet owns slot");
      release(entry.item);
    }
    scheduler_.clear();
  }

  std::size_t len() const { return scheduler_.len(); }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Slot {
    alignas(P) std::byte bytes[sizeof(P)];
  };

  P& packet_at(std::size_t slot) { return *std::launder(reinterpret_cast<P*>(slots_[slot].bytes)); }
  void release(std::uint32_t slot) {
    packet_at(slot).~P();
    engaged_[slot] = false;
    free_.push_back(slot);
  }

  DeadlineScheduler<std::uint32_t> scheduler_;
  std::vector<std::uint32_t> free_;  // top at the back
  std::unique_ptr<Slot[]> slots_;    // uninitialised until a packet takes the slot
  std::vector<bool> engaged_;
  std::size_t capacity_;
};

}  // namespace tolv::overlay_protocol
