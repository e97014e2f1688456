#pragma once

// Reply correlation: how many attempts of a flow may be alive at once, the
// shared lock-free send budget that bounds them, the node-echo table that ties
// each reply to the request it answers, and the per-logical-probe slot cells
// that tell a first reply from a later one. No clock and no I/O: callers pass
// instants in.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "networking/probe-runtime/schedule.hpp"
#include "util/socket_address.hpp"

namespace tolv::probe_runtime {

using Instant = std::chrono::steady_clock::time_point;
using LogicalSequence = std::uint64_t;

// The timing a flow is built with.
struct ProbeFlowTiming {
  std::uint64_t attempt_limit = 0;  // 0: none
  Duration cadence{};
  Duration response_timeout{};
  std::uint64_t rate_limit = 0;
  Duration max_attempt_lifetime{};
  friend bool operator==(const ProbeFlowTiming&, const ProbeFlowTiming&) = default;
};

// ceil(lifetime / cadence) + 1, at most a non-zero attempt limit.
// CorrelationCapacityOverflow past 64 bits; ZeroCadenceInterval for a zero
// cadence, which no schedule lets through.
std::expected<std::uint64_t, ProbeScheduleError> correlation_capacity(const ProbeFlowTiming& timing);

// --- send budget ---------------------------------------------------------

class SendPermit;

class SendBudget {
 public:
  explicit SendBudget(std::uint64_t limit) : limit_(limit) {}
  std::uint64_t limit() const { return limit_; }
  std::uint64_t in_use() const { return in_use_.load(std::memory_order_acquire); }

 private:
  friend class SendPermit;
  friend std::optional<SendPermit> reserve_send_permits(const std::shared_ptr<SendBudget>& budget, std::uint16_t n);
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> in_use_{0};
};

// Permits taken from a budget; given back when released or destroyed.
class SendPermit {
 public:
  SendPermit(SendPermit&& other) noexcept
      : budget_(std::move(other.budget_)), count_(std::exchange(other.count_, 0)) {}
  SendPermit& operator=(SendPermit&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::move(other.budget_);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  SendPermit(const SendPermit&) = delete;
  SendPermit& operator=(const SendPermit&) = delete;
  ~SendPermit() { release(); }

  std::uint16_t count() const { return count_; }
  // Moves `n` of these permits into a permit of their own; nothing when fewer are held.
  std::optional<SendPermit> split(std::uint16_t n) {
    if (n == 0 || n > count_) return std::nullopt;
    count_ = static_cast<std::uint16_t>(count_ - n);
    return SendPermit(budget_, n);
  }
  void release() {
    if (count_ != 0) budget_->in_use_.fetch_sub(std::exchange(count_, 0), std::memory_order_acq_rel);
  }

 private:
  friend std::optional<SendPermit> reserve_send_permits(const std::shared_ptr<SendBudget>& budget, std::uint16_t n);
  SendPermit(std::shared_ptr<SendBudget> budget, std::uint16_t count) : budget_(std::move(budget)), count_(count) {}
  std::shared_ptr<SendBudget> budget_;
  std::uint16_t count_ = 0;
};

std::shared_ptr<SendBudget> new_send_budget(std::uint64_t limit);
// All n permits or nothing (nothing for n = 0 too); lock-free.
std::optional<SendPermit> reserve_send_permits(const std::shared_ptr<SendBudget>& budget, std::uint16_t n);

// --- node-echo correlation table -----------------------------------------

enum class NodeEchoError { InvalidFrame, WrongSource, WrongTimestamp };
std::string_view display_text(NodeEchoError e);

struct ProbeProtocolError {
  enum class Kind {
    Protocol,  // the request could not be encoded
    CapacityUnavailable,
    WireSequenceExhausted,
    DuplicateReplyKey,
    InvalidEncodedLength,
  };
  Kind kind = Kind::Protocol;
  std::uint64_t capacity = 0;   // CapacityUnavailable
  std::uint64_t encoded = 0;    // InvalidEncodedLength
  std::uint64_t available = 0;  // InvalidEncodedLength
  friend bool operator==(const ProbeProtocolError&, const ProbeProtocolError&) = default;
};
std::string display_text(const ProbeProtocolError& e);
std::string debug_text(const ProbeProtocolError& e);

struct CorrelationRegistration {
  std::uint64_t wire_sequence = 0;
  std::size_t encoded_length = 0;
  std::uint64_t key = 0;
  std::size_t entry_index = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const CorrelationRegistration&, const CorrelationRegistration&) = default;
};

// The attempt a valid reply belongs to.
struct MatchedAttempt {
  LogicalSequence logical_sequence = 0;
  std::uint16_t copy_index = 0;
  Instant sent{};
  Instant received{};
  std::chrono::nanoseconds round_trip() const { return received - sent; }
  friend bool operator==(const MatchedAttempt&, const MatchedAttempt&) = default;
};

struct ReplyMatch {
  enum class Kind { NotThisProtocol, Rejected, Unknown, Matched, Duplicate, Late };
  Kind kind = Kind::NotThisProtocol;
  NodeEchoError rejection = NodeEchoError::InvalidFrame;  // Rejected
  MatchedAttempt attempt{};                               // Matched, Duplicate, Late
};

namespace detail {

// Wire sequence -> entry index, open addressing; all room is taken up front.
class WireIndex {
 public:
  bool init(std::size_t entries);
  std::optional<std::size_t> find(std::uint64_t key) const;
  void insert(std::uint64_t key, std::size_t value);
  void erase(std::uint64_t key);

 private:
  struct Cell {
    std::uint64_t key = 0;
    std::size_t value = 0;
    bool used = false;
  };
  std::size_t home(std::uint64_t key) const;
  std::vector<Cell> cells_;
  std::size_t mask_ = 0;
  int shift_ = 64;
};

}  // namespace detail

class CorrelationTable {
 public:
  enum class EntryState : std::uint8_t { Free, Pending, Completed, Expired };

  std::size_t capacity() const { return entries_.size(); }
  std::uint64_t next_wire_sequence() const { return next_wire_; }
  // Test seam: the wire sequence the next registration gets.
  void force_next_wire_sequence(std::uint64_t next) { next_wire_ = next; }

  // One registration; Free entries hold nothing.
  struct Entry {
    Instant sent;
    util::SocketAddress expected_source;
    std::uint64_t wire_sequence = 0;
    std::uint64_t sent_unix_ms = 0;
    LogicalSequence logical_sequence = 0;
    std::uint16_t copy_index = 0;
    std::uint64_t registration_generation = 0;
    std::uint64_t key = 0;
    EntryState state = EntryState::Free;
    std::uint64_t generation = 0;
  };

 private:
  friend std::expected<CorrelationTable, ProbeProtocolError> new_correlation_table(std::uint64_t capacity);
  friend std::expected<std::optional<CorrelationRegistration>, ProbeProtocolError> register_node_echo_send(
      CorrelationTable&, const util::SocketAddress&, LogicalSequence, std::uint16_t, Instant, std::span<std::uint8_t>);
  friend ReplyMatch match_node_echo_reply(CorrelationTable&, const util::SocketAddress&, std::span<const std::uint8_t>,
                                          Instant);
  friend bool mark_correlation_expired(CorrelationTable&, std::size_t, std::uint64_t);
  friend bool release_correlation_slot(CorrelationTable&, std::size_t, std::uint64_t);

  std::vector<Entry> entries_;
  std::vector<std::size_t> free_;  // last freed, first reused
  detail::WireIndex index_;
  std::uint64_t next_wire_ = 1;  // 0: exhausted
};

// A table of `capacity` entries, all free; CapacityUnavailable when the room
// cannot be taken.
std::expected<CorrelationTable, ProbeProtocolError> new_correlation_table(std::uint64_t capacity);

// Registers one attempt under a fresh wire sequence and encodes its request
// into `buffer` (which must be 64 bytes). Nothing when every entry is in use;
// a failure leaves the table as it was.
std::expected<std::optional<CorrelationRegistration>, ProbeProtocolError> register_node_echo_send(
    CorrelationTable& table, const util::SocketAddress& target, LogicalSequence logical_sequence,
    std::uint16_t copy_index, Instant sent, std::span<std::uint8_t> buffer);

// Classifies one datagram; a first valid reply completes its registration.
// Never frees an entry.
ReplyMatch match_node_echo_reply(CorrelationTable& table, const util::SocketAddress& source,
                                 std::span<const std::uint8_t> datagram, Instant received);

// Marks a pending registration expired, so that a reply before its release is
// Late. False when the pair no longer names a pending registration.
bool mark_correlation_expired(CorrelationTable& table, std::size_t entry_index, std::uint64_t generation);

// Frees the registration named by (index, generation); false for a stale pair.
bool release_correlation_slot(CorrelationTable& table, std::size_t entry_index, std::uint64_t generation);

// --- logical slot cells ---------------------------------------------------

struct SlotCompletion {
  enum class Kind { First, Duplicate, Stale };
  Kind kind = Kind::Stale;
  bool reordered = false;  // First: a later logical probe completed before
  friend bool operator==(const SlotCompletion&, const SlotCompletion&) = default;
};

// Completion flag of one logical probe, shared by its copies. The lock guards
// owner and flag only; nothing else is taken while it is held.
class ProbeSlotCell {
 private:
  friend void claim_slot(ProbeSlotCell&, LogicalSequence);
  friend SlotCompletion complete_slot(std::atomic<std::uint64_t>&, LogicalSequence, ProbeSlotCell&);
  friend bool slot_completed(ProbeSlotCell&, LogicalSequence);
  std::mutex mu_;
  LogicalSequence owner_ = 0;
  bool completed_ = false;
};

void claim_slot(ProbeSlotCell& cell, LogicalSequence sequence);
// Raises the high-water mark after the cell's lock is released.
SlotCompletion complete_slot(std::atomic<std::uint64_t>& high_water, LogicalSequence sequence, ProbeSlotCell& cell);
bool slot_completed(ProbeSlotCell& cell, LogicalSequence sequence);

}  // namespace tolv::probe_runtime
