/*
 * Pulls the game's networking summary for one ended session out of console text. for_each_line
 * feeds each line to SummaryScan, which strips the stamp and gathers a client header with its
 * indented client lines into a block. The connection section that follows is joined to that block.
 * Each finished block is evaluated against two things: the window flag that its own stamped header
 * set, and summary_matches_session. The last block that passes is kept. stamp_within_window turns
 * the yearless local stamp into an instant through stamp_time and unique_local_instant.
 */
#include "cs2_console/network_summary.hpp"

#include <time.h>

#include <array>
#include <ctime>

#include "cs2_console/text_lines.hpp"
#include "util/text_trim.hpp"
#include "util/utf8.hpp"

namespace tolv::cs2_console {
namespace {

constexpr std::string_view kClientHeader = "[Client] Source2 engine networking summary.";
constexpr std::string_view kClientLine = "[Client]     ";
constexpr std::string_view kConnectionHeader = "[Networking] Summary of connection";
constexpr std::string_view kConnectionLine = "[Networking]";
constexpr std::string_view kAddressLine = "[Networking] Summary of connection ";
// 14 bytes of "MM/DD HH:MM:SS" plus the space that must follow them.
constexpr std::size_t kStampPrefix = 15;
constexpr std::size_t kStampBytes = 14;
// The last instant the date-time conversions cover.
constexpr std::uint64_t kLatestEndMs = 185'480'451'503'999'999ULL;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool starts_character(std::string_view text, std::size_t at) {
  // True when the byte is not a UTF-8 continuation byte (10xxxxxx), so cutting the prefix never
  // splits a character.
  return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

bool has_stamp_prefix(std::string_view text) {
  if (text.size() < kStampPrefix) return false;
  // Digit positions of "03/07 21:15:09 "; the separators at 2, 5, 8, 11 and 14 are checked below.
  for (std::size_t i : {0, 1, 3, 4, 6, 7, 9, 10, 12, 13}) {
    if (!is_digit(text[i])) return false;
  }
  return text[2] == '/' && text[5] == ' ' && text[8] == ':' && text[11] == ':' && text[14] == ' ' &&
         (text.size() == kStampPrefix || starts_character(text, kStampPrefix));
}

// for_each_line removes only one carriage return, but every trailing one is removed here, so "loss
// 0%\r\r" becomes "loss 0%". Unstamped lines pass through whole, so they can still open or extend
// a block.
std::string_view content_of(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return has_stamp_prefix(line) ? line.substr(kStampPrefix) : line;
}

// Only a header that starts a block opens the time window: a stamp that is not
// followed by its space leaves the line outside every block.
bool is_stamped_header(std::string_view line) {
  return has_stamp_prefix(line) && line.substr(kStampPrefix).starts_with(kClientHeader);
}

// No checking here; callers have already verified both bytes are digits.
int two_digits(std::string_view text, std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

bool is_leap(long long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The stamp of `year` as a calendar time without zone; none when it is no valid date
// and time.
std::optional<std::tm> stamp_time(std::string_view stamp, long long year) {
  if (stamp.size() != kStampBytes || stamp[2] != '/' || stamp[5] != ' ' || stamp[8] != ':' || stamp[11] != ':') {
    return std::nullopt;
  }
  for (std::size_t i : {0, 1, 3, 4, 6, 7, 9, 10, 12, 13}) {
    if (!is_digit(stamp[i])) return std::nullopt;
  }
  const int month = two_digits(stamp, 0);
  const int day = two_digits(stamp, 3);
  const int hour = two_digits(stamp, 6);
  const int minute = two_digits(stamp, 9);
  const int second = two_digits(stamp, 12);
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Only upper bounds are needed for the time fields, since two digits cannot be negative.
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // For example, February gives 29 days for 2028 and 28 for 2027, so "02/29" is a date only in
  // leap years.
  const int days = kDays[static_cast<std::size_t>(month - 1)] + (month == 2 && is_leap(year) ? 1 : 0);
  if (day > days) return std::nullopt;
  std::tm tm{};
  // tm_isdst stays 0 here; unique_local_instant sets it for each probe.
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return tm;
}

// The one instant of a local time; none when a daylight-saving change skips the time or
// repeats it. mktime is asked once as standard and once as daylight time, and an answer
// counts only when it gives the same wall time with the flag it was asked with.
std::optional<std::time_t> unique_local_instant(const std::tm& local) {
  std::optional<std::time_t> found;
  for (int dst : {0, 1}) {
    std::tm probe = local;
    probe.tm_isdst = dst;
    const std::time_t t = ::mktime(&probe);
    if (t == static_cast<std::time_t>(-1)) continue;
    // mktime normalises its input, so a wall time skipped by a clock change comes back shifted and
    // fails this comparison. A repeated time passes for both flags with different instants and is
    // refused below.
    const bool same = probe.tm_isdst == dst && probe.tm_year == local.tm_year && probe.tm_mon == local.tm_mon &&
                      probe.tm_mday == local.tm_mday && probe.tm_hour == local.tm_hour &&
                      probe.tm_min == local.tm_min && probe.tm_sec == local.tm_sec;
    if (!same) continue;
    if (found && *found != t) return std::nullopt;
    found = t;
  }
  return found;
}

// The first word after the first "@" of `line`, Unicode white space separating words.
std::optional<std::string_view> word_after_at(std::string_view line) {
  const std::size_t at = line.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = line.substr(at + 1);
  // An undecodable byte counts as one non-white byte, so the scan always advances.
  auto white_at = [&](std::size_t i, std::size_t& length) {
    const util::Utf8Sequence seq = util::decode_utf8_at(rest, i);
    length = seq.length == 0 ? 1 : seq.length;
    return seq.length != 0 && util::is_white_space(seq.code_point);
  };
  std::size_t i = 0;
  std::size_t length = 0;
  while (i < rest.size() && white_at(i, length)) i += length;
  if (i == rest.size()) return std::nullopt;
  const std::size_t start = i;
  while (i < rest.size() && !white_at(i, length)) i += length;
  return rest.substr(start, i - start);
}

// kClientEnded means the client lines have stopped but a connection header may still join the
// block. In that state, other lines are ignored.
enum class Section { kNone, kClient, kClientEnded, kConnection };

class SummaryScan {
 public:
  explicit SummaryScan(const EndedTrafficSession& session) : session_(session) {}

  void line(std::string_view line) {
    const std::string_view content = content_of(line);
    // The previous block is finished before the new header is appended. It is evaluated while
    // window_ok_ still holds its own header's result; the new header's window is only set at the
    // end of this call.
    if (content.starts_with(kClientHeader)) {
      auto finished = finish();
      section_ = Section::kClient;
      append(content);
      evaluate(std::move(finished));
    } else if (content.starts_with(kConnectionHeader)) {
      // A second connection header closes the block and starts one holding just this connection.
      // Evaluation has cleared the window, so that new block can never be accepted.
      if (section_ == Section::kConnection) {
        auto finished = finish();
        append(content);
        evaluate(std::move(finished));
      } else {
        section_ = Section::kConnection;
        append(content);
      }
    } else if (section_ == Section::kClient) {
      if (content.starts_with(kClientLine)) {
        append(content);
      } else {
        // After the first non-client line, later "[Client]     " lines are dropped rather than
        // appended.
        section_ = Section::kClientEnded;
      }
    } else if (section_ == Section::kConnection) {
      if (content.starts_with(kConnectionLine)) {
        append(content);
      } else {
        // Any line without the networking tag ends the section and closes the block.
        auto finished = finish();
        section_ = Section::kNone;
        evaluate(std::move(finished));
      }
    }
    // The window comes from the raw line's first 14 bytes; a line that is not a stamped header
    // leaves window_ok_ as it is.
    if (is_stamped_header(line)) window_ok_ = stamp_within_window(line.substr(0, kStampBytes), session_.ended_at_ms);
  }

  std::optional<std::string> end() {
    evaluate(finish());
    return std::move(result_);
  }

 private:
  void append(std::string_view content) {
    // Once a block has overflowed, its remaining lines are dropped until finish.
    if (overflow_) return;
    // The block plus the content and its line feed must not exceed the limit. With 65523 bytes, a
    // 12-byte line fits (65536 in all); with 65524 bytes it overflows.
    if (block_.size() + content.size() >= kSummaryBlockLimit) {
      overflow_ = true;
      return;
    }
    block_.append(content).push_back('\n');
  }

  std::optional<std::string> finish() {
    std::optional<std::string> finished;
    // An overflowed block is discarded entirely, not truncated.
    if (!overflow_ && !block_.empty()) finished = std::move(block_);
    // A header's window belongs to its own block, even one discarded for size.
    if (overflow_) window_ok_ = false;
    block_.clear();
    overflow_ = false;
    return finished;
  }

  void evaluate(std::optional<std::string> finished) {
    if (!finished) return;
    // A later passing block replaces an earlier one, so the last match wins.
    if (window_ok_ && summary_matches_session(*finished, session_)) result_ = std::move(finished);
    // Cleared so the next block cannot inherit this header's window.
    window_ok_ = false;
  }

  const EndedTrafficSession& session_;
  std::string block_;
  bool overflow_ = false;
  Section section_ = Section::kNone;
  bool window_ok_ = false;
  std::optional<std::string> result_;
};

}  // namespace

bool stamp_within_window(std::string_view stamp, std::uint64_t ended_at_ms) {
  // An end above the covered range is refused before any conversion.
  if (ended_at_ms > kLatestEndMs) return false;
  const auto end_seconds = static_cast<std::time_t>(ended_at_ms / 1000);
  std::tm end_local{};
  if (::localtime_r(&end_seconds, &end_local) == nullptr) return false;
  const long long year = static_cast<long long>(end_local.tm_year) + 1900;
  // Example: end 2027-01-01 00:00:20 with stamp "12/31 23:59:50" gives a negative distance in 2027
  // and 30 s in 2026.
  for (long long y : {year, year - 1}) {
    const auto local = stamp_time(stamp, y);
    if (!local) continue;
    const auto instant = unique_local_instant(*local);
    if (!instant) continue;
    const std::int64_t d = static_cast<std::int64_t>(end_seconds) - static_cast<std::int64_t>(*instant);
    // Milliseconds are truncated, so an end at 21:15:09.999 against a stamp of 21:15:09 gives d =
    // 0.
    if (d >= 0 && d <= kSummaryWindowSeconds) return true;
  }
  return false;
}

bool summary_matches_session(std::string_view block, const EndedTrafficSession& session) {
  if (!session.destination) return false;
  std::optional<std::string_view> connection_line;
  for_each_line(block, [&](std::string_view line) {
    // Stops at the first line with the prefix and its trailing space; later connection lines are
    // never looked at.
    if (!line.starts_with(kAddressLine)) return true;
    connection_line = line;
    return false;
  });
  if (!connection_line) return false;
  const auto word = word_after_at(*connection_line);
  // The destination is only checked for presence; the match is a byte comparison with
  // destination_text.
  return word && *word == session.destination_text;
}

std::optional<std::string> extract_network_summary(std::string_view text, const EndedTrafficSession& session) {
  SummaryScan scan(session);
  for_each_line(text, [&](std::string_view line) {
    scan.line(line);
    return true;
  });
  return scan.end();
}

}  // namespace tolv::cs2_console
