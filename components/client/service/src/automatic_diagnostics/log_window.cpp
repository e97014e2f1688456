/*
 * Works out a finished session's log window, reads a record time from the start of a log line, and
 * decides line by line which lines are kept. Bytes go through `feed` in any split: `leading_byte`
 * skips white space, then `text_byte` copies the first 22 text bytes into a fixed head and passes
 * the still-open first word to `word_byte` and `word_append`. `finish` reads that word as RFC 3339
 * or, failing that, the head as a bracketed UTC stamp, then resets the scanner for the next line.
 * `LineSelection` turns each line's time into a keep or drop decision and carries the last
 * decision over to unstamped lines.
 */
#include "automatic_diagnostics/log_window.hpp"

#include <algorithm>
#include <limits>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "proto/json/value_text.hpp"
#include "util/text_trim.hpp"
#include "util/utf8.hpp"

namespace tolv::automatic_diagnostics {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char32_t kMinusSign = 0x2212;  // an RFC 3339 offset may be written with it

// `kLargest` is how many milliseconds `WallTime` can hold. Clamping at it keeps the int64 cast and
// the duration conversion from overflowing, so `UINT64_MAX` becomes `WallTime::max()`.
WallTime saturating_unix_ms(std::uint64_t ms) {
  using Rep = WallTime::duration::rep;
  constexpr std::uint64_t kLargest = static_cast<std::uint64_t>(
      std::chrono::duration_cast<milliseconds>(WallTime::duration(std::numeric_limits<Rep>::max())).count());
  if (ms >= kLargest) return WallTime::max();
  return WallTime(std::chrono::duration_cast<WallTime::duration>(milliseconds(static_cast<std::int64_t>(ms))));
}

WallTime saturating_add(WallTime at, seconds step) {
  // The test is against `max - step` so that the addition itself can never overflow.
  if (at > WallTime::max() - step) return WallTime::max();
  return at + step;
}

bool is_ascii_white_space(char c) { return (c >= 0x09 && c <= 0x0D) || c == ' '; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }


// Two or four digits at `at`.
int digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_digit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "[%Y-%m-%d][%H:%M:%S]" as UTC, in Unix seconds.
std::optional<std::int64_t> bracketed_stamp_seconds(std::string_view head) {
  // Fixed layout, for example "[2025-06-01][21:14:03]": '[' at 0, '-' at 5 and 8, "][" at 11–12,
  // ':' at 15 and 18, and ']' at 21.
  if (head.size() != 22 || head[0] != '[' || head[5] != '-' || head[8] != '-' || head[11] != ']' ||
      head[12] != '[' || head[15] != ':' || head[18] != ':' || head[21] != ']') {
    return std::nullopt;
  }
  const int year = digits(head, 1, 4);
  const int month = digits(head, 6, 2);
  const int day = digits(head, 9, 2);
  const int hour = digits(head, 13, 2);
  const int minute = digits(head, 16, 2);
  const int second = digits(head, 19, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;  // 60: a leap second
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Rejects impossible dates such as 2025-02-30, which `year_month_day` would otherwise accept.
  if (!date.ok()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // For 2025-06-01 21:14:03: 20240 days × 86400 + 75600 + 840 + 3 = 1748812443. A second of 60
  // simply rolls into the next minute.
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

std::optional<std::int64_t> non_negative(std::int64_t ms) {
  // A stamp before 1970 yields no record time.
  if (ms < 0) return std::nullopt;
  return ms;
}

}  // namespace

DiagnosticLogWindow diagnostic_log_window(std::uint64_t started_at_ms, std::uint64_t ended_at_ms, WallTime now) {
  const WallTime t_end = saturating_unix_ms(ended_at_ms);
  // With no start, the window is measured from the end. This gives 300 s before the end.
  const WallTime t_start = started_at_ms == 0 ? t_end : saturating_unix_ms(started_at_ms);
  const WallTime late = saturating_add(t_end, seconds(30));
  // The window ends at the earlier of end+30 s and `now`, but never before the end. With now =
  // end−5 s the window ends at the end; with now = end+10 s it ends at `now`.
  return DiagnosticLogWindow{.start = t_start - seconds(300), .end = std::max(t_end, std::min(late, now))};
}

DiagnosticLogWindow diagnostic_log_window(const corvan::client::session_telemetry::v1::TrafficSessionSnapshot& session,
                                          WallTime now) {
  return diagnostic_log_window(session.started_at_ms(), session.ended_at_ms(), now);
}

// ---------------------------------------------------------------------------
// Record time

void LineStampScanner::feed(std::string_view bytes) {
  for (const char c : bytes) {
    // Once both the head and the word are settled, the rest of the line is ignored. This is why
    // the scanner's memory stays bounded.
    if (phase_ == Phase::kDone) return;
    if (phase_ == Phase::kLeading) {
      leading_byte(c);
    } else {
      text_byte(c);
    }
  }
}

void LineStampScanner::leading_byte(char c) {
  // The ASCII shortcut applies only when no multi-byte character is half read.
  if (pending_.empty() && static_cast<unsigned char>(c) < 0x80) {
    if (is_ascii_white_space(c)) return;
    phase_ = Phase::kText;
    text_byte(c);
    return;
  }
  char32_t code_point = 0;
  const Sequence s = take_pending(c, code_point);
  if (s == Sequence::kIncomplete) return;
  if (s == Sequence::kComplete && util::is_white_space(code_point)) {
    pending_.clear();
    return;
  }
  // The text starts with this character (or with the replacement of a bad byte).
  const std::string bytes = std::move(pending_);
  pending_.clear();
  phase_ = Phase::kText;
  for (const char b : bytes) text_byte(b);
}

LineStampScanner::Sequence LineStampScanner::take_pending(char c, char32_t& code_point) {
  pending_.push_back(c);
  // A length of 0 means no complete valid character yet. The truncation check tells a prefix that
  // needs more bytes apart from a bad sequence.
  const util::Utf8Sequence s = util::decode_utf8_at(pending_, 0);
  if (s.length != 0) {
    code_point = s.code_point;
    return Sequence::kComplete;
  }
  return util::is_truncated_utf8_at(pending_, 0) ? Sequence::kIncomplete : Sequence::kInvalid;
}

void LineStampScanner::text_byte(char c) {
  if (head_len_ < kHead) {
    head_[head_len_++] = c;
    // A stamp is ASCII, so the raw bytes and their UTF-8 reading agree wherever one can match.
    if (static_cast<unsigned char>(c) >= 0x80) head_ascii_ = false;
  }
  if (word_state_ == Word::kOpen) word_byte(c);
  // Reading stops only when both the head is full and the word is no longer open. Either one alone
  // still needs more bytes.
  if (head_len_ == kHead && word_state_ != Word::kOpen) phase_ = Phase::kDone;
}

void LineStampScanner::word_byte(char c) {
  if (pending_.empty() && static_cast<unsigned char>(c) < 0x80) {
    if (is_ascii_white_space(c)) {
      word_state_ = Word::kClosed;
    } else {
      word_append(c);
    }
    return;
  }
  char32_t code_point = 0;
  const Sequence s = take_pending(c, code_point);
  if (s == Sequence::kIncomplete) return;
  // Unicode white space, such as a no-break space, ends the word just as an ASCII space does.
  if (s == Sequence::kComplete && util::is_white_space(code_point)) {
    word_state_ = Word::kClosed;
  } else if (s == Sequence::kComplete && code_point == kMinusSign) {
    // U+2212 is kept in the word so the RFC 3339 parser can read it as an offset sign. Any other
    // non-ASCII character, or an invalid one, rules the word out.
    for (const char b : pending_) word_append(b);
  } else {
    word_state_ = Word::kNoStamp;
  }
  pending_.clear();
}

void LineStampScanner::word_append(char c) {
  if (word_state_ != Word::kOpen) return;
  // Fraction digits past the ninth change no instant: they are left out, so a stamp
  // with any number of them still fits.
  if (is_digit(c) && in_fraction_) {
    // Only nine fraction digits are kept. For example, ".123" followed by 300 nines keeps
    // ".123999999", giving 123 ms.
    if (fraction_digits_ >= 9) return;
    ++fraction_digits_;
  } else {
    in_fraction_ = c == '.';
    fraction_digits_ = 0;
  }
  // A 36th to 40th byte is still accepted. A word that needs a 41st cannot be a stamp.
  if (word_.size() >= kWordLimit) {
    word_state_ = Word::kNoStamp;
    return;
  }
  word_.push_back(c);
}

std::optional<std::int64_t> LineStampScanner::record_time() const {
  // The word is tried first. A word like "[2025-06-01][21:14:03]" fails as RFC 3339, and the head
  // is then tried.
  if (word_state_ != Word::kNoStamp && !word_.empty()) {
    if (const auto stamp = proto_json::parse_rfc3339(word_)) {
      // Nanoseconds are truncated to whole milliseconds.
      return non_negative(stamp->seconds * 1000 + stamp->nanos / 1'000'000);
    }
  }
  // The head counts only when the text ran at least 22 bytes and all of them were ASCII.
  if (head_len_ == kHead && head_ascii_) {
    if (const auto stamp = bracketed_stamp_seconds(std::string_view(head_.data(), head_len_))) {
      return non_negative(*stamp * 1000);
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> LineStampScanner::finish() {
  // A character cut off by the end of the line is a replacement character, never white space.
  if (word_state_ == Word::kOpen && !pending_.empty() && phase_ == Phase::kText) word_state_ = Word::kNoStamp;
  // Still leading means the line held nothing but white space or an unfinished first character.
  const std::optional<std::int64_t> time = phase_ == Phase::kLeading ? std::nullopt : record_time();
  // Field by field: the buffers keep their room for the next line.
  phase_ = Phase::kLeading;
  word_state_ = Word::kOpen;
  pending_.clear();
  head_len_ = 0;
  head_ascii_ = true;
  word_.clear();
  in_fraction_ = false;
  fraction_digits_ = 0;
  return time;
}

std::optional<std::int64_t> log_record_time_ms(std::string_view line) {
  LineStampScanner scanner;
  scanner.feed(line);
  return scanner.finish();
}

// ---------------------------------------------------------------------------
// Selection

bool LineSelection::take(std::optional<std::int64_t> record_time_ms) {
  // An unstamped line repeats the previous decision. Before the first stamp that decision is
  // false.
  if (!record_time_ms) return in_window_;
  const WallTime at = saturating_unix_ms(static_cast<std::uint64_t>(*record_time_ms));
  // Both ends are inclusive.
  in_window_ = at >= window_.start && at <= window_.end;
  return in_window_;
}

}  // namespace tolv::automatic_diagnostics
