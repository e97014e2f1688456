/*
 * Builds and runs the logical flow: a ring of slots indexed by (s - 1) % slot count, each slot
 * with a bitmap of targets already settled, plus two bounded event queues. A probe is first
 * claimed into its slot. Each copy outcome then goes through handle_copy_outcome to resolve_copy,
 * which marks the target, counts it down and queues the probe's events. next_flow_event hands the
 * events out, priority queue first. A slot frees again only when its completion is taken, or when
 * release_flow_slot undoes a failed start; until then later sequences mapping to it cannot be
 * claimed.
 */
#include "networking/probe-runtime/flow.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

namespace tolv::probe_runtime {

namespace {

// Runs `make`; a failed allocation becomes CapacityUnavailable with `requested`.
template <class Make>
auto allocate(std::uint64_t requested, Make make) -> std::expected<decltype(make()), ProbeFlowError> {
  // Allocation and length failures become CapacityUnavailable; any other exception passes through.
  try {
    return make();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return std::unexpected(ProbeFlowError::capacity_unavailable(requested));
}

FlowReport late_report(std::uint16_t code, std::uint16_t value) {
  return FlowReport{code, value, std::nullopt, 0, ReportSubkind::LateReply};
}

}  // namespace

std::expected<LogicalFlow, ProbeFlowError> new_logical_flow(std::uint64_t slots, std::size_t targets) {
  if (targets == 0) return std::unexpected(ProbeFlowError::of(ProbeFlowError::Kind::NoTargets));
  if (targets > kMaxFlowTargets) return std::unexpected(ProbeFlowError::too_many_targets(targets));
  if (slots == 0) return std::unexpected(ProbeFlowError::capacity_unavailable(0));
  // Bitmap words per slot, rounded up: 1 to 64 targets need 1 word, 65 need 2.
  const std::uint64_t words = (targets + 63) / 64;
  std::uint64_t bitmap_words = 0;
  std::uint64_t queue = 0;
  std::uint64_t per_target = 0;
  std::uint64_t fixed = 0;
  // Every size is checked for overflow before anything is allocated. For example, 27 slots and 1
  // target give 27 bitmap words and 27 × 2 + 27 × 3 = 135 events per queue.
  if (slots > SIZE_MAX || __builtin_mul_overflow(slots, words, &bitmap_words) ||
      __builtin_mul_overflow(slots, std::uint64_t{targets} * 2, &per_target) ||
      __builtin_mul_overflow(slots, std::uint64_t{3}, &fixed) || __builtin_add_overflow(per_target, fixed, &queue) ||
      bitmap_words > SIZE_MAX || queue > SIZE_MAX) {
    return std::unexpected(ProbeFlowError::of(ProbeFlowError::Kind::CapacityOverflow));
  }
  // On failure each allocation reports its own requested count: slots for the ring, words for the
  // bitmap, events for each queue.
  auto ring = allocate(slots, [&] { return std::vector<LogicalFlow::Slot>(slots); });
  if (!ring) return std::unexpected(ring.error());
  auto bitmap = allocate(bitmap_words, [&] { return std::vector<std::uint64_t>(bitmap_words, 0); });
  if (!bitmap) return std::unexpected(bitmap.error());
  auto normal = allocate(queue, [&] { return rt::BoundedRing<FlowEvent>(queue); });
  if (!normal) return std::unexpected(normal.error());
  auto priority = allocate(queue, [&] { return rt::BoundedRing<FlowEvent>(queue); });
  if (!priority) return std::unexpected(priority.error());
  return LogicalFlow(targets, words, std::move(*ring), std::move(*bitmap), std::move(*normal), std::move(*priority));
}

bool claim_flow_slot(LogicalFlow& flow, LogicalSequence s) {
  LogicalFlow::Slot& slot = flow.slot_of(s);
  if (!slot.free) return false;
  // remaining starts at the target count, and the reply, failure and stored-report flags start at
  // false.
  slot = LogicalFlow::Slot{s, static_cast<std::uint16_t>(flow.targets_), false};
  // Clears the bitmap, so a target settled for the slot's previous sequence does not count as
  // settled for s.
  std::fill_n(flow.bits_of(s), flow.words_, 0);
  ++flow.live_slots_;
  return true;
}

// Uses the same index as slot_of, written out because slot_of is not const.
bool flow_slot_free(const LogicalFlow& flow, LogicalSequence s) {
  return flow.slots_[(s - 1) % flow.slots_.size()].free;
}

void release_flow_slot(LogicalFlow& flow, LogicalSequence s) {
  LogicalFlow::Slot& slot = flow.slot_of(s);
  // Only a claimed slot owned by s is released; a stale or repeated call changes nothing.
  if (slot.free || slot.sequence != s) return;
  slot.free = true;
  std::fill_n(flow.bits_of(s), flow.words_, 0);
  --flow.live_slots_;
}

void resolve_copy(LogicalFlow& flow, LogicalSequence s, std::size_t target, std::optional<FlowReply> reply,
                  std::optional<SendFailureDetails> failure, bool priority) {
  if (target >= flow.targets_) return;
  LogicalFlow::Slot& slot = flow.slot_of(s);
  // The slot must be owned by s and still waiting on copies, so outcomes for a freed, finished or
  // reused slot are dropped.
  if (slot.free || slot.remaining == 0 || slot.sequence != s) return;
  std::uint64_t& word = flow.bits_of(s)[target / 64];
  const std::uint64_t bit = std::uint64_t{1} << (target % 64);
  // A set bit means this target was already settled, so each target counts down remaining exactly
  // once.
  if ((word & bit) != 0) return;
  word |= bit;

  // At most four events, in the order they are emitted.
  std::optional<FlowEvent> events[4];
  // Only the probe's first send failure is reported.
  const bool failure_taken = failure && !slot.failure_taken;
  if (failure_taken) {
    slot.failure_taken = true;
    events[0] = FlowEvent{s, FlowReport{failure->code, failure->value, failure->os_error, failure->error_kind,
                                        ReportSubkind::SendFailure}};
  }
  // Only the first reply is reported.
  if (reply && !slot.replied) {
    slot.replied = true;
    slot.has_report = false;  // a reply discards a stored late-reply report
    events[1] = FlowEvent{s, *reply};
  }
  // When the last target settles, the probe gets its events in this order: a no-reply verdict if
  // nothing answered, any stored late report, then completion. For example, with two targets, a
  // timeout on target 0 emits nothing, and a reply on target 1 then emits the reply and the
  // completion.
  if (--slot.remaining == 0) {
    if (!slot.replied) events[1] = FlowEvent{s, FlowNoReply{}};
    if (slot.has_report) {
      events[2] = FlowEvent{s, late_report(slot.report_code, slot.report_value)};
    }
    events[3] = FlowEvent{s, FlowCompletion{}};
  }

  if (priority && failure_taken) {
    // Ahead of everything queued before, in their own order.
    for (auto it = std::rbegin(events); it != std::rend(events); ++it) {
      if (*it) flow.priority_.push_front(std::move(**it));
    }
    return;
  }
  auto& queue = priority ? flow.priority_ : flow.normal_;
  for (auto& e : events) {
    if (e) queue.push(std::move(*e));
  }
}

void handle_copy_outcome(LogicalFlow& flow, const CopyOutcome& outcome) {
  const LogicalSequence s = outcome.sequence;
  const std::size_t t = outcome.copy_index;
  if (const auto* r = std::get_if<CopyReplied>(&outcome.kind)) {
    // A non-First reply settles its target without a reply event.
    if (r->slot.kind != SlotCompletion::Kind::First) {
      resolve_copy(flow, s, t, std::nullopt, std::nullopt, false);
      return;
    }
    // A receive instant earlier than the send clamps the round-trip time to zero.
    const auto rtt = std::max(r->received - r->sent, Instant::duration::zero());
    // The reply's value field carries the answering target's index.
    resolve_copy(flow, s, t, FlowReply{r->terminal, Duration::from_chrono(rtt), static_cast<std::uint32_t>(t),
                                       r->slot.reordered},
                 std::nullopt, false);
  } else if (std::holds_alternative<CopyTimedOut>(outcome.kind)) {
    resolve_copy(flow, s, t, std::nullopt, std::nullopt, false);
  } else if (const auto* f = std::get_if<CopySendFailed>(&outcome.kind)) {
    resolve_copy(flow, s, t, std::nullopt, f->failure, false);
  } else if (const auto* late = std::get_if<CopyLateReply>(&outcome.kind)) {
    // A late reply for a probe already completed by another copy produces nothing.
    if (late->completed) return;
    LogicalFlow::Slot& slot = flow.slot_of(s);
    const bool owned = !slot.free && slot.sequence == s;
    if (owned && slot.remaining > 0 && !slot.replied) {
      // Reported only if the probe ends without a reply.
      slot.has_report = true;
      // A later late reply overwrites the stored code and value.
      slot.report_code = late->code;
      slot.report_value = late->value;
    } else if (!(owned && slot.replied)) {
      flow.normal_.push(FlowEvent{s, late_report(late->code, late->value)});
    }
  } else if (const auto* d = std::get_if<CopyDuplicateReply>(&outcome.kind)) {
    // The report code is the low 16 bits of the duplicate's value, and the full value is kept as
    // well.
    flow.normal_.push(FlowEvent{s, FlowReport{static_cast<std::uint16_t>(d->value & 0xFFFF), d->value, std::nullopt, 0,
                                              ReportSubkind::DuplicateReply}});
  }
}

std::optional<FlowEvent> next_flow_event(LogicalFlow& flow) {
  std::optional<FlowEvent> event = flow.priority_.pop();
  if (!event) event = flow.normal_.pop();
  // Taking a completion frees the slot only while it still belongs to that sequence with no copies
  // outstanding. Until then, claim_flow_slot fails for any sequence sharing the slot.
  if (event && std::holds_alternative<FlowCompletion>(event->kind)) {
    LogicalFlow::Slot& slot = flow.slot_of(event->sequence);
    if (!slot.free && slot.sequence == event->sequence && slot.remaining == 0) {
      slot.free = true;
      --flow.live_slots_;
    }
  }
  return event;
}

}  // namespace tolv::probe_runtime
