/*
 * Maps copy keys to registrations of outstanding overlay probe copies under one table lock, with
 * capacity reserved ahead through RegistryReservation. A reply whose key and source match takes
 * its entry out and sends a completion on the flow's results channel. Expiry sends a timeout and
 * can leave a late placeholder, capped per flow by a FIFO list, so a reply after the timeout is
 * still reported. Channel slots are reserved under the lock and used after it is released, and
 * every path here that locks a late list already holds the table lock.
 */
#include "transport/probe/overlay/overlay_probe_registry.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "networking/overlay-protocol/probe_messages.hpp"

namespace tolv::overlay_probe {

namespace op = overlay_protocol;
using probe_runtime::CopyLateReply;
using probe_runtime::CopyReplied;
using probe_runtime::CopyTimedOut;
using probe_runtime::SlotCompletion;
using probe_runtime::TerminalMeasurement;

namespace {

// A poisoned list is left as it is; the key is found by a linear scan bounded by the list's size.
void forget_late_key(OverlayFlowShared& flow, std::uint64_t key) {
  auto late = flow.late_list().lock();
  if (late.poisoned()) return;
  auto& keys = late->keys;
  if (auto it = std::find(keys.begin(), keys.end(), key); it != keys.end()) keys.erase(it);
}

}  // namespace

OverlayFlowShared::OverlayFlowShared(std::size_t slots, std::size_t late_bound, CompletionSender results)
    : slot_count_(slots), cells_(new probe_runtime::ProbeSlotCell[slots]), results_(std::move(results)) {
  auto late = late_.lock();
  late->bound = late_bound;
  late->keys.reserve(late_bound);
}

RegistryReservation::~RegistryReservation() {
  if (!registry_ || count_ == 0) return;
  auto table = registry_->table_.lock();
  // Clamped with min so the reserved total never wraps below zero.
  table->reserved -= std::min(table->reserved, count_);
}

OverlayProbeRegistry::OverlayProbeRegistry(std::shared_ptr<const rt::Clock> clock) : clock_(std::move(clock)) {}

std::expected<RegistryReservation, RegistryReserveError> reserve_overlay_registry_capacity(
    const std::shared_ptr<OverlayProbeRegistry>& registry, std::uint64_t count) {
  auto table = registry->table_.lock();
  std::uint64_t total = 0;
  // E.g. 10 reserved plus a count of 5 gives 15. A sum past 2^64 or past SIZE_MAX returns Overflow
  // and leaves the total unchanged.
  if (__builtin_add_overflow(table->reserved, count, &total) || total > SIZE_MAX) {
    return std::unexpected(RegistryReserveError::Overflow);
  }
  const std::size_t present = table->entries.size();
  const std::size_t room = static_cast<std::size_t>(total);
  if (room > present) {
    try {
      // room_limit, set by limit_table_room_for_test, lets a test force the GrowthFailed path.
      if (room > table->room_limit) throw std::length_error("registry room");
      table->entries.reserve(room);
    } catch (const std::bad_alloc&) {
      return std::unexpected(RegistryReserveError::GrowthFailed);
    } catch (const std::length_error&) {
      return std::unexpected(RegistryReserveError::GrowthFailed);
    }
  }
  table->reserved = total;
  return RegistryReservation(registry, count);
}

void OverlayProbeRegistry::register_overlay_probe_copy(std::uint64_t key, OverlayRegistration registration) {
  OverlayRegistration replaced;  // dropped outside the lock
  auto table = table_.lock();
  // A duplicate key replaces the old registration. replaced is declared before the lock, so it is
  // destroyed after the lock is released.
  auto [it, inserted] = table->entries.try_emplace(key, std::move(registration));
  if (!inserted) {
    replaced = std::move(it->second);
    it->second = std::move(registration);
  }
}

bool OverlayProbeRegistry::release_overlay_registration(std::uint64_t key) {
  OverlayRegistration removed;
  {
    auto table = table_.lock();
    auto it = table->entries.find(key);
    if (it == table->entries.end()) return false;
    removed = std::move(it->second);
    table->entries.erase(it);
    // A late entry's key is also dropped from its flow's list, so the list's bound counts only
    // live placeholders.
    if (removed.is_late()) forget_late_key(*removed.flow, key);
  }
  return true;
}

bool OverlayProbeRegistry::expire_overlay_registration(std::uint64_t key, bool late) {
  OverlayRegistration expired;
  std::optional<rt::mpsc::SendSlot<OverlayCopyCompletion>> slot;
  {
    auto table = table_.lock();
    auto it = table->entries.find(key);
    // Already-late entries and full channels return false and leave the entry in place for a later
    // call.
    if (it == table->entries.end() || it->second.is_late()) return false;
    auto reserved = it->second.flow->results().try_reserve();
    if (!reserved) return false;
    slot.emplace(std::move(*reserved));
    expired = std::move(it->second);
    table->entries.erase(it);
    if (late) {
      auto list = expired.flow->late_list().lock();
      // closed is set by release_late_overlay_registrations, after which no new placeholder may
      // appear; a bound of 0 keeps none.
      if (!list.poisoned() && !list->closed && list->bound != 0) {
        // E.g. bound 2 with keys [a, b]: expiring c evicts a from both the table and the list,
        // leaving [b, c].
        if (list->keys.size() >= list->bound) {
          table->entries.erase(list->keys.front());
          list->keys.erase(list->keys.begin());
        }
        list->keys.push_back(key);
        OverlayRegistration left{expired.expected_source, expired.sequence, expired.copy_index, nullptr, expired.flow};
        table->entries.insert_or_assign(key, std::move(left));
      }
    }
  }
  // Sent after the lock is released, on the slot reserved while it was held.
  slot->send(CopyOutcome{expired.sequence, expired.copy_index, CopyTimedOut{}});
  return true;
}

void OverlayProbeRegistry::release_late_overlay_registrations(OverlayFlowShared& flow) {
  auto table = table_.lock();
  std::vector<std::uint64_t> keys;
  {
    auto late = flow.late_list().lock();
    late->closed = true;
    keys.swap(late->keys);
  }
  for (std::uint64_t key : keys) {
    auto it = table->entries.find(key);
    // Only entries still late and owned by this flow are erased, since the key may have been
    // registered again.
    if (it != table->entries.end() && it->second.is_late() && it->second.flow.get() == &flow) table->entries.erase(it);
  }
}

ReplyHandling OverlayProbeRegistry::handle_overlay_probe_reply(std::span<const std::uint8_t> datagram,
                                                               std::size_t length,
                                                               const util::SocketAddress& source) {
  const auto bytes = datagram.first(std::min(length, datagram.size()));
  // Other datagrams go back to the caller; a probe reply that fails to decode is still consumed.
  if (!op::has_probe_type_word(bytes, op::kOverlayProbeReplyType)) return ReplyHandling::NotOverlayProbeReply;
  const auto reply = op::decode_overlay_probe_reply(bytes);
  if (!reply) return ReplyHandling::Consumed;
  std::optional<TerminalMeasurement> terminal;
  // A terminal measurement needs both words non-zero; the second word is added to now as seconds.
  if (reply->first_reply_word != 0 && reply->second_reply_word != 0) {
    terminal = TerminalMeasurement{reply->first_reply_word,
                                   clock_->now() + std::chrono::seconds(reply->second_reply_word)};
  }

  OverlayRegistration taken;
  std::optional<Instant> sent;
  std::optional<rt::mpsc::SendSlot<OverlayCopyCompletion>> slot;
  {
    auto table = table_.lock();
    auto it = table->entries.find(reply->fields.copy_key);
    if (it == table->entries.end() || it->second.expected_source != source) return ReplyHandling::Consumed;
    if (!it->second.is_late()) {
      std::lock_guard cell(it->second.send_instant->mu);
      // A reply that arrives before the send instant is recorded is dropped, and the entry is
      // kept.
      if (!it->second.send_instant->sent) return ReplyHandling::Consumed;
      sent = it->second.send_instant->sent;
    }
    auto reserved = it->second.flow->results().try_reserve();
    if (!reserved) return ReplyHandling::Consumed;
    slot.emplace(std::move(*reserved));
    taken = std::move(it->second);
    table->entries.erase(it);
    if (taken.is_late()) forget_late_key(*taken.flow, reply->fields.copy_key);
  }

  OverlayFlowShared& flow = *taken.flow;
  if (!taken.is_late()) {
    const SlotCompletion result =
        probe_runtime::complete_slot(flow.high_water(), taken.sequence, flow.cell_of(taken.sequence));
    // A stale completion sends nothing; the reserved slot is dropped unused.
    if (result.kind == SlotCompletion::Kind::Stale) return ReplyHandling::Consumed;
    slot->send(CopyOutcome{taken.sequence, taken.copy_index, CopyReplied{*sent, clock_->now(), result, terminal}});
  } else {
    // Late replies only report whether the slot had already completed.
    const bool completed = probe_runtime::slot_completed(flow.cell_of(taken.sequence), taken.sequence);
    slot->send(CopyOutcome{taken.sequence, taken.copy_index, CopyLateReply{completed, 0, 0}});
  }
  return ReplyHandling::Consumed;
}

std::size_t OverlayProbeRegistry::entry_count() const { return table_.lock()->entries.size(); }

std::uint64_t OverlayProbeRegistry::reserved_total() const { return table_.lock()->reserved; }

void OverlayProbeRegistry::limit_table_room_for_test(std::size_t room) { table_.lock()->room_limit = room; }

}  // namespace tolv::overlay_probe
