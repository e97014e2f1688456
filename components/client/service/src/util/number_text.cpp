/*
 * Formats doubles for log fields and computes nearest-rank percentiles. Both percentile overloads
 * copy the present values into a fresh vector, which nearest_rank may then reorder freely.
 */
#include "util/number_text.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace tolv::util {
namespace {

// Maps a double to an integer whose unsigned order is IEEE 754 totalOrder.
std::uint64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  // Negative values have all bits flipped, so larger magnitudes get lower keys. Other values get
  // the sign bit set, so they sort above every negative, and -0.0 keys below +0.0.
  return (bits & kSign) != 0 ? ~bits : bits | kSign;
}

std::optional<double> nearest_rank(std::vector<double> values, std::uint64_t p) {
  const std::uint64_t n = values.size();
  if (n == 0 || p == 0) return std::nullopt;
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(n, p, &product)) return std::nullopt;
  // Integer ceiling of n * p / 100: n = 5 and p = 90 give 450, so the rank is 4 + 1 = 5, the
  // largest value.
  const std::uint64_t rank = product / 100 + (product % 100 != 0 ? 1 : 0);
  if (rank > n) return std::nullopt;

  // Values equal in total order are bit-identical, so the k-th element alone gives the
  // same answer as a full sort.
  const auto kth = values.begin() + static_cast<std::ptrdiff_t>(rank - 1);
  std::nth_element(values.begin(), kth, values.end(),
                   [](double a, double b) { return total_order_key(a) < total_order_key(b); });
  return *kth;
}

}  // namespace

std::string format_trimmed_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Clamping small values to zero keeps "{:.2f}" from printing "-0.00".
  if (std::fabs(value) < 0.005) value = 0.0;

  std::string text = fmt::format("{:.2f}", value);
  while (text.back() == '0') text.pop_back();
  // The fixed two-decimal form always has a point, so trimming zeros stops there: "12.00" becomes
  // "12." and then "12".
  if (text.back() == '.') text.pop_back();
  return text;
}

std::optional<double> percentile_nearest_rank(std::span<const std::optional<double>> values,
                                              std::uint64_t p) {
  std::vector<double> present;
  present.reserve(values.size());
  for (const auto& v : values) {
    if (v) present.push_back(*v);
  }
  return nearest_rank(std::move(present), p);
}

std::optional<double> percentile_nearest_rank(std::span<const double> values, std::uint64_t p) {
  return nearest_rank(std::vector<double>(values.begin(), values.end()), p);
}

}  // namespace tolv::util
