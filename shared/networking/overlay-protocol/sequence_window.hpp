#pragma once

// Classifies the numbered packets of one stream: new, duplicate or too old,
// and in ordered mode holds the ones that arrive ahead of a gap. The window
// keeps sequence numbers and arrival stamps only; its owner keeps the packets.

#include <cstdint>
#include <map>
#include <optional>

namespace tolv::overlay_protocol {

enum class SequenceVerdict : std::uint8_t { Accepted = 0, Buffered = 1, Duplicate = 2, TooOld = 3 };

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

}  // namespace tolv::overlay_protocol
