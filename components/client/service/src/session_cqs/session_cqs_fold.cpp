/*
 * Folds a path's probe outcomes into CQS evidence. fold_cqs_outcome counts each outcome, records
 * its endpoint RTT and parks it in a reorder buffer indexed by sequence modulo 1024. release_held
 * passes held outcomes, smallest first, to advance_cqs_sequence once they lie 768 below the
 * highest sequence or the buffer is full. advance_cqs_sequence cuts blocks at breaks, places each
 * delivery on a virtual timeline and completes deliveries 10 s behind the send time into the
 * largest completed gap, while tracking the gap still open. completed_session_quality flushes,
 * builds features from the histogram quantiles and counters, and scores through
 * score_probe_quality.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "logging/log.hpp"
#include "session_cqs/probe_cqs.hpp"
#include "session_cqs/session_cqs.hpp"

namespace tolv::session_cqs {

namespace {

namespace cq = connection_quality;

constexpr std::string_view kTarget = "tolv_service::session_cqs";
// pop_front compacts only once at least this many times have left the front.
constexpr std::size_t kDeliveryTimesCapacity = 32;

measurement::HdrHistogram new_rtt_histogram() {
  try {
    return measurement::HdrHistogram(kRttHistogramLowestUs, kRttHistogramHighestUs, kRttHistogramDigits);
  } catch (const std::invalid_argument&) {
    // The bounds are constants, so a rejection here is a broken rule, not bad input.
    throw CqsInvariantViolation("session probe RTT histogram bounds are valid");
  }
}

// At the maximum the value stays there instead of wrapping to zero.
std::uint64_t saturating_increment(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

std::uint32_t saturating_increment(std::uint32_t value) {
  return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

void widen_max_gap(SessionCqsFold& fold, double gap) {
  fold.max_completed_gap = fold.max_completed_gap ? std::max(*fold.max_completed_gap, gap) : gap;
}

void complete_delivery(SessionCqsFold& fold, double at) {
  // The first completion of a block only sets the anchor. Completions at 100 and 160 ms widen the
  // gap to 60.
  if (fold.last_completed_delivery) widen_max_gap(fold, std::max(0.0, at - *fold.last_completed_delivery));
  fold.last_completed_delivery = at;
}

// Every outstanding delivery time completes, in order.
void complete_timeline(SessionCqsFold& fold) {
  // Times iterate in ascending order, so each gap is measured between neighbours.
  for (const double at : fold.delivery_times) complete_delivery(fold, at);
  fold.delivery_times.clear();
}

HeldCqsOutcome& slot_of(CqsReorderBuffer& buffer, std::uint64_t sequence) {
  // With 1024 slots, sequences 1 and 1025 share slot 1. The held span of under 768 keeps them
  // apart.
  return buffer.slots[static_cast<std::size_t>(sequence % buffer.slots.size())];
}

// The smallest held sequence. Held sequences never lie below the buffer's
// floor, and span less than the slot count.
HeldCqsOutcome& smallest_held(SessionCqsFold& fold) {
  const std::uint64_t highest = fold.highest_sequence;
  // Scans upward from the floor and moves the floor to the hit, so later scans start there. The `s
  // != 0` test stops on wrap-around.
  for (std::uint64_t s = fold.reorder.floor; s <= highest && s != 0; ++s) {
    HeldCqsOutcome& slot = slot_of(fold.reorder, s);
    if (slot.sequence == s) {
      fold.reorder.floor = s;
      return slot;
    }
  }
  throw CqsInvariantViolation("pending sequence exists");
}

void advance_cqs_sequence(SessionCqsFold& fold, std::uint64_t s, std::uint64_t window, const CqsProbeOutcome& outcome);

void release_smallest(SessionCqsFold& fold) {
  HeldCqsOutcome& slot = smallest_held(fold);
  // The copy is taken before the slot is freed and the count lowered, so the buffer is consistent
  // by the time the outcome advances.
  const HeldCqsOutcome taken = slot;
  slot.sequence = 0;
  --fold.reorder.held;
  advance_cqs_sequence(fold, taken.sequence, taken.window, taken.outcome);
}

// Releases, smallest first, what waited long enough (or overfills the buffer).
void release_held(SessionCqsFold& fold) {
  // Highest 1000 gives a threshold of 232, so held sequences up to 232 leave. Below 768 the
  // threshold is 0 and nothing leaves by distance.
  const std::uint64_t threshold =
      fold.highest_sequence >= kReorderReleaseDistance ? fold.highest_sequence - kReorderReleaseDistance : 0;
  while (fold.reorder.held > 0) {
    // At 1024 held, the smallest leaves whatever its distance.
    if (fold.reorder.held < kMaxHeldCqsOutcomes && smallest_held(fold).sequence > threshold) break;
    release_smallest(fold);
  }
}

void release_all(SessionCqsFold& fold) {
  while (fold.reorder.held > 0) release_smallest(fold);
}

// The ordering state of a new probe flow; what was measured stays.
void restart_ordering(SessionCqsFold& fold) {
  // Histogram, counters, largest completed gap, longest missing run and sticky flags stay.
  fold.highest_sequence = 0;
  fold.last_sequence.reset();
  fold.block_start.reset();
  fold.last_completed_delivery.reset();
  fold.last_delivery.reset();
  fold.ongoing_gap.reset();
  fold.consecutive_missing = 0;
}

void advance_cqs_sequence(SessionCqsFold& fold, std::uint64_t s, std::uint64_t window, const CqsProbeOutcome& outcome) {
  // A duplicate or older sequence spoils the fold and does not touch the timeline;
  // fold_cqs_outcome has already counted it.
  if (fold.last_sequence && s <= *fold.last_sequence) {
    fold.ordering_lost = true;
    return;
  }
  // A break is the first sequence or any skip: after 10, sequence 13 starts a new block at 13.
  if (!fold.last_sequence || s != *fold.last_sequence + 1) {
    // A break: the silence across it is no delivery gap.
    complete_timeline(fold);
    fold.block_start = s;
    fold.last_completed_delivery.reset();
    fold.last_delivery.reset();
    fold.ongoing_gap.reset();
    fold.consecutive_missing = 0;
  }
  fold.last_sequence = s;
  // Windows see each in-order sequence before the timeline handles it.
  if (fold.windows) route_cqs_window_outcome(fold, s, window, outcome);
  if (!fold.block_start) throw CqsInvariantViolation("sequence block has a start");

  const double interval = fold.reference_interval_ms;
  // With block start 100, s 104 and 15.625 ms, the probe was sent at 62.5 ms.
  const double sent = static_cast<double>(s - *fold.block_start) * interval;
  if (outcome.kind == CqsOutcomeKind::kTimedOut) {
    fold.consecutive_missing = saturating_increment(fold.consecutive_missing);
    fold.max_consecutive_missing = std::max(fold.max_consecutive_missing, fold.consecutive_missing);
    if (fold.last_delivery) {
      const std::uint64_t since = s >= fold.last_delivery->sequence ? s - fold.last_delivery->sequence : 0;
      // The gap runs from the last arrival (its send time plus RTT) to the timeout (this send time
      // plus time outstanding). For last delivery 10 at 20 ms and timeout 14 after 200 ms: 200 +
      // 4·15.625 − 20 = 242.5.
      const double gap =
          outcome.endpoint_value_ms + static_cast<double>(since) * interval - fold.last_delivery->round_trip_ms;
      fold.ongoing_gap = gap > 0.0 ? gap : 0.0;
    } else {
      // A timeout before any delivery in the block leaves no open gap.
      fold.ongoing_gap.reset();
    }
  } else {
    const double rtt = outcome.round_trip_ms;
    // A round trip that is NaN, negative or above 10 s spoils the fold.
    if (!std::isfinite(rtt) || rtt < 0.0 || rtt > kDeliveryCompletionMs) {
      fold.ordering_lost = true;
      return;
    }
    // The arrival time in the block; insert keeps the times ascending.
    fold.delivery_times.insert(sent + rtt);
    fold.last_delivery = LastDelivery{s, rtt};
    fold.ongoing_gap = 0.0;
    fold.consecutive_missing = 0;
  }
  // A delivery completes once sending is more than 10 s past it: at send time 12000 ms, arrivals
  // before 2000 ms complete.
  while (!fold.delivery_times.empty() && sent - kDeliveryCompletionMs > fold.delivery_times.front()) {
    const double at = fold.delivery_times.front();
    fold.delivery_times.pop_front();
    complete_delivery(fold, at);
  }
}

void record_endpoint_rtt(SessionCqsFold& fold, double endpoint_ms) {
  // `!(x > 0)` also catches NaN, so zero, negative and non-finite values all mark the RTT missing.
  if (!std::isfinite(endpoint_ms) || !(endpoint_ms > 0.0)) {
    fold.missing_endpoint_rtt = true;
    return;
  }
  // Milliseconds are rounded to microseconds: 20.4996 ms gives 20500. Values outside 1 µs to 10 s,
  // or rejected by the histogram, mark the RTT missing.
  const double micros = std::round(endpoint_ms * 1000.0);
  if (micros < static_cast<double>(kRttHistogramLowestUs) || micros > static_cast<double>(kRttHistogramHighestUs) ||
      !fold.rtt_histogram.record(static_cast<std::uint64_t>(micros))) {
    fold.missing_endpoint_rtt = true;
  }
}

// The features of the fold's RTT quantiles and counters.
cq::QualityFeatures quantile_features(const SessionCqsFold& fold) {
  cq::QualityFeatures features;
  // Quantiles go back to milliseconds. Loss and gaps are left for the caller to fill.
  features.rtt_p50_ms = static_cast<double>(fold.rtt_histogram.value_at_quantile(0.5)) / 1000.0;
  features.rtt_p95_ms = static_cast<double>(fold.rtt_histogram.value_at_quantile(0.95)) / 1000.0;
  features.rtt_p99_ms = static_cast<double>(fold.rtt_histogram.value_at_quantile(0.99)) / 1000.0;
  features.max_consecutive_missing_packets = fold.max_consecutive_missing;
  return features;
}

std::string error_text(const cq::QualityError& error) {
  std::string text;
  cq::fmt_quality_error(error, text);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------

DeliveryTimes::DeliveryTimes() { times_.reserve(kDeliveryTimesCapacity); }

void DeliveryTimes::pop_front() {
  ++head_;
  // When the last time leaves, the storage simply empties.
  if (head_ == times_.size()) {
    clear();
  } else if (head_ >= kDeliveryTimesCapacity && head_ * 2 >= times_.size()) {
    // With 40 stored and head at 32, 32·2 ≥ 40, so the consumed 32 are erased.
    times_.erase(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void DeliveryTimes::insert(double value) {
  // The search starts at head, so consumed entries are ignored and equal values go after existing
  // ones.
  const auto at = std::upper_bound(times_.begin() + static_cast<std::ptrdiff_t>(head_), times_.end(), value);
  times_.insert(at, value);
}

void DeliveryTimes::clear() {
  times_.clear();
  head_ = 0;
}

SessionCqsFold::SessionCqsFold(double interval, bool with_windows)
    : rtt_histogram(new_rtt_histogram()), reference_interval_ms(interval) {
  // The slot count is fixed at 1024 for the fold's life; slot_of takes sequences modulo it.
  reorder.slots.resize(kMaxHeldCqsOutcomes);
  if (with_windows) windows = std::make_unique<CqsMatchWindows>(interval);
}
SessionCqsFold::~SessionCqsFold() = default;
SessionCqsFold::SessionCqsFold(SessionCqsFold&&) noexcept = default;
SessionCqsFold& SessionCqsFold::operator=(SessionCqsFold&&) noexcept = default;

SessionCqsFold new_session_cqs_fold(double reference_interval_ms, bool with_windows) {
  return SessionCqsFold(reference_interval_ms, with_windows);
}

void reset_session_cqs_fold(SessionCqsFold& fold) {
  // Slots are cleared only when something is held, sparing the 1024-slot pass otherwise.
  if (fold.reorder.held > 0) {
    for (HeldCqsOutcome& slot : fold.reorder.slots) slot.sequence = 0;
    fold.reorder.held = 0;
  }
  fold.delivery_times.clear();
  restart_ordering(fold);
  fold.generation.reset();
  fold.max_completed_gap.reset();
  // The histogram is emptied in place, keeping its memory.
  fold.rtt_histogram.reset();
  fold.finalized = 0;
  fold.successful = 0;
  fold.max_consecutive_missing = 0;
  fold.missing_endpoint_rtt = false;
  fold.ordering_lost = false;
  fold.game_or_process.clear();
}

void fold_cqs_outcome(SessionCqsFold& fold, std::uint64_t generation, std::uint64_t sequence, std::uint64_t window,
                      std::string_view game_or_process, const CqsProbeOutcome& outcome) {
  // The first name sticks. Only a fold with windows treats a later, different name as spoilt
  // evidence.
  if (fold.game_or_process.empty()) {
    fold.game_or_process = game_or_process;
  } else if (fold.windows && game_or_process != fold.game_or_process) {
    fold.ordering_lost = true;
  }

  // An empty generation differs from every value, so the first outcome also takes this path.
  if (fold.generation != generation) {
    // What the old flow left is measured; its ordering starts over.
    release_all(fold);
    complete_timeline(fold);
    restart_ordering(fold);
    fold.generation = generation;
  }

  // Counting and RTT recording come before the sequence checks, so sequence 0 and duplicates still
  // count.
  fold.finalized = saturating_increment(fold.finalized);
  switch (outcome.kind) {
    case CqsOutcomeKind::kDelivered:
      fold.successful = saturating_increment(fold.successful);
      record_endpoint_rtt(fold, outcome.endpoint_value_ms);
      break;
    case CqsOutcomeKind::kDeliveredWithoutEndpointRtt:
      fold.successful = saturating_increment(fold.successful);
      fold.missing_endpoint_rtt = true;
      break;
    case CqsOutcomeKind::kTimedOut:
      break;
  }

  // Sequence 0 marks a free slot, so it cannot be held.
  if (sequence == 0) {
    fold.ordering_lost = true;
    return;
  }
  const std::uint64_t highest = std::max(fold.highest_sequence, sequence);
  const std::uint64_t threshold = highest >= kReorderReleaseDistance ? highest - kReorderReleaseDistance : 0;
  // With highest 2000 the threshold is 1232, so a straggler at 1200 advances directly; if it is
  // not above the last processed, it spoils the fold.
  if (sequence <= threshold) {
    // Below every held sequence, so it is the next to leave: straight through.
    advance_cqs_sequence(fold, sequence, window, outcome);
    return;
  }
  if (sequence > fold.highest_sequence) {
    // What the new highest pushes out leaves before this one is held, so that
    // no two held sequences share a slot.
    fold.highest_sequence = highest;
    // Raising the highest raises the threshold, so old outcomes leave before this one takes its
    // slot.
    release_held(fold);
  }
  HeldCqsOutcome& slot = slot_of(fold.reorder, sequence);
  // A second outcome for a held sequence spoils the fold and replaces the first; the held count
  // stays.
  if (slot.sequence == sequence) {
    fold.ordering_lost = true;
  } else {
    // A smaller newcomer lowers the floor so that smallest_held's scan still reaches it.
    if (fold.reorder.held == 0 || sequence < fold.reorder.floor) fold.reorder.floor = sequence;
    ++fold.reorder.held;
  }
  slot = HeldCqsOutcome{sequence, window, outcome};
  // Releases again, for example when this outcome brought the buffer to 1024.
  release_held(fold);
}

void flush_cqs_fold(SessionCqsFold& fold) {
  release_all(fold);
  complete_timeline(fold);
}

std::optional<cq::QualityScore> completed_session_quality(SessionCqsFold& fold, std::string_view game_or_process) {
  flush_cqs_fold(fold);
  // Spoilt evidence or an empty histogram gives none without logging.
  if (fold.ordering_lost || fold.missing_endpoint_rtt || fold.rtt_histogram.total_count() == 0) return std::nullopt;
  cq::QualityFeatures features = quantile_features(fold);
  // Finalized is above zero here, since a recorded RTT means a delivered outcome was counted. 13
  // lost of 640 gives 0.0203.
  features.max_directional_loss_fraction =
      static_cast<double>(fold.finalized > fold.successful ? fold.finalized - fold.successful : 0) /
      static_cast<double>(fold.finalized);
  // Either gap may be empty, for example with fewer than two completed deliveries;
  // score_probe_quality then returns no score, and neither case logs.
  features.max_packet_gap_ms = fold.max_completed_gap;
  features.ongoing_packet_gap_ms = fold.ongoing_gap;
  auto scored = score_probe_quality(game_or_process, features);
  if (!scored) {
    TOLV_WARN(kTarget, "completed session cqs scoring failed",
              {{"error", error_text(scored.error())}, {"game_or_process", game_or_process}});
    return std::nullopt;
  }
  return *scored;
}

std::optional<CompletedFoldScore> score_completed_session(SessionCqsFold& fold, std::string_view game_or_process) {
  const auto scored = completed_session_quality(fold, game_or_process);
  if (!scored) return std::nullopt;
  // Counters are read after the flush inside completed_session_quality.
  return CompletedFoldScore{probe_cqs_result(*scored), fold.finalized, fold.successful};
}

bool single_delivery_scores_zero(const SessionCqsFold& fold, std::string_view game_or_process) {
  // Only a fold with exactly one success, a recorded RTT and an open gap can qualify.
  if (fold.successful != 1 || fold.rtt_histogram.total_count() == 0 || fold.finalized == 0 || !fold.ongoing_gap) {
    return false;
  }
  cq::QualityFeatures features = quantile_features(fold);
  // With one success among 64 outcomes the loss is 63/64.
  features.max_directional_loss_fraction =
      static_cast<double>(fold.finalized - 1) / static_cast<double>(fold.finalized);
  // A zero gap is the best case, which one delivery cannot show.
  features.max_packet_gap_ms = 0.0;
  features.ongoing_packet_gap_ms = fold.ongoing_gap;
  const auto scored = score_probe_quality(game_or_process, features);
  if (!scored) {
    TOLV_WARN(kTarget, "completed session cqs scoring failed",
              {{"error", error_text(scored.error())}, {"game_or_process", game_or_process}});
    return false;
  }
  // No profile or a missing feature gives false, as does any score above zero.
  return *scored && (*scored)->score == 0.0;
}

}  // namespace tolv::session_cqs
