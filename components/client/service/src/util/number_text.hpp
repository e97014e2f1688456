#pragma once
// Short decimal texts for numeric log fields, and the nearest-rank percentile.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tolv::util {

// Two decimals, correctly rounded from the exact binary value (ties to even), then
// trailing zeros and a bare point dropped: 12.0 -> "12", 12.5 -> "12.5",
// 3.14159 -> "3.14", 0.125 -> "0.12". Magnitudes below 0.005 print as "0" (never "-0").
// No exponent however large; infinities are "inf"/"-inf" and NaN is "NaN".
[[nodiscard]] std::string format_trimmed_float(double value);

// Nearest-rank percentile: the value at rank ceil(n * p / 100) (from 1) of the n values
// sorted ascending in IEEE 754 total order (-NaN < -inf < ... < -0 < +0 < ... < NaN).
// Absent values are skipped. nullopt when n is 0, p is 0, p is above 100 (rank beyond
// n) or n * p overflows 64 bits.
[[nodiscard]] std::optional<double> percentile_nearest_rank(
    std::span<const std::optional<double>> values, std::uint64_t p);
[[nodiscard]] std::optional<double> percentile_nearest_rank(std::span<const double> values,
                                                            std::uint64_t p);

}  // namespace tolv::util
