/*
 * Sizes and runs probe correlation: a capacity derived from cadence and attempt lifetime, a shared
 * send budget claimed by compare-and-swap, an open-addressing index from wire sequence to slot,
 * and a slot table fed by a free stack. A send registers a slot under a fresh wire sequence and
 * encodes the request; a reply is found through the index and moves its slot from Pending to
 * Completed; the caller later expires or releases the slot by index and generation. Slot cells
 * record completion per logical sequence and raise a shared high-water mark.
 */
#include "networking/probe-runtime/correlation.hpp"

#include <bit>
#include <new>

#include <fmt/format.h>

#include "networking/overlay-protocol/probe_messages.hpp"

namespace tolv::probe_runtime {

namespace op = overlay_protocol;

std::expected<std::uint64_t, ProbeScheduleError> correlation_capacity(const ProbeFlowTiming& timing) {
  const util::Nanos128 c = timing.cadence.total_nanos();
  if (c == 0) return std::unexpected(ProbeScheduleError::ZeroCadenceInterval);
  const util::Nanos128 lifetime = timing.max_attempt_lifetime.total_nanos();
  // q is the lifetime divided by the cadence, rounded up, and the capacity is q + 1. Example:
  // lifetime 2500 ms and cadence 1000 ms give q 3 and capacity 4, or 3 when attempt_limit is 3.
  const util::Nanos128 q = lifetime / c + (lifetime % c != 0 ? 1 : 0);
  // An attempt limit bounds the capacity whatever the lifetime.
  if (timing.attempt_limit != 0 && q + 1 >= timing.attempt_limit) return timing.attempt_limit;
  if (q > UINT64_MAX - 1) return std::unexpected(ProbeScheduleError::CorrelationCapacityOverflow);
  return static_cast<std::uint64_t>(q) + 1;
}

// --- send budget ---------------------------------------------------------

std::shared_ptr<SendBudget> new_send_budget(std::uint64_t limit) { return std::make_shared<SendBudget>(limit); }

std::optional<SendPermit> reserve_send_permits(const std::shared_ptr<SendBudget>& budget, std::uint16_t n) {
  if (n == 0) return std::nullopt;
  // On a failed compare_exchange_weak, in_use is reloaded with the current value, so each retry
  // checks overflow and the limit again; a spurious failure just loops.
  std::uint64_t in_use = budget->in_use_.load(std::memory_order_acquire);
  for (;;) {
    std::uint64_t wanted = 0;
    // A request that would overflow or pass the limit is refused whole; nothing is partly granted.
    if (__builtin_add_overflow(in_use, n, &wanted) || wanted > budget->limit_) return std::nullopt;
    if (budget->in_use_.compare_exchange_weak(in_use, wanted, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return SendPermit(budget, n);
    }
  }
}

// --- errors --------------------------------------------------------------

std::string_view display_text(NodeEchoError e) {
  switch (e) {
    case NodeEchoError::InvalidFrame: return "invalid node-echo frame";
    case NodeEchoError::WrongSource: return "node-echo reply source did not match target";
    case NodeEchoError::WrongTimestamp: return "node-echo reply did not echo the request timestamp";
  }
  return "";
}

std::string display_text(const ProbeProtocolError& e) {
  using K = ProbeProtocolError::Kind;
  switch (e.kind) {
    case K::Protocol: return "probe protocol failed: node-echo request encoding failed";
    case K::CapacityUnavailable: return fmt::format("probe correlation capacity {} could not be allocated", e.capacity);
    case K::WireSequenceExhausted: return "probe wire sequence space was exhausted";
    case K::DuplicateReplyKey: return "probe protocol produced duplicate reply correlation key";
    case K::InvalidEncodedLength:
      return fmt::format("probe protocol encoded {} bytes into {} bytes of storage", e.encoded, e.available);
  }
  return "";
}

std::string debug_text(const ProbeProtocolError& e) {
  using K = ProbeProtocolError::Kind;
  switch (e.kind) {
    case K::Protocol: return "Protocol(EncodeFailed)";
    case K::CapacityUnavailable: return fmt::format("CapacityUnavailable {{ capacity: {} }}", e.capacity);
    case K::WireSequenceExhausted: return "WireSequenceExhausted";
    case K::DuplicateReplyKey: return "DuplicateReplyKey";
    case K::InvalidEncodedLength:
      return fmt::format("InvalidEncodedLength {{ encoded: {}, available: {} }}", e.encoded, e.available);
  }
  return "";
}

// --- wire index ----------------------------------------------------------

namespace detail {

bool WireIndex::init(std::size_t entries) {
  // At most half full, so probe runs stay short.
  if (entries > (std::size_t{1} << 60)) return false;
  // Example: 3 entries give 6, rounded up to 8 cells, mask 7 and shift 61, so home() keeps the
  // product's top 3 bits.
  const std::size_t size = std::bit_ceil(std::max<std::size_t>(entries * 2, 2));
  try {
    cells_.assign(size, Cell{});
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  mask_ = size - 1;
  shift_ = 64 - std::countr_zero(size);
  return true;
}

// Takes the top log2(size) bits of the product as the start cell; the shift_ guard avoids an
// undefined shift by 64.
std::size_t WireIndex::home(std::uint64_t key) const {
  // Fibonacci hashing: consecutive sequences land far apart.
  return shift_ >= 64 ? 0 : static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
}

std::optional<std::size_t> WireIndex::find(std::uint64_t key) const {
  if (cells_.empty()) return std::nullopt;
  // Stops at the first unused cell; the table keeps no more keys than slots and init allots at
  // least twice as many cells, so such a cell exists.
  for (std::size_t i = home(key);; i = (i + 1) & mask_) {
    const Cell& c = cells_[i];
    if (!c.used) return std::nullopt;
    if (c.key == key) return c.value;
  }
}

void WireIndex::insert(std::uint64_t key, std::size_t value) {
  std::size_t i = home(key);
  while (cells_[i].used && cells_[i].key != key) i = (i + 1) & mask_;
  cells_[i] = Cell{key, value, true};
}

void WireIndex::erase(std::uint64_t key) {
  if (cells_.empty()) return;
  std::size_t i = home(key);
  while (cells_[i].used && cells_[i].key != key) i = (i + 1) & mask_;
  if (!cells_[i].used) return;
  // Backward-shift deletion keeps every probe run unbroken without tombstones.
  std::size_t hole = i;
  for (std::size_t j = (i + 1) & mask_; cells_[j].used; j = (j + 1) & mask_) {
    const std::size_t want = home(cells_[j].key);
    // The entry at j may fill the hole only if its home is not cyclically within (hole, j]; the
    // second form handles a run that wrapped past the end. Example with 8 cells, hole 6 and j 1:
    // home 5 moves, home 7 or 0 stays.
    const bool movable = hole <= j ? (want <= hole || want > j) : (want <= hole && want > j);
    if (movable) {
      cells_[hole] = cells_[j];
      hole = j;
    }
  }
  cells_[hole] = Cell{};
}

}  // namespace detail

// --- node-echo correlation table -----------------------------------------

std::expected<CorrelationTable, ProbeProtocolError> new_correlation_table(std::uint64_t capacity) {
  const ProbeProtocolError unavailable{ProbeProtocolError::Kind::CapacityUnavailable, capacity};
  CorrelationTable table;
  // Guards the count-times-size product inside resize before anything is allocated.
  if (capacity > SIZE_MAX / sizeof(CorrelationTable::Entry)) return std::unexpected(unavailable);
  try {
    table.entries_.resize(capacity);
    table.free_.reserve(capacity);
  } catch (const std::bad_alloc&) {
    return std::unexpected(unavailable);
  } catch (const std::length_error&) {
    return std::unexpected(unavailable);
  }
  if (!table.index_.init(capacity)) return std::unexpected(unavailable);
  // Index 0 on top of the stack: the first registration takes it.
  for (std::size_t i = capacity; i > 0; --i) table.free_.push_back(i - 1);
  return table;
}

std::expected<std::optional<CorrelationRegistration>, ProbeProtocolError> register_node_echo_send(
    CorrelationTable& table, const util::SocketAddress& target, LogicalSequence logical_sequence,
    std::uint16_t copy_index, Instant sent, std::span<std::uint8_t> buffer) {
  using K = ProbeProtocolError::Kind;
  if (table.next_wire_ == 0) return std::unexpected(ProbeProtocolError{K::WireSequenceExhausted});
  // A full table is not an error: the caller gets an empty optional and nothing changes.
  if (table.free_.empty()) return std::nullopt;
  const std::size_t index = table.free_.back();
  table.free_.pop_back();
  if (buffer.size() != op::kProbeMessageLength) {
    // Each failure after the pop pushes the index back, so the free stack is left as it was.
    table.free_.push_back(index);
    return std::unexpected(ProbeProtocolError{K::Protocol});
  }
  // The wall-clock send time is encoded into the request and kept in the entry, so a reply must
  // echo it to match.
  const std::uint64_t sent_unix_ms = op::sent_unix_ms(std::chrono::system_clock::now());
  const std::uint64_t s = table.next_wire_;
  op::encode_node_echo_request(s, sent_unix_ms, buffer.first<op::kProbeMessageLength>());
  // A wire sequence already in the index would make replies ambiguous, so the slot goes back and
  // the counter does not advance.
  if (table.index_.find(s)) {
    table.free_.push_back(index);
    return std::unexpected(ProbeProtocolError{K::DuplicateReplyKey});
  }
  table.next_wire_ = s + 1;  // wraps to 0: exhausted
  CorrelationTable::Entry& e = table.entries_[index];
  // The generation skips 0 when it wraps, and registration_generation records it, so handles from
  // an older registration are refused by live_entry.
  e.generation = e.generation == UINT64_MAX ? 1 : e.generation + 1;
  e.sent = sent;
  e.expected_source = target;
  e.wire_sequence = s;
  e.sent_unix_ms = sent_unix_ms;
  e.logical_sequence = logical_sequence;
  e.copy_index = copy_index;
  e.registration_generation = e.generation;
  e.key = s;
  e.state = CorrelationTable::EntryState::Pending;
  table.index_.insert(s, index);
  return CorrelationRegistration{s, op::kProbeMessageLength, s, index, e.generation};
}

ReplyMatch match_node_echo_reply(CorrelationTable& table, const util::SocketAddress& source,
                                 std::span<const std::uint8_t> datagram, Instant received) {
  using Kind = ReplyMatch::Kind;
  using State = CorrelationTable::EntryState;
  if (!op::has_probe_type_word(datagram, op::kNodeEchoReplyType)) return {Kind::NotThisProtocol};
  const auto reply = op::decode_node_echo_reply(datagram);
  if (!reply) return {Kind::Rejected, NodeEchoError::InvalidFrame};
  const auto index = table.index_.find(reply->wire_sequence);
  // Lookup is by the reply's wire sequence; Completed and Expired slots stay indexed until
  // released, so repeated and late replies are still recognised below.
  if (!index || table.entries_[*index].state == State::Free) return {Kind::Unknown};
  CorrelationTable::Entry& e = table.entries_[*index];
  if (source != e.expected_source) return {Kind::Rejected, NodeEchoError::WrongSource};
  if (reply->wire_sequence != e.wire_sequence || reply->sent_unix_ms != e.sent_unix_ms) {
    return {Kind::Rejected, NodeEchoError::WrongTimestamp};
  }
  ReplyMatch match{Kind::Matched, NodeEchoError::InvalidFrame, {e.logical_sequence, e.copy_index, e.sent, received}};
  // Only the first matching reply to a Pending slot completes it; Free cannot reach here, since it
  // answered Unknown above.
  switch (e.state) {
    case State::Pending: e.state = State::Completed; break;
    case State::Completed: match.kind = Kind::Duplicate; break;
    case State::Expired: match.kind = Kind::Late; break;
    case State::Free: break;
  }
  return match;
}

namespace {

CorrelationTable::Entry* live_entry(std::vector<CorrelationTable::Entry>& entries, std::size_t index,
                                    std::uint64_t generation) {
  if (index >= entries.size()) return nullptr;
  CorrelationTable::Entry& e = entries[index];
  // The generation test rejects handles from an earlier registration of the same slot. Example:
  // slot 3 registered at generation 5, released and registered again at 6; a call with (3, 5) gets
  // nullptr.
  if (e.state == CorrelationTable::EntryState::Free || e.registration_generation != generation) return nullptr;
  return &e;
}

}  // namespace

bool mark_correlation_expired(CorrelationTable& table, std::size_t entry_index, std::uint64_t generation) {
  CorrelationTable::Entry* e = live_entry(table.entries_, entry_index, generation);
  // Only Pending becomes Expired; a completed, already expired or stale slot answers false.
  if (e == nullptr || e->state != CorrelationTable::EntryState::Pending) return false;
  e->state = CorrelationTable::EntryState::Expired;
  return true;
}

bool release_correlation_slot(CorrelationTable& table, std::size_t entry_index, std::uint64_t generation) {
  CorrelationTable::Entry* e = live_entry(table.entries_, entry_index, generation);
  // Any live state may be released; a second release with the same handle finds Free and returns
  // false, so an index is never pushed onto the free stack twice.
  if (e == nullptr) return false;
  e->state = CorrelationTable::EntryState::Free;
  table.index_.erase(e->key);
  table.free_.push_back(entry_index);
  return true;
}

// --- logical slot cells ---------------------------------------------------

void claim_slot(ProbeSlotCell& cell, LogicalSequence sequence) {
  std::lock_guard lock(cell.mu_);
  cell.owner_ = sequence;
  cell.completed_ = false;
}

SlotCompletion complete_slot(std::atomic<std::uint64_t>& high_water, LogicalSequence sequence, ProbeSlotCell& cell) {
  {
    std::lock_guard lock(cell.mu_);
    // The owner test and the completed flag are read and set together under the lock; the
    // high-water update below runs outside it.
    if (cell.owner_ != sequence) return {SlotCompletion::Kind::Stale};
    if (std::exchange(cell.completed_, true)) return {SlotCompletion::Kind::Duplicate};
  }
  std::uint64_t mark = high_water.load(std::memory_order_acquire);
  // Raises high_water to sequence unless it is already at or above it; a failed exchange reloads
  // mark, a successful one leaves mark holding the value replaced.
  while (mark < sequence &&
         !high_water.compare_exchange_weak(mark, sequence, std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
  // The flag is true when a higher sequence had completed first. Example: with high water 10,
  // completing 7 gives true; completing 12 stores 12 and gives false, as does completing 10.
  return {SlotCompletion::Kind::First, mark > sequence};
}

bool slot_completed(ProbeSlotCell& cell, LogicalSequence sequence) {
  std::lock_guard lock(cell.mu_);
  // True only for the current owner, so a cell claimed again by a later sequence answers false for
  // the earlier one.
  return cell.owner_ == sequence && cell.completed_;
}

}  // namespace tolv::probe_runtime
