/*
 * Builds an average from checked integer weights and folds samples into a running value and a
 * running jitter, both kept as doubles.
 */
#include "client/measurement/ewma.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace tolv::measurement {

Ewma ewma_new(std::uint32_t previous_weight, std::uint32_t sample_weight, std::uint32_t denominator) {
  if (denominator == 0) throw std::logic_error("EWMA denominator must not be zero");
  // Added in 64 bits so that two large weights can't wrap around to match the denominator.
  const std::uint64_t sum = std::uint64_t{previous_weight} + sample_weight;
  if (sum > std::numeric_limits<std::uint32_t>::max() || sum != denominator) {
    throw std::logic_error("EWMA weights must sum to the denominator");
  }
  Ewma ewma;
  ewma.previous_weight = previous_weight;
  ewma.sample_weight = sample_weight;
  ewma.denominator = denominator;
  return ewma;
}

void Ewma::fold(double sample) {
  const double previous = previous_weight;
  const double weight = sample_weight;
  const double divisor = denominator;
  // The first sample sets the value directly. With weights 7/3/10, value 10 then sample 20 gives
  // (7*10+3*20)/10 = 13, and jitter starts at |20-10| = 10.
  value = value ? (previous * *value + weight * sample) / divisor : sample;
  if (last_sample) {
    const double difference = std::fabs(sample - *last_sample);
    jitter = jitter ? (previous * *jitter + weight * difference) / divisor : difference;
  }
  last_sample = sample;
  if (sample_count != std::numeric_limits<std::uint32_t>::max()) ++sample_count;
}

}  // namespace tolv::measurement
