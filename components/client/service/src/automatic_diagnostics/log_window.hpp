#pragma once
// Which log lines belong to a finished traffic session: the session's time window, the
// record time at the start of a log line, and the rule that keeps a record's unstamped
// continuation lines (a stack trace) with it.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvan::client::session_telemetry::v1 {
class TrafficSessionSnapshot;
}  // namespace corvan::client::session_telemetry::v1

namespace tolv::automatic_diagnostics {

using WallTime = std::chrono::system_clock::time_point;

// Both ends inclusive.
struct DiagnosticLogWindow {
  WallTime start;
  WallTime end;
  friend bool operator==(const DiagnosticLogWindow&, const DiagnosticLogWindow&) = default;
};

// From 300 s before the session's start (its end when the start is 0) to 30 s after its
// end, but never after `now` and never before the end. Times past what the clock type
// holds (beyond the year 2262) are taken as its last instant.
[[nodiscard]] DiagnosticLogWindow diagnostic_log_window(std::uint64_t started_at_ms, std::uint64_t ended_at_ms,
                                                        WallTime now);
[[nodiscard]] DiagnosticLogWindow diagnostic_log_window(
    const corvan::client::session_telemetry::v1::TrafficSessionSnapshot& session, WallTime now);

// The record time of a line read in pieces, in whole Unix milliseconds: the first word
// when it is an RFC 3339 date-time with offset (as the service's own lines begin), else a
// leading "[%Y-%m-%d][%H:%M:%S]" stamp taken as UTC (the desktop app's); none for a line
// without either, or before 1970. Leading white space (Unicode) is skipped; bytes that
// are not UTF-8 count as text. Holds a few dozen bytes whatever the line's length.
class LineStampScanner {
 public:
  void feed(std::string_view bytes);
  // The line ended: its record time; the scanner is ready for the next line.
  [[nodiscard]] std::optional<std::int64_t> finish();

 private:
  enum class Phase : std::uint8_t { kLeading, kText, kDone };
  enum class Word : std::uint8_t { kOpen, kClosed, kNoStamp };
  enum class Sequence : std::uint8_t { kIncomplete, kInvalid, kComplete };

  // Adds a byte of a multi-byte character; whether the character is complete.
  Sequence take_pending(char c, char32_t& code_point);
  void leading_byte(char c);
  void text_byte(char c);
  void word_byte(char c);
  void word_append(char c);
  [[nodiscard]] std::optional<std::int64_t> record_time() const;

  static constexpr std::size_t kHead = 22;  // "[2025-06-01][21:14:03]"
  static constexpr std::size_t kWordLimit = 40;  // a stamp with nine fraction digits has 35

  Phase phase_ = Phase::kLeading;
  Word word_state_ = Word::kOpen;
  std::string pending_;  // a multi-byte character not complete yet
  std::array<char, kHead> head_{};
  std::size_t head_len_ = 0;
  bool head_ascii_ = true;
  std::string word_;
  bool in_fraction_ = false;
  std::size_t fraction_digits_ = 0;
};

// The record time of one whole line (see LineStampScanner).
[[nodiscard]] std::optional<std::int64_t> log_record_time_ms(std::string_view line);

// The in-window rule over the lines of one file, in order: a stamped line is taken when
// its time lies in the window; an unstamped one when the line before it was taken.
class LineSelection {
 public:
  explicit LineSelection(DiagnosticLogWindow window) : window_(window) {}
  [[nodiscard]] bool take(std::optional<std::int64_t> record_time_ms);

 private:
  DiagnosticLogWindow window_;
  bool in_window_ = false;
};

}  // namespace tolv::automatic_diagnostics
