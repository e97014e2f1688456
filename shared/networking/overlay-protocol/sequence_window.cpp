/*
 * Implements both SequenceWindow modes: plain mode keeps a 64-bit bitmap below the highest
 * sequence, ordered mode keeps the next expected sequence and a map of held ones, and gap
 * collection releases held sequences and skips gaps that have aged out.
 */
#include "networking/overlay-protocol/sequence_window.hpp"

namespace tolv::overlay_protocol {

namespace {

SequenceCheck check_plain(SequenceWindow& w, std::uint64_t s) {
  if (!w.highest) {
    w.highest = s;
    w.seen_bitmap = 1;
    ++w.accepted;
    return {SequenceVerdict::Accepted};
  }
  if (s > *w.highest) {
    const std::uint64_t d = s - *w.highest;
    // A shift by 64 or more is undefined for a 64-bit value and would drop every bit anyway, so a
    // long jump restarts the bitmap. Example: highest 100, bitmap 0b1, s 103 gives 0b1001.
    w.seen_bitmap = d < 64 ? (w.seen_bitmap << d) | 1u : 1u;
    w.highest = s;
    ++w.accepted;
    return {SequenceVerdict::Accepted};
  }
  const std::uint64_t d = *w.highest - s;
  if (d > 63) {
    ++w.too_old;
    return {SequenceVerdict::TooOld};
  }
  const std::uint64_t bit = std::uint64_t{1} << d;
  if ((w.seen_bitmap & bit) != 0) {
    ++w.duplicates;
    return {SequenceVerdict::Duplicate};
  }
  w.seen_bitmap |= bit;
  ++w.accepted;
  ++w.reordered;
  return {SequenceVerdict::Accepted, true};
}

SequenceCheck check_ordered(SequenceWindow& w, std::uint64_t s, std::uint64_t stamp) {
  if (!w.next_expected) {
    w.next_expected = s + 1;
    ++w.accepted;
    return {SequenceVerdict::Accepted};
  }
  // Anything below next_expected was delivered or skipped already, so ordered mode reports
  // Duplicate, never TooOld.
  if (s < *w.next_expected || w.held.contains(s)) {
    ++w.duplicates;
    return {SequenceVerdict::Duplicate};
  }
  if (s == *w.next_expected) {
    w.next_expected = s + 1;
    ++w.accepted;
    return {SequenceVerdict::Accepted};
  }
  w.held.emplace(s, stamp);
  return {SequenceVerdict::Buffered};
}

}  // namespace

SequenceCheck sequence_window_check_detailed(SequenceWindow& window, std::uint64_t sequence, std::uint64_t stamp) {
  return window.ordered ? check_ordered(window, sequence, stamp) : check_plain(window, sequence);
}

std::vector<std::uint64_t> collect_sequence_gaps(SequenceWindow& window, std::uint64_t now) {
  std::vector<std::uint64_t> released;
  if (!window.ordered || !window.next_expected) return released;
  std::uint64_t i = *window.next_expected;
  for (;;) {
    if (auto it = window.held.find(i); it != window.held.end()) {
      window.held.erase(it);
      released.push_back(i);
      ++window.accepted;
      ++i;
      continue;
    }
    if (window.held.empty()) break;
    // The map is sorted, so begin() is the lowest held sequence; only its stamp decides whether
    // the gap before it is given up, and i then jumps to it.
    const auto& [k, stamp] = *window.held.begin();
    const std::uint64_t age = now > stamp ? now - stamp : 0;
    if (age < window.max_gap_age) break;
    window.gaps_skipped += k - i;
    i = k;
  }
  window.next_expected = i;
  return released;
}

}  // namespace tolv::overlay_protocol
