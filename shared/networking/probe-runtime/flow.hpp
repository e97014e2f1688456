#pragma once

// The logical flow: one logical probe goes to every target of its flow as one
// physical copy per target, and the copies' outcomes fold into at most four
// ordered events (first send failure, first reply or the verdict that none
// came, a stored late-reply report, completion). Duplicate and late replies
// outside that window become report events of their own. Owned by the task
// that drives the transport; no locks, no allocation after creation.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "networking/probe-runtime/correlation.hpp"
#include "networking/probe-runtime/flow_error.hpp"
#include "rt/bounded_ring.hpp"

namespace tolv::probe_runtime {

inline constexpr std::size_t kMaxFlowTargets = 65535;

// What an overlay responder reports about the far leg: a measurement word and
// the instant it refers to.
struct TerminalMeasurement {
  std::uint16_t value = 0;
  Instant at{};
  friend bool operator==(const TerminalMeasurement&, const TerminalMeasurement&) = default;
};

struct SendFailureDetails {
  std::uint16_t code = 0;
  std::uint16_t value = 0;
  std::optional<std::int64_t> os_error{};
  std::uint32_t error_kind = 0;
  friend bool operator==(const SendFailureDetails&, const SendFailureDetails&) = default;
};

// --- copy outcomes (what a transport hands the flow) ----------------------

struct CopyReplied {
  Instant sent{};
  Instant received{};
  SlotCompletion slot{};  // First (with reordered) or Duplicate
  std::optional<TerminalMeasurement> terminal{};
};
struct CopyTimedOut {};
struct CopyLateReply {
  bool completed = false;  // another copy had completed the logical probe
  std::uint16_t code = 0;
  std::uint16_t value = 0;
};
struct CopyDuplicateReply {
  std::uint32_t value = 0;  // low 16 bits: the report code
};
struct CopySendFailed {
  SendFailureDetails failure{};
};

struct CopyOutcome {
  LogicalSequence sequence = 0;
  std::uint16_t copy_index = 0;
  std::variant<CopyReplied, CopyTimedOut, CopyLateReply, CopyDuplicateReply, CopySendFailed> kind;
};

// --- flow events ------------------------------------------------------------

struct FlowReply {
  std::optional<TerminalMeasurement> terminal{};
  Duration rtt{};           // receive minus send, 0 when negative
  std::uint32_t value = 0;  // the target whose copy answered
  bool reordered = false;
  friend bool operator==(const FlowReply&, const FlowReply&) = default;
};
struct FlowNoReply {
  friend bool operator==(const FlowNoReply&, const FlowNoReply&) = default;
};
enum class ReportSubkind : std::uint8_t { LateReply = 0, DuplicateReply = 1, SendFailure = 2 };
struct FlowReport {
  std::uint16_t code = 0;
  std::uint32_t value = 0;
  std::optional<std::int64_t> os_error{};  // send failures
  std::uint32_t error_kind = 0;          // send failures
  ReportSubkind subkind = ReportSubkind::LateReply;
  friend bool operator==(const FlowReport&, const FlowReport&) = default;
};
struct FlowCompletion {
  friend bool operator==(const FlowCompletion&, const FlowCompletion&) = default;
};

struct FlowEvent {
  LogicalSequence sequence = 0;
  std::variant<FlowReply, FlowNoReply, FlowReport, FlowCompletion> kind;
  friend bool operator==(const FlowEvent&, const FlowEvent&) = default;
};

// --- the flow -----------------------------------------------------------------

class LogicalFlow {
 public:
  std::size_t ring_size() const { return slots_.size(); }
  std::size_t target_count() const { return targets_; }
  // No slot claimed or waiting for its completion marker to be taken.
  bool all_slots_free() const { return live_slots_ == 0; }
  bool queues_empty() const { return normal_.empty() && priority_.empty(); }

 private:
  // Free and "nothing to report" are flags of their own, so that no late-reply
  // code can be mistaken for either.
  struct Slot {
    LogicalSequence sequence = 0;
    std::uint16_t remaining = 0;
    bool free = true;
    bool has_report = false;
    std::uint16_t report_code = 0;
    std::uint16_t report_value = 0;
    bool replied = false;
    bool failure_taken = false;
  };

  LogicalFlow(std::size_t targets, std::size_t words, std::vector<Slot> slots, std::vector<std::uint64_t> bitmap,
              rt::BoundedRing<FlowEvent> normal, rt::BoundedRing<FlowEvent> priority)
      : targets_(targets),
        words_(words),
        slots_(std::move(slots)),
        bitmap_(std::move(bitmap)),
        normal_(std::move(normal)),
        priority_(std::move(priority)) {}
  Slot& slot_of(LogicalSequence s) { return slots_[(s - 1) % slots_.size()]; }
  std::uint64_t* bits_of(LogicalSequence s) { return &bitmap_[(s - 1) % slots_.size() * words_]; }

  friend std::expected<LogicalFlow, ProbeFlowError> new_logical_flow(std::uint64_t, std::size_t);
  friend bool claim_flow_slot(LogicalFlow&, LogicalSequence);
  friend bool flow_slot_free(const LogicalFlow&, LogicalSequence);
  friend void release_flow_slot(LogicalFlow&, LogicalSequence);
  friend void resolve_copy(LogicalFlow&, LogicalSequence, std::size_t, std::optional<FlowReply>,
                           std::optional<SendFailureDetails>, bool);
  friend void handle_copy_outcome(LogicalFlow&, const CopyOutcome&);
  friend std::optional<FlowEvent> next_flow_event(LogicalFlow&);

  std::size_t targets_;
  std::size_t words_;  // bitmap words per slot
  std::vector<Slot> slots_;
  std::vector<std::uint64_t> bitmap_;
  rt::BoundedRing<FlowEvent> normal_;
  rt::BoundedRing<FlowEvent> priority_;
  std::size_t live_slots_ = 0;
};

// A flow of `slots` logical slots over `targets` targets, with both event
// queues sized slots x targets x 2 + slots x 3. NoTargets, TooManyTargets,
// CapacityOverflow when the sizes do not fit, CapacityUnavailable (with the
// count asked for) when the room cannot be taken.
std::expected<LogicalFlow, ProbeFlowError> new_logical_flow(std::uint64_t slots, std::size_t targets);

// Starts logical probe `s` in its slot; false (nothing changed) while the slot
// still belongs to an earlier probe whose completion marker was not taken.
bool claim_flow_slot(LogicalFlow& flow, LogicalSequence s);
// Whether claim_flow_slot would succeed.
bool flow_slot_free(const LogicalFlow& flow, LogicalSequence s);
// Undoes a claim whose start failed.
void release_flow_slot(LogicalFlow& flow, LogicalSequence s);

void resolve_copy(LogicalFlow& flow, LogicalSequence s, std::size_t target, std::optional<FlowReply> reply,
                  std::optional<SendFailureDetails> failure, bool priority);
void handle_copy_outcome(LogicalFlow& flow, const CopyOutcome& outcome);
// Priority queue first; taking a completion marker frees its slot.
std::optional<FlowEvent> next_flow_event(LogicalFlow& flow);

}  // namespace tolv::probe_runtime
