#pragma once

// Classifies the numbered packets of one stream: new, duplicate or too old,
// and in ordered mode holds the ones that arrive ahead of a gap. The window
// keeps sequence numbers and arrival stamps only; its owner keeps the packets.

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
  SequenceWindow() = default;
  SequenceWindow(bool ordered_mode, std::uint64_t gap_age) : max_gap_age(gap_age), ordered(ordered_mode) {}

  // Plain mode: highest sequence accepted; bit k stands for highest - k.
  std::optional<std::uint64_t> highest;
  std::uint64_t seen_bitmap = 0;
  // Ordered mode: the sequence delivered next, and the ones held ahead of it
  // with their arrival stamps, smallest first.
  std::optional<std::uint64_t> next_expected;
  std::map<std::uint64_t, std::uint64_t> held;
  // How long the oldest held sequence may wait; the unit of the stamps.
  std::uint64_t max_gap_age = 0;
  std::uint64_t accepted = 0;
  std::uint64_t reordered = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t too_old = 0;
  std::uint64_t gaps_skipped = 0;
  bool ordered = false;
};

// Classifies one arrived sequence and updates the window; `stamp` (the
// arrival time) is kept only in ordered mode.
SequenceCheck sequence_window_check_detailed(SequenceWindow& window, std::uint64_t sequence, std::uint64_t stamp);
inline SequenceVerdict sequence_window_check(SequenceWindow& window, std::uint64_t sequence, std::uint64_t stamp) {
  return sequence_window_check_detailed(window, sequence, stamp).verdict;
}

// Ordered mode: takes out every held sequence that can be delivered at `now`,
// in order, giving up gaps whose oldest held sequence has waited long enough.
// Plain mode, or before the first sequence: empty, nothing changes.
std::vector<std::uint64_t> collect_sequence_gaps(SequenceWindow& window, std::uint64_t now);

}  // namespace tolv::overlay_protocol
