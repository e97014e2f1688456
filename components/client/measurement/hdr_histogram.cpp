/*
 * Maps 64-bit values to counter slots with HdrLayout, counts them in HdrHistogram or, from many
 * threads, in HdrRecorder's atomic slots, and derives min, max, mean, deviation, quantiles and the
 * V2 byte encoding from the counts. The layout's constructor fixes every shift and mask once;
 * index_of and value_at_index convert in both directions, and the *_equivalent methods give a
 * slot's value span. The histogram keeps total_count_, min_index_ and max_index_ current in
 * add_at_index, so readers walk only the occupied index range. A recorder is drained into a
 * histogram with the same bounds.
 */
#include "client/measurement/hdr_histogram.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <zlib.h>

namespace tolv::measurement {

namespace {

constexpr std::uint32_t kV2Cookie = 0x1c849303u | 0x10u;
constexpr std::uint32_t kV2CompressedCookie = 0x1c849304u | 0x10u;

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_be64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void set_be32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// ZigZag, then 7 bits per byte with a continuation bit; a ninth byte, when
// needed, carries the last 8 bits whole.
void put_zigzag(std::vector<std::uint8_t>& out, std::int64_t value) {
  // ZigZag maps signed values to unsigned ones while keeping small magnitudes small: 0 -> 0, 2 ->
  // 4, -3 -> 5. Eight 7-bit groups cover 56 bits, so a ninth byte takes the remaining bits whole.
  std::uint64_t v = (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
  for (int i = 0; i < 8; ++i) {
    if ((v >> 7) == 0) {
      out.push_back(static_cast<std::uint8_t>(v));
      return;
    }
    out.push_back(static_cast<std::uint8_t>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

HdrLayout::HdrLayout(std::uint64_t lowest, std::uint64_t highest, std::uint8_t significant_digits)
    : lowest_(lowest), highest_(highest), significant_digits_(significant_digits) {
  // highest / 2 < lowest rejects, for lowest 10, any highest below 20.
  if (lowest < 1 || significant_digits < 1 || significant_digits > 5 || highest / 2 < lowest) {
    throw std::invalid_argument("HDR histogram bounds out of range");
  }
  std::uint64_t single_unit_resolution = 2;
  for (int i = 0; i < significant_digits; ++i) single_unit_resolution *= 10;
  // Worked for lowest 10 and 3 digits: resolution is 2000 and bit_width(1999) = 11, so the
  // half-count magnitude is 10. unit_magnitude is 3, sub_bucket_count 2048, the half count 1024,
  // and the mask covers 2047 << 3.
  const auto count_magnitude = static_cast<std::uint32_t>(std::bit_width(single_unit_resolution - 1));
  sub_bucket_half_count_magnitude_ = (count_magnitude > 1 ? count_magnitude : 1) - 1;
  unit_magnitude_ = static_cast<std::uint32_t>(std::bit_width(lowest) - 1);
  sub_bucket_count_ = 1u << (sub_bucket_half_count_magnitude_ + 1);
  sub_bucket_half_count_ = sub_bucket_count_ / 2;
  sub_bucket_mask_ = static_cast<std::uint64_t>(sub_bucket_count_ - 1) << unit_magnitude_;

  std::uint64_t smallest_untrackable = static_cast<std::uint64_t>(sub_bucket_count_) << unit_magnitude_;
  std::uint32_t buckets = 1;
  // Counts buckets until one can hold highest. For lowest 10, 16384 doubles 16 times to pass 10^9,
  // giving 17 buckets and (17 + 1) * 1024 = 18432 slots. Near 2^64 it counts one more bucket and
  // stops rather than shift past the top.
  while (smallest_untrackable <= highest) {
    if (smallest_untrackable > std::numeric_limits<std::uint64_t>::max() / 2) {
      ++buckets;
      break;
    }
    smallest_untrackable <<= 1;
    ++buckets;
  }
  bucket_count_ = buckets;
  // Bucket 0 uses all sub_bucket_count slots, while each later bucket uses only its upper half;
  // that is the reason for the + 1 in half counts.
  counts_len_ = static_cast<std::size_t>(bucket_count_ + 1) * sub_bucket_half_count_;
}

std::uint32_t HdrLayout::bucket_index(std::uint64_t value) const {
  const std::uint32_t base = 64 - unit_magnitude_ - sub_bucket_half_count_magnitude_ - 1;
  // OR-ing in the mask puts every value below the first bucket's top into bucket 0. Above that,
  // the bucket is how far the highest set bit lies beyond it. For lowest 10, 10 | mask has 50
  // leading zeros and base is 50, so bucket 0.
  return base - static_cast<std::uint32_t>(std::countl_zero(value | sub_bucket_mask_));
}

std::size_t HdrLayout::index_of(std::uint64_t value) const {
  const std::uint32_t bucket = bucket_index(value);
  const std::uint64_t sub_bucket = value >> (bucket + unit_magnitude_);
  const std::uint64_t base = static_cast<std::uint64_t>(bucket + 1) << sub_bucket_half_count_magnitude_;
  // Value 10: sub_bucket is 10 >> 3 = 1, base is 1 << 10 = 1024, and the index is 1024 + 1 - 1024
  // = 1. In a later bucket sub_bucket is at least the half count, so each bucket adds only
  // half_count new slots.
  return static_cast<std::size_t>(base + sub_bucket - sub_bucket_half_count_);
}

std::uint64_t HdrLayout::value_at_index(std::size_t index) const {
  auto bucket = static_cast<std::int64_t>(index >> sub_bucket_half_count_magnitude_) - 1;
  // Inverse of index_of. Index 1 gives bucket -1, which maps back to bucket 0 with sub_bucket 1,
  // so the value is 1 << 3 = 8, the slot's lowest value.
  std::uint64_t sub_bucket = (index & (sub_bucket_half_count_ - 1)) + sub_bucket_half_count_;
  if (bucket < 0) {
    sub_bucket -= sub_bucket_half_count_;
    bucket = 0;
  }
  return sub_bucket << (static_cast<std::uint32_t>(bucket) + unit_magnitude_);
}

std::uint64_t HdrLayout::equivalent_range(std::uint64_t value) const {
  const std::uint32_t bucket = bucket_index(value);
  const std::uint64_t sub_bucket = value >> (bucket + unit_magnitude_);
  // A sub_bucket at or past sub_bucket_count takes the next bucket's width.
  const std::uint32_t adjusted = sub_bucket >= sub_bucket_count_ ? bucket + 1 : bucket;
  return std::uint64_t{1} << (unit_magnitude_ + adjusted);
}

std::uint64_t HdrLayout::lowest_equivalent(std::uint64_t value) const {
  const std::uint32_t bucket = bucket_index(value);
  const std::uint64_t sub_bucket = value >> (bucket + unit_magnitude_);
  return sub_bucket << (bucket + unit_magnitude_);
}

std::uint64_t HdrLayout::highest_equivalent(std::uint64_t value) const {
  // For lowest 10, value 10 lies in the 8-wide slot 8..15, and value 16384, in bucket 1, lies in
  // 16384..16399.
  return lowest_equivalent(value) + equivalent_range(value) - 1;
}

std::uint64_t HdrLayout::median_equivalent(std::uint64_t value) const {
  return lowest_equivalent(value) + (equivalent_range(value) >> 1);
}

HdrHistogram::HdrHistogram(std::uint64_t lowest, std::uint64_t highest, std::uint8_t significant_digits)
    : layout_(lowest, highest, significant_digits), counts_(std::make_unique<std::uint64_t[]>(layout_.counts_len())) {}

// Counts are left uninitialized because the memcpy below overwrites all of them.
HdrHistogram::HdrHistogram(const HdrHistogram& other)
    : layout_(other.layout_),
      counts_(std::make_unique_for_overwrite<std::uint64_t[]>(layout_.counts_len())),
      total_count_(other.total_count_),
      min_index_(other.min_index_),
      max_index_(other.max_index_) {
  std::memcpy(counts_.get(), other.counts_.get(), layout_.counts_len() * sizeof(std::uint64_t));
}

HdrHistogram& HdrHistogram::operator=(const HdrHistogram& other) {
  // Copies into a temporary and then move-assigns it, so a failed allocation leaves *this
  // unchanged.
  if (this != &other) *this = HdrHistogram(other);
  return *this;
}

bool HdrHistogram::record_n(std::uint64_t value, std::uint64_t count) {
  const std::size_t index = layout_.index_of(value);
  if (index >= layout_.counts_len()) return false;
  add_at_index(index, count);
  return true;
}

void HdrHistogram::add_at_index(std::size_t index, std::uint64_t count) {
  // A zero count is ignored so that it can't stretch min_index_ or max_index_ over an empty slot.
  if (count == 0 || index >= layout_.counts_len()) return;
  counts_[index] += count;
  // min_index_ and max_index_ are stale while the histogram is empty, so the first count sets
  // both.
  if (total_count_ == 0) {
    min_index_ = max_index_ = index;
  } else {
    min_index_ = std::min(min_index_, index);
    max_index_ = std::max(max_index_, index);
  }
  total_count_ += count;
}

void HdrHistogram::reset() {
  std::fill_n(counts_.get(), layout_.counts_len(), std::uint64_t{0});
  total_count_ = 0;
  min_index_ = max_index_ = 0;
}

std::uint64_t HdrHistogram::max() const {
  if (total_count_ == 0) return 0;
  const std::uint64_t value = layout_.value_at_index(max_index_);
  // Only index 0 has value 0; that slot reports 0 instead of its highest equivalent.
  return value == 0 ? 0 : layout_.highest_equivalent(value);
}

std::uint64_t HdrHistogram::min() const {
  if (total_count_ == 0) return 0;
  return layout_.lowest_equivalent(layout_.value_at_index(min_index_));
}

double HdrHistogram::mean() const {
  if (total_count_ == 0) return 0.0;
  double total = 0.0;
  for (std::size_t i = min_index_; i <= max_index_; ++i) {
    if (counts_[i] == 0) continue;
    // Each count is weighted by its slot's midpoint. With unit-wide slots for 1..1000 the midpoint
    // is the value itself, which gives 500.5.
    total += static_cast<double>(layout_.median_equivalent(layout_.value_at_index(i))) * static_cast<double>(counts_[i]);
  }
  return total / static_cast<double>(total_count_);
}

double HdrHistogram::stddev() const {
  if (total_count_ == 0) return 0.0;
  const double m = mean();
  double deviation_total = 0.0;
  for (std::size_t i = min_index_; i <= max_index_; ++i) {
    if (counts_[i] == 0) continue;
    const double deviation = static_cast<double>(layout_.median_equivalent(layout_.value_at_index(i))) - m;
    deviation_total += deviation * deviation * static_cast<double>(counts_[i]);
  }
  return std::sqrt(deviation_total / static_cast<double>(total_count_));
}

std::uint64_t HdrHistogram::value_at_quantile(double quantile) const {
  if (total_count_ == 0) return 0;
  const double q = std::clamp(std::isnan(quantile) ? 0.0 : quantile, 0.0, 1.0);
  // q = 0.9991 over 1000 counts wants ceil(999.1) = 1000, the last value. q = 0 would want 0, so
  // it is raised to the first value.
  auto wanted = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total_count_)));
  wanted = std::max<std::uint64_t>(wanted, 1);
  std::uint64_t running = 0;
  for (std::size_t i = min_index_; i <= max_index_; ++i) {
    running += counts_[i];
    if (running >= wanted) {
      const std::uint64_t value = layout_.value_at_index(i);
      // Quantile 0 reports the slot's lowest value so that it matches min(); every other quantile
      // reports the slot's top.
      return q == 0.0 ? layout_.lowest_equivalent(value) : layout_.highest_equivalent(value);
    }
  }
  return max();
}

std::vector<HdrQuantileStep> HdrHistogram::quantile_steps(std::uint32_t ticks_per_half_distance) const {
  std::vector<HdrQuantileStep> steps;
  if (total_count_ == 0 || ticks_per_half_distance == 0) return steps;
  const auto total = static_cast<double>(total_count_);
  double to = 0.0;
  std::uint64_t running = 0;
  for (std::size_t i = min_index_; i <= max_index_; ++i) {
    if (counts_[i] == 0) continue;
    running += counts_[i];
    const double reached = static_cast<double>(running) / total;
    // One slot can satisfy several quantiles, and each is reported as its own step with the same
    // value.
    while (reached >= to) {
      steps.push_back({layout_.highest_equivalent(layout_.value_at_index(i)), to, running});
      if (to == 1.0) return steps;
      // The step size halves each time the remaining distance does. From 0 with 5 ticks the step
      // is 1 / (5 * 2) = 0.1; from 0.5 it is 1 / (5 * 4) = 0.05.
      const auto halvings = static_cast<std::uint32_t>(std::log2(1.0 / (1.0 - to)));
      const double ticks = static_cast<double>(ticks_per_half_distance) * std::ldexp(1.0, static_cast<int>(halvings) + 1);
      const double next = to + 1.0 / ticks;
      // Once the step is below the precision of to, it jumps to 1.0 so the walk ends with the step
      // at 1.
      to = next == to ? 1.0 : next;
    }
  }
  return steps;
}

std::vector<std::uint8_t> HdrHistogram::encode_v2() const {
  std::vector<std::uint8_t> out;
  out.reserve(40 + 64);
  put_be32(out, kV2Cookie);
  // The header is 40 bytes: four 32-bit fields, then three 64-bit ones. The length is patched once
  // the payload size is known.
  put_be32(out, 0);  // payload length, set below
  put_be32(out, 0);  // normalizing index offset
  put_be32(out, layout_.significant_digits());
  put_be64(out, layout_.lowest());
  put_be64(out, layout_.highest());
  put_be64(out, std::bit_cast<std::uint64_t>(1.0));  // integer-to-double ratio
  const std::size_t payload_start = out.size();

  // Slots after max_index_ are not written. An empty histogram still writes its single empty slot
  // 0.
  const std::size_t limit = total_count_ == 0 ? 1 : max_index_ + 1;
  std::size_t i = 0;
  while (i < limit) {
    const std::uint64_t count = counts_[i++];
    if (count != 0) {
      put_zigzag(out, static_cast<std::int64_t>(count));
      continue;
    }
    std::int64_t zeros = 1;
    while (i < limit && counts_[i] == 0) {
      ++zeros;
      ++i;
    }
    // A lone empty slot is written as count 0 and a run of n > 1 as -n; in the test, empty slots 2
    // to 4 become -3.
    put_zigzag(out, zeros > 1 ? -zeros : 0);
  }
  set_be32(out, 4, static_cast<std::uint32_t>(out.size() - payload_start));
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> HdrHistogram::encode_v2_compressed(int level) const {
  const std::vector<std::uint8_t> plain = encode_v2();
  // compressBound gives the worst-case deflated size. compress2 then lowers deflated_len to the
  // real size, and the first 8 bytes are kept for the cookie and length.
  uLongf deflated_len = compressBound(static_cast<uLong>(plain.size()));
  std::vector<std::uint8_t> out(8 + deflated_len);
  const int rc = compress2(out.data() + 8, &deflated_len, plain.data(), static_cast<uLong>(plain.size()), level);
  if (rc != Z_OK) return std::unexpected(std::string("zlib compression failed: ") + zError(rc));
  out.resize(8 + deflated_len);
  set_be32(out, 0, kV2CompressedCookie);
  set_be32(out, 4, static_cast<std::uint32_t>(deflated_len));
  return out;
}

HdrRecorder::HdrRecorder(std::uint64_t lowest, std::uint64_t highest, std::uint8_t significant_digits)
    : layout_(lowest, highest, significant_digits),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(layout_.counts_len())) {}

// add_at_index drops any index past into's own slots, so into needs the same bounds as the
// recorder.
void HdrRecorder::drain_into(HdrHistogram& into) {
  for (std::size_t i = 0; i < layout_.counts_len(); ++i) {
    // The load skips empty slots without writing to them. exchange takes the count and zeroes it
    // in one step, so an increment racing with it is either taken now or left for the next drain.
    if (counts_[i].load(std::memory_order_relaxed) == 0) continue;
    into.add_at_index(i, counts_[i].exchange(0, std::memory_order_relaxed));
  }
}

HdrHistogram HdrRecorder::drain() {
  HdrHistogram out(layout_.lowest(), layout_.highest(), layout_.significant_digits());
  drain_into(out);
  return out;
}

}  // namespace tolv::measurement
