#pragma once

// Integer-weighted exponential moving average of millisecond samples, with
// the moving average of the absolute difference between successive samples
// (the jitter).

#include <cstdint>
#include <optional>

namespace tolv::measurement {

struct Ewma {
  std::optional<double> value;        // absent until the first sample
  std::optional<double> jitter;       // absent until the second sample
  std::optional<double> last_sample;
  std::uint32_t previous_weight = 7;
  std::uint32_t sample_weight = 3;
  std::uint32_t denominator = 10;
  std::uint32_t sample_count = 0;     // saturating

  // Folds one sample in.
  void fold(double sample);
};

// Throws std::logic_error ("EWMA denominator must not be zero", "EWMA weights
// must sum to the denominator"): every caller passes constants.
Ewma ewma_new(std::uint32_t previous_weight, std::uint32_t sample_weight, std::uint32_t denominator);

}  // namespace tolv::measurement
