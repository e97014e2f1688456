/*
 * Gathers session probe statistics: loss counts plus round-trip and jitter histograms, fed one
 * outcome at a time and summarised on demand. For each source, record_session_probe keeps the
 * epoch, the highest sequence and a ring window indexed by sequence. The window screens out stale
 * and duplicate probes and finds timed neighbours for jitter pairs; counters and histograms are
 * shared by the sources. Bad input sets a sticky rejected flag and an untimed reply sets another,
 * and the summary withholds loss percentage or percentiles accordingly.
 */
#include "networking/probing/session_metrics.hpp"

#include <algorithm>
#include <new>
#include <string>

namespace tolv::probing {

namespace {

using util::Nanos128;

constexpr Nanos128 kNanosPerMicro = 1000;
constexpr Nanos128 kBucketWidthNanos = kBucketWidthMicros * kNanosPerMicro;

void add(ProbeSessionMetrics::Histogram& h, Nanos128 value_ns) {
  const std::size_t overflow = h.buckets.size() - 1;
  // Values round to the nearest bucket, because half a width is added before dividing. Anything
  // above limit_micros goes to the last bucket, which counts overflows.
  const std::size_t bucket = value_ns > Nanos128{h.limit_micros} * kNanosPerMicro
                                 ? overflow
                                 : static_cast<std::size_t>((value_ns + kBucketWidthNanos / 2) / kBucketWidthNanos);
  ++h.buckets[bucket];
  ++h.count;
}

double bucket_ms(std::size_t bucket) { return static_cast<double>(bucket * kBucketWidthMicros) / 1000.0; }

// The first bucket at which the running sum satisfies `reached`.
template <class Reached>
std::size_t first_bucket(const ProbeSessionMetrics::Histogram& h, Reached reached) {
  Nanos128 sum = 0;
  for (std::size_t b = 0; b < h.buckets.size(); ++b) {
    sum += h.buckets[b];
    if (reached(sum)) return b;
  }
  return h.buckets.size() - 1;
}

SessionPercentile rank_value(const ProbeSessionMetrics::Histogram& h, std::size_t bucket) {
  // The overflow bucket has no value of its own, so it reports the limit flagged true; other
  // buckets report their nominal value flagged false.
  if (bucket == h.buckets.size() - 1) return {static_cast<double>(h.limit_micros) / 1000.0, true};
  return {bucket_ms(bucket), false};
}

SessionPercentiles percentiles(const ProbeSessionMetrics::Histogram& h) {
  SessionPercentiles out;
  const Nanos128 n = h.count;
  if (n == 0) return out;
  const std::size_t overflow = h.buckets.size() - 1;
  // The two middle ranks (the same one when n is odd).
  const std::size_t i = first_bucket(h, [&](Nanos128 sum) { return sum >= n - n / 2; });
  const std::size_t j = first_bucket(h, [&](Nanos128 sum) { return sum > n / 2; });
  if (i < overflow && j < overflow) {
    out.median = SessionPercentile{(bucket_ms(i) + bucket_ms(j)) / 2.0, false};
  } else if (i < overflow) {
    const std::uint64_t vi = i * kBucketWidthMicros;
    const std::uint64_t floor_micros = (h.limit_micros + (vi > 100 ? vi - 100 : 0)) / 200 * 100;
    out.median = SessionPercentile{static_cast<double>(floor_micros) / 1000.0, true};
  } else {
    out.median = SessionPercentile{static_cast<double>(h.limit_micros) / 1000.0, true};
  }
  const auto rank = [&](Nanos128 p) {
    // k is the nearest rank, ceil(n x p / 100). With n = 20, p95 takes rank 19 and p99 takes rank
    // 20.
    const Nanos128 k = (n * p + 99) / 100;
    return rank_value(h, first_bucket(h, [&](Nanos128 sum) { return sum >= k; }));
  };
  out.p95 = rank(95);
  out.p99 = rank(99);
  return out;
}

Nanos128 distance(const util::Duration& a, const util::Duration& b) {
  const Nanos128 x = a.total_nanos();
  const Nanos128 y = b.total_nanos();
  return x > y ? x - y : y - x;
}

}  // namespace

std::expected<ProbeSessionMetrics, std::string> session_metrics_new(std::size_t source_count) {
  if (source_count != 1 && source_count != 2) {
    return std::unexpected("probe session metrics take 1 or 2 sources, not " + std::to_string(source_count));
  }
  // Allocation failure for the histograms or sources comes back as an error instead of escaping as
  // an exception.
  try {
    ProbeSessionMetrics m;
    m.rtt_ = {std::vector<std::uint64_t>(kRttBuckets, 0), kRttLimitMicros, 0};
    m.jitter_ = {std::vector<std::uint64_t>(kJitterBuckets, 0), kJitterLimitMicros, 0};
    for (std::size_t i = 0; i < source_count; ++i) m.sources_.push_back(std::make_unique<ProbeSessionMetrics::Source>());
    return m;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("probe session metrics could not be allocated"));
  }
}

bool record_session_probe(ProbeSessionMetrics& metrics, std::size_t source, std::uint64_t epoch,
                          std::uint64_t sequence, std::uint64_t path_tag, SessionProbeOutcome outcome) {
  // An out-of-range source or sequence 0 sets the sticky rejected_ flag. From then on the summary
  // gives neither loss percentage nor percentiles.
  if (source >= metrics.sources_.size() || sequence == 0) {
    metrics.rejected_ = true;
    return false;
  }
  ProbeSessionMetrics::Source& src = *metrics.sources_[source];
  // An older epoch is dropped without flagging; a first or newer epoch resets highest and the
  // window.
  if (src.has_epoch && epoch < src.epoch) return false;
  if (!src.has_epoch || epoch != src.epoch) {
    // A new epoch forgets the window, never the histograms or counters.
    src.has_epoch = true;
    src.epoch = epoch;
    src.highest = 0;
    src.window.fill(ProbeSessionMetrics::WindowEntry{});
  }
  const std::uint64_t behind = src.highest > sequence ? src.highest - sequence : 0;
  // A sequence kSessionWindow or more below the highest can no longer be checked against the
  // window, so it is refused and flags the session.
  if (behind >= kSessionWindow) {
    metrics.rejected_ = true;
    return false;
  }
  ProbeSessionMetrics::WindowEntry& entry = src.window[sequence % kSessionWindow];
  // A sequence already in its slot is a duplicate and is ignored without flagging; a slot holding
  // another sequence is overwritten below.
  if (entry.sequence == sequence) return false;
  src.highest = std::max(src.highest, sequence);
  ++metrics.observations_;

  ProbeSessionMetrics::WindowEntry stored{sequence, path_tag, false, {}};
  switch (outcome.kind) {
    case SessionProbeOutcome::Kind::Lost: ++metrics.lost_; break;
    case SessionProbeOutcome::Kind::ReceivedUntimed:
      ++metrics.received_;
      // An untimed reply counts as received but makes percentiles unavailable for the whole
      // session.
      metrics.untimed_reply_ = true;
      break;
    case SessionProbeOutcome::Kind::RoundTrip: {
      ++metrics.received_;
      ++metrics.timed_;
      add(metrics.rtt_, outcome.rtt.total_nanos());
      // Each neighbouring pair gives one sample, whichever of the two comes last.
      const std::uint64_t neighbours[] = {sequence - 1, sequence + 1};
      for (const std::uint64_t n : neighbours) {
        if (n == 0) continue;  // no predecessor of 1, no successor of 2^64 - 1
        const auto& other = src.window[n % kSessionWindow];
        if (other.sequence == n && other.path_tag == path_tag && other.timed) {
          ++metrics.pairs_;
          add(metrics.jitter_, distance(outcome.rtt, other.rtt));
        }
      }
      stored.timed = true;
      stored.rtt = outcome.rtt;
      break;
    }
  }
  entry = stored;
  return true;
}

SessionMetricsSummary session_metrics_summary(const ProbeSessionMetrics& metrics) {
  SessionMetricsSummary out;
  out.observations = metrics.observations_;
  out.received = metrics.received_;
  out.lost = metrics.lost_;
  out.timed = metrics.timed_;
  out.pairs = metrics.pairs_;
  out.rtt_overflow = metrics.rtt_.buckets.back();
  out.jitter_overflow = metrics.jitter_.buckets.back();
  // loss_pct keeps its default when nothing was observed or the session was rejected.
  if (metrics.observations_ > 0 && !metrics.rejected_) {
    out.loss_pct = static_cast<double>(metrics.lost_) * 100.0 / static_cast<double>(metrics.observations_);
  }
  out.percentiles_available = !metrics.rejected_ && !metrics.untimed_reply_;
  if (out.percentiles_available) {
    out.rtt = percentiles(metrics.rtt_);
    out.jitter = percentiles(metrics.jitter_);
  }
  return out;
}

}  // namespace tolv::probing
