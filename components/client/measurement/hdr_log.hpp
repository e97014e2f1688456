#pragma once

// Text forms of HDR histograms: the interval log (one line per histogram,
// V2-compressed and base64-encoded, as HdrHistogram's log readers expect) and
// the percentile distribution table. Both are built in memory; files are
// written whole through platform::replace_file_atomically, so a reader never
// finds half a report.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/measurement/hdr_histogram.hpp"
#include "platform/error.hpp"

namespace tolv::measurement {

// Level of the interval log's deflate step.
inline constexpr int kHdrLogCompressionLevel = 6;

class HdrIntervalLogWriter {
 public:
  // Every line of `text` as a "#" comment line.
  void comment(std::string_view text);
  // "#[StartTime: 1700000000.123 (seconds since epoch)]"
  void start_time(double seconds_since_epoch);
  // "#[BaseTime: ..." in the same form.
  void base_time(double seconds_since_epoch);
  // "Tag=<tag>,<start>,<length>,<max>,<base64 V2 compressed>" with 3
  // decimals for the numbers (the max in the histogram's own unit). Fails
  // only when compression does.
  std::expected<void, std::string> entry(std::string_view tag, double start_offset_s, double length_s,
                                         const HdrHistogram& histogram);

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Standard base64 with padding.
std::string hdr_base64(const std::vector<std::uint8_t>& bytes);

// The percentile distribution: header, one line per step of the quantile
// walk with 5 ticks per half distance, then mean, deviation, max and count.
std::string hdr_percentile_text(const HdrHistogram& histogram);

// Writes hdr_percentile_text to `path` (replaced whole).
std::expected<void, platform::PlatformError> write_hdr_percentile_report(const std::filesystem::path& path,
                                                                        const HdrHistogram& histogram);

// Replaces `path` with `contents`; the error carries the failing step.
std::expected<void, platform::PlatformError> replace_report_file(const std::filesystem::path& path,
                                                                 std::string_view contents);

}  // namespace tolv::measurement
