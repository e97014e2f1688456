/*
 * Table-driven checks of verdicts in both modes, then counter totals in plain mode and release
 * timing in ordered mode, including stamps in the future and a max_gap_age of zero.
 */
#include "networking/overlay-protocol/sequence_window.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolv::overlay_protocol {
namespace {

using V = SequenceVerdict;

struct Step {
  std::uint64_t sequence;
  std::uint64_t stamp;
  V verdict;
  bool reordered = false;
};

struct ModeCase {
  std::string name;
  bool ordered;
  std::uint64_t max_gap_age;
  std::vector<Step> steps;
};

TEST(SequenceWindow, VerdictsByMode) {
  // In the jump cases 200 is 100 ahead, past the 64-bit window, so the bitmap restarts: 100 is too
  // old while 137, 63 behind, is new; 163 is only 63 ahead, so bit 63 still records 100.
  const std::vector<ModeCase> cases = {
      {"plain repeat and reorder", false, 0,
       {{5, 0, V::Accepted}, {5, 0, V::Duplicate}, {4, 0, V::Accepted, true}, {4, 0, V::Duplicate}}},
      {"plain 63 behind is still in the window, 64 is not", false, 0,
       {{100, 0, V::Accepted}, {37, 0, V::Accepted, true}, {36, 0, V::TooOld}, {37, 0, V::Duplicate}}},
      {"plain jump of 64 forgets everything older", false, 0,
       {{100, 0, V::Accepted}, {200, 0, V::Accepted}, {199, 0, V::Accepted, true}, {100, 0, V::TooOld},
        {137, 0, V::Accepted, true}}},
      {"plain jump of 63 keeps the old highest", false, 0,
       {{100, 0, V::Accepted}, {163, 0, V::Accepted}, {100, 0, V::Duplicate}}},
      {"ordered first sequence starts the stream", true, 30,
       {{1000, 0, V::Accepted}, {999, 0, V::Duplicate}, {1002, 0, V::Buffered}, {1002, 0, V::Duplicate},
        {1001, 0, V::Accepted}}},
      {"ordered never says too old", true, 30, {{1000, 0, V::Accepted}, {1, 0, V::Duplicate}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceWindow w(c.ordered, c.max_gap_age);
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.sequence);
      const auto got = sequence_window_check_detailed(w, s.sequence, s.stamp);
      EXPECT_EQ(got.verdict, s.verdict);
      EXPECT_EQ(got.reordered, s.reordered);
    }
  }
}

TEST(SequenceWindow, PlainCountersAndNoGapCollection) {
  SequenceWindow w(false, 0);
  // 10 and 12 are accepted, 11 is accepted out of order, 11 again is a duplicate, 200 restarts the
  // bitmap, and then 10 is 190 behind and too old.
  for (std::uint64_t s : {10u, 12u, 11u, 11u, 200u, 10u}) sequence_window_check(w, s, 0);
  EXPECT_EQ(w.accepted, 4u);
  EXPECT_EQ(w.reordered, 1u);
  EXPECT_EQ(w.duplicates, 1u);
  EXPECT_EQ(w.too_old, 1u);
  EXPECT_TRUE(collect_sequence_gaps(w, 1'000'000).empty());
  EXPECT_EQ(w.highest, 200u);
}

TEST(SequenceWindow, OrderedReleaseFillsGapsAndAgesThemOut) {
  SequenceWindow w(true, 30);
  EXPECT_TRUE(collect_sequence_gaps(w, 0).empty());  // before the first sequence
  sequence_window_check(w, 1000, 0);
  sequence_window_check(w, 1002, 0);
  sequence_window_check(w, 1001, 0);
  // 1001 became the next in order, so the held 1002 follows at once without any aging.
  EXPECT_EQ(collect_sequence_gaps(w, 0), std::vector<std::uint64_t>{1002});
  EXPECT_EQ(w.next_expected, 1003u);
  EXPECT_EQ(w.accepted, 3u);

  EXPECT_EQ(sequence_window_check(w, 1005, 10), V::Buffered);
  EXPECT_EQ(sequence_window_check(w, 1009, 60), V::Buffered);
  // 1005 was stamped at 10, so at 39 it has waited 29, below 30; at 40 the gap 1003..1004 is
  // skipped, counting 2.
  EXPECT_TRUE(collect_sequence_gaps(w, 39).empty());
  EXPECT_EQ(collect_sequence_gaps(w, 40), std::vector<std::uint64_t>{1005});
  EXPECT_EQ(w.gaps_skipped, 2u);
  EXPECT_EQ(w.next_expected, 1006u);
  // 1009 is judged by its own age, not by 1005's.
  EXPECT_TRUE(collect_sequence_gaps(w, 89).empty());
  // Skipping 1006..1008 adds 3 to the earlier 2.
  EXPECT_EQ(collect_sequence_gaps(w, 90), std::vector<std::uint64_t>{1009});
  EXPECT_EQ(w.gaps_skipped, 5u);
}

TEST(SequenceWindow, OrderedStampInTheFutureCountsAsNoAgeAndZeroAgeGivesUpAtOnce) {
  SequenceWindow w(true, 30);
  sequence_window_check(w, 1, 0);
  sequence_window_check(w, 3, 500);
  // A stamp of 500 at now 100 counts as age 0, below 30, so 2 is still awaited.
  EXPECT_TRUE(collect_sequence_gaps(w, 100).empty());

  SequenceWindow eager(true, 0);
  sequence_window_check(eager, 1, 0);
  sequence_window_check(eager, 3, 0);
  sequence_window_check(eager, 6, 0);
  // With max_gap_age 0 every gap is given up at once: 2 is skipped to reach 3, then 4 and 5 to
  // reach 6.
  EXPECT_EQ(collect_sequence_gaps(eager, 0), (std::vector<std::uint64_t>{3, 6}));
  EXPECT_EQ(eager.next_expected, 7u);
}

}  // namespace
}  // namespace tolv::overlay_protocol
