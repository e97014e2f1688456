/*
 * Renders HDR histograms as text held in memory. HdrIntervalLogWriter appends comment lines, time
 * headers and tagged entry lines to one string buffer, in the order they are called. Each entry's
 * histogram is V2-compressed and then base64-encoded. hdr_percentile_text turns the histogram's
 * quantile walk into a table. The report helpers hand finished text to a whole-file replacement
 * and keep only its PlatformError.
 */
#include "client/measurement/hdr_log.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/atomic_file.hpp"

namespace tolv::measurement {

namespace {
// Passed to quantile_steps as the ticks per half distance, so it sets how many rows the percentile
// table gets.
constexpr std::uint32_t kTicksPerHalfDistance = 5;
}  // namespace

// Each '\n'-separated piece becomes one "#"-prefixed line. For example, "a\nb" gives "#a\n#b\n",
// and "a\n" gives "#a\n#\n" because the empty tail still gets its own line. Empty text gives a
// single "#\n".
void HdrIntervalLogWriter::comment(std::string_view text) {
  for (;;) {
    const auto end = text.find('\n');
    text_ += '#';
    text_ += text.substr(0, end);
    text_ += '\n';
    // The check comes after the append because substr(0, npos) has already taken the rest of the
    // text as the last line.
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

void HdrIntervalLogWriter::start_time(double seconds_since_epoch) {
  text_ += fmt::format("#[StartTime: {:.3f} (seconds since epoch)]\n", seconds_since_epoch);
}

void HdrIntervalLogWriter::base_time(double seconds_since_epoch) {
  text_ += fmt::format("#[BaseTime: {:.3f} (seconds since epoch)]\n", seconds_since_epoch);
}

std::expected<void, std::string> HdrIntervalLogWriter::entry(std::string_view tag, double start_offset_s,
                                                             double length_s, const HdrHistogram& histogram) {
  // A compression failure returns its message unchanged, and nothing is appended to the buffer.
  auto encoded = histogram.encode_v2_compressed(kHdrLogCompressionLevel);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  text_ += fmt::format("Tag={},{:.3f},{:.3f},{:.3f},{}\n", tag, start_offset_s, length_s,
                       static_cast<double>(histogram.max()), hdr_base64(*encoded));
  return {};
}

std::string hdr_base64(const std::vector<std::uint8_t>& bytes) {
  // Allows 4 characters per 3-byte group, rounded up, plus one byte for the terminating NUL that
  // EVP_EncodeBlock writes. For example, 5 bytes give 4 * 2 + 1 = 9. Empty input gives a 1-byte
  // buffer and an empty result.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  // EVP_EncodeBlock returns the length without the NUL, so the resize drops the terminator and any
  // spare byte.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string hdr_percentile_text(const HdrHistogram& histogram) {
  std::string out = fmt::format("{:>12} {:>14} {:>10} {:>14}\n\n", "Value", "Percentile", "TotalCount", "1/(1-Percentile)");
  // Each row holds the step's value, the quantile reached, the cumulative count, and 1/(1-q). When
  // q is exactly 1 that division has no finite result, so "inf" is written instead.
  for (const HdrQuantileStep& step : histogram.quantile_steps(kTicksPerHalfDistance)) {
    out += fmt::format("{:12.3f} {:14.9f} {:10} ", static_cast<double>(step.value), step.quantile_iterated_to,
                       step.cumulative_count);
    // fmt pads a non-finite number on the left; the column is right-aligned.
    out += step.quantile_iterated_to == 1.0 ? fmt::format("{:>14}\n", "inf")
                                            : fmt::format("{:14.2f}\n", 1.0 / (1.0 - step.quantile_iterated_to));
  }
  // The footer follows a blank line after the last row.
  out += fmt::format("\n#[Mean    = {:12.3f}, StdDeviation   = {:12.3f}]\n", histogram.mean(), histogram.stddev());
  out += fmt::format("#[Max     = {:12.3f}, Total count    = {:12}]\n", static_cast<double>(histogram.max()),
                     histogram.total_count());
  return out;
}

std::expected<void, platform::PlatformError> replace_report_file(const std::filesystem::path& path,
                                                                 std::string_view contents) {
  auto written = platform::replace_file_atomically(path, contents);
  // Only the PlatformError inside the replacement's error is passed on.
  if (!written) return std::unexpected(std::move(written.error().error));
  return {};
}

std::expected<void, platform::PlatformError> write_hdr_percentile_report(const std::filesystem::path& path,
                                                                        const HdrHistogram& histogram) {
  return replace_report_file(path, hdr_percentile_text(histogram));
}

}  // namespace tolv::measurement
