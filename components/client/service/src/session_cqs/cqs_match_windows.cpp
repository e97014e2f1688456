/*
 * Splits a session's probe outcomes into fixed-length match windows, scores each window into a
 * bucket of whole tenths and aggregates the included windows into a match CQS next to the
 * whole-session score. route_cqs_window_outcome closes the current window when an outcome for a
 * later window arrives, then opens the new one in a reused accumulator fold. note_window_coverage
 * keeps a short ascending list of coverage markers that give a window a shorter eligible duration.
 * close_cqs_window flushes, picks a status, counts any bucket and appends a record, and
 * complete_session_cqs closes the last window before match_cqs aggregates. Any gap in window
 * evidence sets window_evidence_incomplete, which withholds the match score.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "session_cqs/session_cqs.hpp"
#include "session_cqs/probe_cqs.hpp"

namespace tolv::session_cqs {

namespace {

using u128 = unsigned __int128;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr u128 kU128Max = ~u128{0};
// A window's records name the match profile, whatever the game's own profile.
constexpr std::string_view kMatchProfileId = "cs2_competitive_v2";
// These profile, model and schema identifiers are stamped on every window record and match score
// built here.
constexpr std::uint32_t kMatchProfileVersion = 1;
constexpr std::string_view kMatchModelVersion = "cqs_v1";
constexpr std::uint32_t kMatchFeatureSchemaVersion = 3;
constexpr std::string_view kMatchGameKey = "cs2";
constexpr std::uint64_t kWorstShareDivisor = 20;  // the worst five percent

// The saturating helpers clamp at the type's maximum instead of wrapping, so counters and
// aggregation products stop at the top rather than turning into small numbers.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kU64Max : out;
}
u128 saturating_add(u128 a, u128 b) { return a > kU128Max - b ? kU128Max : a + b; }
u128 saturating_mul(u128 a, u128 b) {
  u128 out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kU128Max : out;
}

// Callers must already know that fold.windows is set. route_cqs_window_outcome dereferences it
// without checking, while note_window_coverage checks first.
CqsMatchWindows& windows_of(SessionCqsFold& fold) { return *fold.windows; }

// A marker is short when its coverage expects fewer probes than a short window needs. The tests
// treat 1230 ms (63 probes) as short and 1231 ms (64) as not short.
bool marker_is_short(const CoverageMarker& marker) {
  return expected_probe_count(marker.covered_ms) < kShortWindowProbesNeeded;
}

// Removes a marker by shifting the later ones down one place, which keeps the list in ascending
// window order. An index at or past marker_count throws CqsInvariantViolation.
void remove_marker(CqsMatchWindows& w, std::size_t index) {
  if (index >= w.marker_count) throw CqsInvariantViolation("old short coverage marker exists");
  std::move(w.markers.begin() + static_cast<std::ptrdiff_t>(index) + 1,
            w.markers.begin() + static_cast<std::ptrdiff_t>(w.marker_count),
            w.markers.begin() + static_cast<std::ptrdiff_t>(index));
  --w.marker_count;
}

// A reorder slot with sequence 0 is empty. Any other slot holding an outcome for the window means
// that window's outcomes are not all processed yet.
bool holds_outcome_of_window(const SessionCqsFold& fold, std::uint64_t window) {
  if (fold.reorder.held == 0) return false;
  return std::any_of(fold.reorder.slots.begin(), fold.reorder.slots.end(),
                     [&](const HeldCqsOutcome& held) { return held.sequence != 0 && held.window == window; });
}

// Opens window `window` with a fresh accumulator, reusing the last one's memory.
void open_window(CqsMatchWindows& w, std::uint64_t window) {
  w.current_window = window;
  // Resetting reuses the allocation. reference_interval_ms is then set again so the reused fold
  // uses the windows' interval.
  if (w.accumulator) {
    reset_session_cqs_fold(*w.accumulator);
    w.accumulator->reference_interval_ms = w.reference_interval_ms;
  } else {
    w.accumulator = std::make_unique<SessionCqsFold>(w.reference_interval_ms, false);
  }
  w.accumulator_open = true;
}

// Returns the status of the first check that fails, in this order: coverage, ordering, endpoint
// RTT, all timeouts, the single-delivery zero bound, then the scorer. bucket is set only for
// kScored and for kAllTimeouts and kSingleDeliveryZeroBound (both bucket 0); these are the
// statuses whose windows are included.
CqsWindowStatus window_status(SessionCqsFold& acc, std::optional<std::uint64_t> override_ms, bool short_allowed,
                              std::string_view game_or_process, std::optional<std::uint64_t>& bucket) {
  // Without a marker, a window needs the full probe count. The exception is a window that may be
  // short, such as the session's last one: it needs only the short count, and falling below that
  // omits the window instead of spoiling evidence.
  std::uint64_t needed = short_allowed ? kShortWindowProbesNeeded : kWindowProbesNeeded;
  bool is_short = short_allowed;
  // A marker's coverage sets the need to its expected probe count, but never below the short
  // count. For example, 7000 ms expects 359 probes, so 400 probes pass. 1230 ms expects 63, which
  // counts as short, so too few probes only omit the window.
  if (override_ms) {
    // Zero coverage fails outright, even for a window allowed to be short.
    if (*override_ms == 0) return CqsWindowStatus::kInsufficientCoverage;
    const std::uint64_t expected = expected_probe_count(*override_ms);
    needed = std::max(kShortWindowProbesNeeded, expected);
    is_short = expected < kShortWindowProbesNeeded;
  }
  if (acc.finalized < needed) {
    return is_short ? CqsWindowStatus::kOmittedShortWindow : CqsWindowStatus::kInsufficientCoverage;
  }
  if (acc.ordering_lost) return CqsWindowStatus::kOrderingLost;
  if (acc.missing_endpoint_rtt) return CqsWindowStatus::kMissingEndpointRtt;
  if (acc.successful == 0) {
    bucket = 0;
    return CqsWindowStatus::kAllTimeouts;
  }
  // A single success with no completed gap goes to bucket 0 only when the scorer confirms that
  // such a window scores zero. Otherwise it falls through to normal scoring.
  if (acc.successful == 1 && !acc.max_completed_gap && single_delivery_scores_zero(acc, game_or_process)) {
    bucket = 0;
    return CqsWindowStatus::kSingleDeliveryZeroBound;
  }
  const auto scored = completed_session_quality(acc, game_or_process);
  if (!scored) return CqsWindowStatus::kUnavailable;
  const double x = scored->score;
  if (!std::isfinite(x) || x < 0.0 || x > 100.0) return CqsWindowStatus::kUnavailable;
  // The score is rounded to whole tenths, so 87.34 becomes bucket 873. The bound check keeps the
  // bucket inside score_buckets.
  const double tenths = std::round(x * 10.0);
  if (!(tenths < static_cast<double>(kScoreBuckets))) return CqsWindowStatus::kUnavailable;
  bucket = static_cast<std::uint64_t>(tenths);
  return CqsWindowStatus::kScored;
}

CqsWindowRecord window_record(const SessionCqsFold& acc, std::uint64_t index, std::optional<std::uint64_t> override_ms,
                              CqsWindowStatus status, std::optional<std::uint64_t> bucket) {
  CqsWindowRecord r;
  r.window_index = index;
  r.eligible_duration_ms = override_ms.value_or(kCqsWindowMs);
  r.finalized = acc.finalized;
  r.successful = acc.successful;
  // Quantiles are set only when the histogram holds values. Dividing by 1000 turns its values into
  // milliseconds.
  if (acc.rtt_histogram.total_count() != 0) {
    r.rtt_p50_ms = static_cast<double>(acc.rtt_histogram.value_at_quantile(0.5)) / 1000.0;
    r.rtt_p95_ms = static_cast<double>(acc.rtt_histogram.value_at_quantile(0.95)) / 1000.0;
    r.rtt_p99_ms = static_cast<double>(acc.rtt_histogram.value_at_quantile(0.99)) / 1000.0;
  }
  if (acc.finalized > 0) {
    // min keeps the subtraction from wrapping if successful ever exceeds finalized. For example,
    // 600 finalized with 1 success gives 599/600.
    r.loss_fraction = static_cast<double>(acc.finalized - std::min(acc.finalized, acc.successful)) /
                      static_cast<double>(acc.finalized);
  }
  r.max_consecutive_missing = acc.max_consecutive_missing;
  // The zero-bound status requires that no gap was completed, so the record shows a gap of 0
  // rather than none.
  r.max_completed_gap_ms = status == CqsWindowStatus::kSingleDeliveryZeroBound ? std::optional<double>(0.0)
                                                                                : acc.max_completed_gap;
  r.ongoing_gap_ms = acc.ongoing_gap;
  if (bucket) r.score = static_cast<double>(*bucket) / 10.0;
  r.status = status;
  // The offsets place the window on the session timeline. With 10000 ms windows, window 7 spans
  // 70000 to 80000 ms.
  r.start_offset_ms = saturating_mul(index, kCqsWindowMs);
  r.end_offset_ms = saturating_mul(saturating_add(index, 1), kCqsWindowMs);
  return r;
}

// These statuses mean the window should have been scored but could not be. Omitted short windows
// and the included statuses leave evidence complete.
bool spoils_window_evidence(CqsWindowStatus status) {
  switch (status) {
    case CqsWindowStatus::kInsufficientCoverage:
    case CqsWindowStatus::kOrderingLost:
    case CqsWindowStatus::kMissingEndpointRtt:
    case CqsWindowStatus::kUnavailable:
      return true;
    default:
      return false;
  }
}

// The match CQS of the included windows: the all-window mean averaged with
// the mean of the worst five percent, in tenths rounded half up.
std::optional<pb::CompletedSessionMatchCqs> match_cqs(CqsMatchWindows& w) {
  const std::uint64_t total = w.included_total;
  if (total == 0 || w.window_evidence_incomplete) return std::nullopt;
  // At least one window counts as worst: 40 windows give 2, and 19 windows give 1.
  const std::uint64_t worst = std::max<std::uint64_t>(1, total / kWorstShareDivisor);
  std::uint64_t wanted = worst;
  u128 worst_sum = 0;
  // Buckets are walked upward from 0, so the lowest-scoring windows fill the worst share first.
  for (std::size_t b = 0; b < kScoreBuckets && wanted > 0; ++b) {
    const std::uint64_t taken = std::min(w.score_buckets[b], wanted);
    worst_sum = saturating_add(worst_sum, saturating_mul(u128{taken}, u128{b}));
    wanted -= taken;
  }
  // This is stored on the windows even when complete_session_cqs later returns nothing.
  w.worst_window_mean = static_cast<double>(worst_sum) / static_cast<double>(worst) / 10.0;
  // In tenths, the score is (score_sum/total + worst_sum/worst)/2, which equals (worst*score_sum +
  // total*worst_sum)/(2*total*worst). Adding total*worst, half the denominator, makes the integer
  // division round half up. For example, tenths 2 and 4 give (6 + 4 + 2)/4 = 3, so the score is
  // 0.3 rather than 0.2.
  const u128 numerator = saturating_add(saturating_add(saturating_mul(u128{worst}, w.score_sum),
                                                       saturating_mul(u128{total}, worst_sum)),
                                        saturating_mul(u128{total}, u128{worst}));
  const u128 denominator = saturating_mul(saturating_mul(u128{2}, u128{total}), u128{worst});

  pb::CompletedSessionMatchCqs m;
  m.set_score(static_cast<double>(numerator / denominator) / 10.0);
  m.set_profile_id(std::string(kMatchProfileId));
  m.set_model_version(std::string(kMatchModelVersion));
  m.set_scored_window_count(total);
  m.set_worst_window_count(worst);
  m.set_window_duration_ms(static_cast<std::uint32_t>(kCqsWindowMs));
  m.set_method(pb::SESSION_CQS_AGGREGATION_METHOD_WINDOW_MEAN_WORST_FIVE_PERCENT_V1);
  m.set_loss_basis(pb::SESSION_CQS_LOSS_BASIS_LOGICAL_ROUND_TRIP);
  m.set_profile_version(kMatchProfileVersion);
  m.set_feature_schema_version(kMatchFeatureSchemaVersion);
  return m;
}

}  // namespace

std::string_view cqs_window_status_text(CqsWindowStatus status) {
  switch (status) {
    case CqsWindowStatus::kScored: return "scored";
    case CqsWindowStatus::kAllTimeouts: return "all_timeouts";
    case CqsWindowStatus::kSingleDeliveryZeroBound: return "single_delivery_zero_bound";
    case CqsWindowStatus::kOmittedShortWindow: return "omitted_short_window";
    case CqsWindowStatus::kInsufficientCoverage: return "insufficient_coverage";
    case CqsWindowStatus::kOrderingLost: return "ordering_lost";
    case CqsWindowStatus::kMissingEndpointRtt: return "missing_endpoint_rtt";
    case CqsWindowStatus::kUnavailable: return "unavailable";
  }
  // Reached only for a value outside the listed enumerators.
  return "unavailable";
}

// Expected probes for a coverage, at 256 per 5000 ms rounded up. 1230 ms gives (314880 +
// 4999)/5000 = 63, 1231 ms gives 64 and 10000 ms gives 512. The product is formed in 128 bits so
// it cannot overflow.
std::uint64_t expected_probe_count(std::uint64_t covered_ms) {
  const u128 scaled = u128{covered_ms} * 256 + 4999;
  const u128 expected = scaled / 5000;
  return expected > kU64Max ? kU64Max : static_cast<std::uint64_t>(expected);
}

CqsMatchWindows::CqsMatchWindows(double interval) : reference_interval_ms(interval) {}

void route_cqs_window_outcome(SessionCqsFold& fold, std::uint64_t sequence, std::uint64_t window,
                              const CqsProbeOutcome& outcome) {
  CqsMatchWindows& w = windows_of(fold);
  // An outcome for a window that has already passed is not folded into any window; it only marks
  // window evidence incomplete.
  if (w.current_window && window < *w.current_window) {
    w.window_evidence_incomplete = true;
    return;
  }
  // A window at or before the newest dropped short marker may be one whose marker is gone. Unless
  // a marker for it remains, its coverage is unknown, so evidence is marked incomplete.
  if (w.last_dropped_marker && window <= *w.last_dropped_marker && w.current_window != window) {
    const bool marked = std::any_of(w.markers.begin(), w.markers.begin() + static_cast<std::ptrdiff_t>(w.marker_count),
                                    [&](const CoverageMarker& m) { return m.window == window; });
    if (!marked) w.window_evidence_incomplete = true;
  }
  if (w.current_window == window) {
    // An outcome for the current window requires its accumulator to still be open; if the window
    // is already closed, this throws.
    if (!w.accumulator_open) throw CqsInvariantViolation("active match window exists");
  } else {
    // An outcome for a later window closes the current one without the short allowance, because
    // the session went on past it.
    close_cqs_window(w, false, fold.game_or_process);
    std::size_t taken = 0;
    // Markers for windows before the new one never got outcomes. Losing one that expected a full
    // count marks evidence incomplete, while short ones are dropped quietly.
    while (taken < w.marker_count && w.markers[taken].window < window) {
      // A window that should have had evidence got none.
      if (!marker_is_short(w.markers[taken])) w.window_evidence_incomplete = true;
      ++taken;
    }
    for (std::size_t i = 0; i < taken; ++i) remove_marker(w, 0);
    open_window(w, window);
    w.duration_override.reset();
    // Once the older markers are removed, the new window's own marker, if any, is first, and its
    // coverage becomes the eligible duration.
    if (w.marker_count > 0 && w.markers[0].window == window) {
      w.duration_override = w.markers[0].covered_ms;
      remove_marker(w, 0);
    }
  }
  if (!fold.generation) throw CqsInvariantViolation("sequence block has a generation");
  // The accumulator is fed under the fixed match game key and window 0, not under the session's
  // game name.
  fold_cqs_outcome(*w.accumulator, *fold.generation, sequence, 0, kMatchGameKey, outcome);
}

void note_window_coverage(SessionCqsFold& fold, std::uint64_t window, std::uint64_t covered_ms) {
  // Without match windows, coverage is ignored.
  if (!fold.windows) return;
  CqsMatchWindows& w = windows_of(fold);
  // Coverage longer than a window only marks evidence incomplete; nothing is stored.
  if (covered_ms > kCqsWindowMs) {
    w.window_evidence_incomplete = true;
    return;
  }
  // Short markers of windows long past, whose outcomes are all processed, go.
  for (bool dropped = true; dropped;) {
    dropped = false;
    // The scan restarts after each removal because removal shifts the indices. A marker goes only
    // when its window is more than two behind, it expects at most 63 probes and no held outcome of
    // its window is waiting. For example, adding window 5 removes window 1's 1000 ms marker (52
    // probes, four windows behind).
    for (std::size_t i = 0; i < w.marker_count; ++i) {
      const CoverageMarker m = w.markers[i];
      if (m.window < window && window - m.window > 2 && !(expected_probe_count(m.covered_ms) > 63) &&
          !holds_outcome_of_window(fold, m.window)) {
        remove_marker(w, i);
        // last_dropped_marker only rises. route_cqs_window_outcome uses it to spot outcomes for
        // windows whose marker is gone.
        w.last_dropped_marker = w.last_dropped_marker ? std::max(*w.last_dropped_marker, m.window) : m.window;
        dropped = true;
        break;
      }
    }
  }
  // Coverage for the open current window updates its eligible duration directly. Coverage for an
  // earlier or already-closed window arrives too late.
  if (w.current_window && window <= *w.current_window) {
    if (window < *w.current_window || !w.accumulator_open) {
      w.window_evidence_incomplete = true;
    } else {
      w.duration_override = covered_ms;
    }
    return;
  }
  if (w.marker_count == 0) {
    w.markers[w.marker_count++] = CoverageMarker{window, covered_ms};
    return;
  }
  // Markers stay in ascending window order. A repeat of the newest window replaces its coverage. A
  // window older than the newest, or a new window when kMaxCoverageMarkers are already held, marks
  // evidence incomplete instead.
  CoverageMarker& newest = w.markers[w.marker_count - 1];
  if (window < newest.window) {
    w.window_evidence_incomplete = true;
  } else if (window == newest.window) {
    newest.covered_ms = covered_ms;
  } else if (w.marker_count == kMaxCoverageMarkers) {
    w.window_evidence_incomplete = true;
  } else {
    w.markers[w.marker_count++] = CoverageMarker{window, covered_ms};
  }
}

void close_cqs_window(CqsMatchWindows& w, bool short_allowed, std::string_view game_or_process) {
  // This returns at once for a closed window, so a second close adds no record and counts nothing
  // twice.
  if (!w.accumulator_open) return;
  w.accumulator_open = false;
  SessionCqsFold& acc = *w.accumulator;
  // Flushing first makes every outcome handed to the accumulator count before the status is
  // chosen.
  flush_cqs_fold(acc);
  // The override belongs to this window only; clearing it here keeps it from carrying over to the
  // next window.
  const std::optional<std::uint64_t> override_ms = w.duration_override;
  w.duration_override.reset();

  std::optional<std::uint64_t> bucket;
  const CqsWindowStatus status = window_status(acc, override_ms, short_allowed, game_or_process, bucket);
  // Only windows with a bucket enter the aggregation, and their counts saturate rather than wrap.
  if (bucket) {
    w.score_buckets[*bucket] = saturating_add(w.score_buckets[*bucket], 1);
    w.score_sum = saturating_add(w.score_sum, u128{*bucket});
    w.included_total = saturating_add(w.included_total, 1);
  }
  if (spoils_window_evidence(status)) w.window_evidence_incomplete = true;
  // Past kMaxWindowRecords a window still counts toward the aggregation. Only its record is lost,
  // and windows_truncated records that loss.
  if (w.records.size() < kMaxWindowRecords) {
    w.records.push_back(window_record(acc, w.current_window.value_or(0), override_ms, status, bucket));
  } else {
    w.windows_truncated = true;
  }
}

std::optional<pb::CompletedSessionCqs> complete_session_cqs(SessionCqsFold& fold, std::string_view game_or_process,
                                                            std::uint64_t end_window) {
  std::optional<CompletedFoldScore> whole = score_completed_session(fold, game_or_process);
  std::optional<pb::CompletedSessionMatchCqs> match;
  // Match scoring applies only when the game key derived from the name equals the match key. Other
  // games get only the whole-session score.
  if (fold.windows && game_key(game_or_process) == kMatchGameKey) {
    CqsMatchWindows& w = windows_of(fold);
    // The window the session ends in may be short. An earlier one was left
    // open only because no later outcome came; it closes as a later one would
    // have closed it.
    if (w.current_window) close_cqs_window(w, *w.current_window >= end_window, game_or_process);
    // Any markers still left belong to windows that never got an outcome. A non-short one means
    // probes were expected and none came.
    for (std::size_t i = 0; i < w.marker_count; ++i) {
      if (!marker_is_short(w.markers[i])) w.window_evidence_incomplete = true;
    }
    match = match_cqs(w);
  }
  // Ordering loss or a missing endpoint RTT in the whole fold withholds everything, even a match
  // score already computed.
  if (fold.ordering_lost || fold.missing_endpoint_rtt) return std::nullopt;
  if (!whole && !match) return std::nullopt;
  pb::CompletedSessionCqs out;
  if (match) *out.mutable_match_cqs() = std::move(*match);
  if (whole) *out.mutable_cqs() = std::move(whole->cqs);
  out.set_finalized_attempt_count(fold.finalized);
  out.set_successful_attempt_count(fold.successful);
  return out;
}

// Mean of the included windows in points. For example, 18 windows at 500 tenths and 1 at 310 give
// 9310/19/10 = 49.0.
std::optional<double> all_window_mean(const CqsMatchWindows& w) {
  if (w.included_total == 0) return std::nullopt;
  return static_cast<double>(w.score_sum) / static_cast<double>(w.included_total) / 10.0;
}

// This is false when the fold has no windows. Truncated records also count against it, even though
// the aggregation kept counting those windows.
bool window_evidence_complete(const SessionCqsFold& fold) {
  return !fold.ordering_lost && !fold.missing_endpoint_rtt && fold.windows && !fold.windows->windows_truncated &&
         !fold.windows->window_evidence_incomplete;
}

// Converts the records to API messages stamped with this file's profile, model and basis
// constants, then clears them so each record is handed out once.
std::vector<api::SessionCqsWindow> take_window_records(CqsMatchWindows& w) {
  std::vector<api::SessionCqsWindow> out;
  out.reserve(w.records.size());
  for (const CqsWindowRecord& r : w.records) {
    api::SessionCqsWindow m;
    m.set_window_index(r.window_index);
    m.set_eligible_duration_ms(r.eligible_duration_ms);
    m.set_finalized_attempt_count(r.finalized);
    m.set_successful_attempt_count(r.successful);
    if (r.rtt_p50_ms) m.set_rtt_p50_ms(*r.rtt_p50_ms);
    if (r.rtt_p95_ms) m.set_rtt_p95_ms(*r.rtt_p95_ms);
    if (r.rtt_p99_ms) m.set_rtt_p99_ms(*r.rtt_p99_ms);
    if (r.loss_fraction) m.set_logical_round_trip_loss_fraction(*r.loss_fraction);
    m.set_max_consecutive_missing_probes(r.max_consecutive_missing);
    if (r.max_completed_gap_ms) m.set_max_completed_delivery_gap_ms(*r.max_completed_gap_ms);
    if (r.ongoing_gap_ms) m.set_ongoing_delivery_gap_ms(*r.ongoing_gap_ms);
    if (r.score) m.set_score(*r.score);
    m.set_status(std::string(cqs_window_status_text(r.status)));
    m.set_profile_id(std::string(kMatchProfileId));
    m.set_profile_version(kMatchProfileVersion);
    m.set_model_version(std::string(kMatchModelVersion));
    m.set_feature_schema_version(kMatchFeatureSchemaVersion);
    m.set_reference_interval_ms(w.reference_interval_ms);
    m.set_loss_basis("logical_round_trip");
    m.set_gap_basis("probe_virtual_delivery");
    m.set_start_offset_ms(r.start_offset_ms);
    m.set_end_offset_ms(r.end_offset_ms);
    out.push_back(std::move(m));
  }
  w.records.clear();
  return out;
}

}  // namespace tolv::session_cqs
