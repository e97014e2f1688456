#pragma once
// A span of time as whole seconds plus nanoseconds below one second, the form
// probe schedules, timeouts and measurement settings are given in. Arithmetic
// goes through exact 128-bit nanosecond counts, so no product of two u64
// quantities can overflow on the way.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace tolv::util {

using Nanos128 = unsigned __int128;

inline constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // 0..999'999'999

  static constexpr Duration from_secs(std::uint64_t s) { return {s, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1'000'000)};
  }
  static constexpr Duration from_micros(std::uint64_t us) {
    return {us / 1'000'000, static_cast<std::uint32_t>(us % 1'000'000 * 1000)};
  }
  static constexpr Duration from_nanos(std::uint64_t ns) {
    return {ns / kNanosPerSecond, static_cast<std::uint32_t>(ns % kNanosPerSecond)};
  }
  // Absent when the count needs more than 64 bits of seconds.
  static constexpr std::optional<Duration> from_total_nanos(Nanos128 ns) {
    const Nanos128 s = ns / kNanosPerSecond;
    if (s > UINT64_MAX) return std::nullopt;
    return Duration{static_cast<std::uint64_t>(s), static_cast<std::uint32_t>(ns % kNanosPerSecond)};
  }
  // Negative spans count as zero; spans beyond the range saturate.
  template <class Rep, class Period>
  static constexpr Duration from_chrono(std::chrono::duration<Rep, Period> d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns <= 0 ? Duration{} : from_nanos(static_cast<std::uint64_t>(ns));
  }

  constexpr Nanos128 total_nanos() const { return Nanos128{secs} * kNanosPerSecond + nanos; }
  constexpr bool is_zero() const { return secs == 0 && nanos == 0; }
  constexpr double as_secs_f64() const { return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9; }
  constexpr double as_millis_f64() const { return as_secs_f64() * 1000.0; }
  // Saturates at the largest std::chrono::nanoseconds.
  constexpr std::chrono::nanoseconds to_chrono() const {
    const Nanos128 ns = total_nanos();
    constexpr auto kMax = std::chrono::nanoseconds::max().count();
    return std::chrono::nanoseconds(ns > static_cast<Nanos128>(kMax) ? kMax : static_cast<std::int64_t>(ns));
  }

  // Seconds first, then nanoseconds.
  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// The short debug form: the largest unit of s, ms, µs and ns that is at most
// the value, with the fraction's trailing zeros dropped: "200ms", "15.625ms",
// "1.5s", "0ns".
std::string debug_text(const Duration& d);

}  // namespace tolv::util

template <>
struct fmt::formatter<tolv::util::Duration> : fmt::formatter<std::string> {
  auto format(const tolv::util::Duration& d, format_context& ctx) const {
    return fmt::formatter<std::string>::format(tolv::util::debug_text(d), ctx);
  }
};
