#pragma once

// SequenceWindow: classifies the numbered packets of one stream as new,
// duplicate or too old. Plain mode remembers the last 64 sequences in a
// bitmap; ordered mode holds sequences that arrive ahead of a gap until the
// gap fills or the oldest held one has waited `max_gap_age`. The window keeps
// numbers and arrival stamps only; the caller keeps the packets.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace tolv::overlay_protocol {

enum class SequenceVerdict : std::uint8_t { Accepted = 0, Buffered = 1, Duplicate = 2, TooOld = 3 };

struct SequenceCheck {
  SequenceVerdict verdict;
  bool reordered = false;  // plain mode: accepted, but older than the highest
};

struct SequenceWindow {
  // `max_gap_age` is in the unit of the stamps.
  SequenceWindow(bool ordered, std::uint64_t max_gap_age) : max_gap_age(max_gap_age), ordered(ordered) {}

  std::optional<std::uint64_t> highest;        // plain
  std::optional<std::uint64_t> next_expected;  // ordered
  std::uint64_t max_gap_age = 0;               // ordered
  std::uint64_t seen_bitmap = 0;               // plain: bit k is highest - k
  std::map<std::uint64_t, std::uint64_t> held;  // ordered: sequence -> arrival stamp
  std::uint64_t accepted = 0;
  std::uint64_t reordered = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t too_old = 0;
  std::uint64_t gaps_skipped = 0;
  bool ordered = false;
};

SequenceCheck sequence_window_check_detailed(SequenceWindow& window, std::uint64_t sequence, std::uint64_t stamp);
inline SequenceVerdict sequence_window_check(SequenceWindow& window, std::uint64_t sequence, std::uint64_t stamp) {
  return sequence_window_check_detailed(window, sequence, stamp).verdict;
}

// Ordered mode: takes out every held sequence that can be delivered at `now`,
// in order, giving up gaps whose oldest held sequence has waited long enough.
// Plain mode, or before the first sequence: empty, nothing changes.
std::vector<std::uint64_t> collect_sequence_gaps(SequenceWindow& window, std::uint64_t now);

}  // namespace tolv::overlay_protocol
