#pragma once

// High-dynamic-range histogram of unsigned 64-bit values: fixed bounds chosen
// at construction, every value counted in a bucket whose width keeps the given
// number of significant decimal digits. Recording is O(1) and never allocates;
// the counts array is allocated once, in the constructor.
//
//   HdrHistogram h(10, 1'000'000'000, 3);
//   h.record(1234);
//   h.value_at_quantile(0.99);
//
// HdrRecorder is the lock-free form for recording threads: the same buckets
// as atomic counters, drained into a histogram by whoever reads.
//
// The bucket layout, the quantile walk and the V2 encoding follow the
// published HdrHistogram formats, so other HdrHistogram readers can decode
// what this one writes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace tolv::measurement {

// Where each value lands: `unit_magnitude` low bits below the lowest
// discernible value are ignored, each bucket holds `sub_bucket_count` slots
// and doubles the slot width of the one before.
class HdrLayout {
 public:
  // Throws std::invalid_argument unless lowest >= 1, 1 <= significant_digits
  // <= 5 and highest >= 2 * lowest (callers pass constants).
  HdrLayout(std::uint64_t lowest, std::uint64_t highest, std::uint8_t significant_digits);

  std::uint64_t lowest() const { return lowest_; }
  std::uint64_t highest() const { return highest_; }
  std::uint8_t significant_digits() const { return significant_digits_; }
  std::size_t counts_len() const { return counts_len_; }

  // Index of the value's slot; counts_len() or more when out of range.
  std::size_t index_of(std::uint64_t value) const;
  std::uint64_t value_at_index(std::size_t index) const;
  std::uint64_t lowest_equivalent(std::uint64_t value) const;
  std::uint64_t highest_equivalent(std::uint64_t value) const;
  std::uint64_t median_equivalent(std::uint64_t value) const;
  std::uint64_t equivalent_range(std::uint64_t value) const;

 private:
  std::uint32_t bucket_index(std::uint64_t value) const;

  std::uint64_t lowest_;
  std::uint64_t highest_;
  std::uint8_t significant_digits_;
  std::uint32_t unit_magnitude_ = 0;
  std::uint32_t sub_bucket_half_count_magnitude_ = 0;
  std::uint32_t sub_bucket_count_ = 0;
  std::uint32_t sub_bucket_half_count_ = 0;
  std::uint64_t sub_bucket_mask_ = 0;
  std::uint32_t bucket_count_ = 0;
  std::size_t counts_len_ = 0;
};

// One line of the quantile walk.
struct HdrQuantileStep {
  std::uint64_t value = 0;         // highest value equivalent to the step's bucket
  double quantile_iterated_to = 0;  // the walk's quantile, not the value's
  std::uint64_t cumulative_count = 0;
};

class HdrHistogram {
 public:
  HdrHistogram(std::uint64_t lowest, std::uint64_t highest, std::uint8_t significant_digits);
  HdrHistogram(const HdrHistogram& other);
  HdrHistogram& operator=(const HdrHistogram& other);
  HdrHistogram(HdrHistogram&&) noexcept = default;
  HdrHistogram& operator=(HdrHistogram&&) noexcept = default;

  const HdrLayout& layout() const { return layout_; }

  // False, and nothing counted, when the value lies beyond the last bucket.
  bool record(std::uint64_t value) { return record_n(value, 1); }
  bool record_n(std::uint64_t value, std::uint64_t count);
  // Adds `count` to one slot (the recorder's drain).
  void add_at_index(std::size_t index, std::uint64_t count);
  void reset();

  std::uint64_t total_count() const { return total_count_; }
  std::uint64_t count_at_index(std::size_t index) const { return counts_[index]; }
  // Highest value equivalent to the largest recorded value; 0 when empty.
  std::uint64_t max() const;
  // Lowest value equivalent to the smallest recorded value; 0 when empty.
  std::uint64_t min() const;
  // Over the median equivalent value of each slot; 0 when empty.
  double mean() const;
  double stddev() const;
  // The slot holding the ceil(q * total)-th value (at least the first):
  // its lowest equivalent value at q = 0, else its highest. 0 when empty.
  std::uint64_t value_at_quantile(double quantile) const;

  // The quantile walk with `ticks_per_half_distance` steps in each half of
  // the remaining distance to 1: from 0, each step reports the first slot
  // whose cumulative share reaches the quantile iterated to, which then grows
  // by 1 / (ticks * 2^h), h = floor(log2(1 / (1 - q))) + 1; once the growth
  // no longer changes it the quantile becomes 1, and the step at 1 is last.
  // Empty for an empty histogram.
  std::vector<HdrQuantileStep> quantile_steps(std::uint32_t ticks_per_half_distance) const;

  // The V2 encoding (big-endian header, ZigZag LEB128 counts with runs of
  // empty slots as negative run lengths).
  std::vector<std::uint8_t> encode_v2() const;
  // The V2 encoding deflated with zlib at `level` behind the compressed
  // cookie and length. Fails only when zlib does.
  std::expected<std::vector<std::uint8_t>, std::string> encode_v2_compressed(int level) const;

 private:
  HdrLayout layout_;
  std::unique_ptr<std::uint64_t[]> counts_;
  std::uint64_t total_count_ = 0;
  std::size_t min_index_ = 0;  // valid while total_count_ > 0
  std::size_t max_index_ = 0;
};

// Lock-free recording into the buckets of a histogram layout. Any number of
// threads may record at once; one reader at a time drains. Each record is one
// relaxed atomic increment: nothing allocates, nothing waits.
class HdrRecorder {
 public:
  HdrRecorder(std::uint64_t lowest, std::uint64_t highest, std::uint8_t significant_digits);

  // False, and nothing counted, when the value lies beyond the last bucket.
  bool record(std::uint64_t value) {
    const std::size_t index = layout_.index_of(value);
    if (index >= layout_.counts_len()) return false;
    counts_[index].fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // Moves what was recorded into `into` (same bounds); a value recorded
  // during the drain lands either now or in the next drain, never in both.
  void drain_into(HdrHistogram& into);
  // A new histogram holding everything recorded so far.
  HdrHistogram drain();

  const HdrLayout& layout() const { return layout_; }

 private:
  HdrLayout layout_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
};

}  // namespace tolv::measurement
