/*
 * Tests the window arithmetic on a table of cases, then the scanner on a table of lines, each read
 * whole and again one byte at a time. Finally it tests how `LineSelection` carries its last
 * decision over unstamped lines.
 */
#include "automatic_diagnostics/log_window.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "automatic_diagnostics/diagnostics_test_support.hpp"

namespace tolv::automatic_diagnostics {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

WallTime at_ms(std::int64_t ms) { return WallTime(milliseconds(ms)); }

// 2025-06-01 21:14:03 UTC.
constexpr std::int64_t kT = 1'748'812'443'000;

// In the first case the start is end−600 s, so the window starts at end−900 s. The window end is
// min(end+30 s, end+60 s) = end+30 s.
TEST(DiagnosticLogWindow, FromFiveMinutesBeforeTheStartToThirtySecondsAfterTheEndButNotPastNow) {
  constexpr std::int64_t kEnd = 1'700'000'000'000;
  struct Case {
    const char* what;
    std::uint64_t started_ms;
    WallTime now;
    WallTime start;
    WallTime end;
  };
  const std::vector<Case> cases = {
      {"a finished session", kEnd - 600'000, at_ms(kEnd + 60'000), at_ms(kEnd - 900'000), at_ms(kEnd + 30'000)},
      {"no start: the end's", 0, at_ms(kEnd + 60'000), at_ms(kEnd - 300'000), at_ms(kEnd + 30'000)},
      {"right after the end: now", kEnd - 600'000, at_ms(kEnd + 10'000) + 500us, at_ms(kEnd - 900'000),
       at_ms(kEnd + 10'000) + 500us},
      {"a clock behind the end: the end", kEnd - 600'000, at_ms(kEnd - 5'000), at_ms(kEnd - 900'000), at_ms(kEnd)},
  };
  for (const Case& c : cases) {
    const DiagnosticLogWindow window = diagnostic_log_window(c.started_ms, kEnd, c.now);
    EXPECT_EQ(window.start, c.start) << c.what;
    EXPECT_EQ(window.end, c.end) << c.what;
  }
  // An end of `UINT64_MAX` clamps to `WallTime::max()`. The later bound clamps too, and max(end,
  // ·) keeps the end.
  const DiagnosticLogWindow far = diagnostic_log_window(0, UINT64_MAX, at_ms(kEnd));
  EXPECT_EQ(far.end, WallTime::max()) << "saturates instead of wrapping";
}

TEST(LogRecordTime, StampsOfTheServiceAndTheAppWhateverTheBytesAround) {
  struct Case {
    std::string line;
    std::optional<std::int64_t> ms;
  };
  // Among these: +02:00 at 23:14:03 is the same instant as 21:14:03Z. The app stamp drops the 999
  // ms. A leading "x " moves the bracket out of the head. "2025-06-01" followed by a space is not
  // a date-time.
  const std::vector<Case> cases = {
      {"2025-06-01T21:14:03.456Z INFO tolv_service: started\n", kT + 456},
      {test::service_stamp(kT + 789) + " INFO tolv_service::runtime: core runtime started\n", kT + 789},
      {"2025-06-01T23:14:03+02:00 the same instant\n", kT},
      {"2025-06-01T19:14:03\xE2\x88\x92" "02:00 a minus sign\n", kT},
      {"[2025-06-01][21:14:03] app line\n", kT},
      {test::app_stamp(kT + 999) + " whole seconds\n", kT},
      {"[2025-06-01][21:14:03]", kT},
      {"[2025-06-01][21:14:03]\xE2", kT},
      {" \t\r2025-06-01T21:14:03Z leading white space\n", kT},
      {"\xC2\xA0\xE3\x80\x80[2025-06-01][21:14:03] other white space first\n", kT},
      {"2025-06-01T21:14:03Z\xC2\xA0" "ended by a no-break space\n", kT},
      {"2025-06-01T21:14:03.123456789123456789Z more digits than nanoseconds\n", kT + 123},
      {"2025-06-01T21:14:03.123" + std::string(300, '9') + "Z a very long fraction\n", kT + 123},
      {"2025-06-01T21:14:03Z", kT},
      {"1969-12-31T23:59:59Z before 1970\n", std::nullopt},
      {"[1969-12-31][23:59:59] before 1970\n", std::nullopt},
      {"\xFF" "2025-06-01T21:14:03Z a bad byte first\n", std::nullopt},
      {"2025-06-01T21:14:03Z\xFF a bad byte in the word\n", std::nullopt},
      {"2025-06-01T21:14:03Z\xC3 cut\n", std::nullopt},
      {"2025-06-01T21:14:03 no offset\n", std::nullopt},
      {"2025-06-01 21:14:03Z a space inside\n", std::nullopt},
      {"[2025-02-30][21:14:03] no such day\n", std::nullopt},
      {"[2025-06-01][21:14:0\xC3\xA9] not ASCII\n", std::nullopt},
      {"[2025-06-01][21:14:03", std::nullopt},
      {"x [2025-06-01][21:14:03]\n", std::nullopt},
      {"\tat com.example.Frame(Frame.java:12)\n", std::nullopt},
      {"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log_record_time_ms(c.line), c.ms) << c.line;
    // Read in pieces of one byte, as a line cut by the read buffer anywhere.
    LineStampScanner scanner;
    // One-byte pieces make every multi-byte character span several `feed` calls, so `pending_` has
    // to carry it over.
    for (const char b : c.line) scanner.feed(std::string_view(&b, 1));
    EXPECT_EQ(scanner.finish(), c.ms) << "byte by byte: " << c.line;
  }
}

TEST(LineSelection, UnstampedLinesFollowTheRecordBeforeThem) {
  LineSelection selection(DiagnosticLogWindow{at_ms(1000), at_ms(2000)});
  struct Line {
    std::optional<std::int64_t> ms;
    bool taken;
  };
  // The window is 1000–2000. The 500 line turns selection off, so the unstamped line after it is
  // dropped. 2001 is out, while 2000 and its follower are in.
  const std::vector<Line> lines = {
      {std::nullopt, false},  // above the first stamp
      {1500, true},          {std::nullopt, true},  {500, false},  {std::nullopt, false},
      {1000, true},           // exactly the start
      {2001, false},         {std::nullopt, false},
      {2000, true},           // exactly the end
      {std::nullopt, true},  {1999, true},          {3000, false},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(selection.take(lines[i].ms), lines[i].taken) << "line " << i;
}

}  // namespace
}  // namespace tolv::automatic_diagnostics
