/*
 * Keeps a session report's probe evidence: sent probes, their outcomes, and when each path was
 * active. A sent probe takes a pending slot; its outcome frees that slot, then waits among the
 * held outcomes until it is older than kProbeOutcomeHold or the end cutoff. At that point
 * fold_probe_outcome records it in the path's probe statistics and, for names with a quality
 * profile, in the path's CQS fold under the window it fell in. Activity trackers turn on/off
 * changes into closed spans plus one open period, which account_window_activity turns into
 * per-window coverage before each outcome is folded. A full held list, a slot collision or failed
 * statistics mark the evidence incomplete.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "networking/connection-quality/profile.hpp"
#include "session_report/session_report_store.hpp"

namespace tolv::session_report {
namespace {

using Nanos = std::chrono::nanoseconds;
using i128 = __int128;

// One CQS window in nanoseconds, the unit in which the raw time_since_epoch counts below are
// compared with it.
constexpr std::int64_t kWindowNanos = static_cast<std::int64_t>(session_cqs::kCqsWindowMs) * 1'000'000;
constexpr std::int64_t kNanosPerMilli = 1'000'000;
// The longest round trip the probe statistics can hold: 2^64 s, in ns.
constexpr double kMaxRoundTripNanos = 18446744073709551616.0 * 1e9;

// Direct probes use the lower half of the slots and overlay probes the upper half; within a half,
// sequences that differ by a multiple of the half size share a slot, and a later probe that meets
// an occupied slot holding another generation or sequence marks the evidence incomplete instead of
// replacing it.
std::size_t pending_slot(bool overlay, std::uint64_t sequence) {
  constexpr std::size_t kPerPath = kPendingProbeSlots / 2;
  return (overlay ? kPerPath : 0) + static_cast<std::size_t>(sequence % kPerPath);
}

ActivityTracker& tracker_of(SessionReport& report, bool overlay) {
  return overlay ? report.overlay_activity : report.direct_activity;
}

std::optional<probing::ProbeSessionMetrics>& metrics_of(SessionReport& report, bool overlay) {
  return overlay ? report.overlay_metrics : report.direct_metrics;
}

std::unique_ptr<SessionCqsFold>& fold_of(SessionReport& report, bool overlay) {
  return overlay ? report.overlay_cqs : report.direct_cqs;
}

// Admission steps shared by sent probes and outcomes, up to the kind test.
bool admitted_to_window(const SessionReport& report, std::string_view id, std::uint64_t generation, Instant t) {
  if (report.traffic_session_id != id || report.ended) return false;
  // The end cutoff is exclusive: an event at exactly the cutoff is refused.
  if (report.end_cutoff && !(t < *report.end_cutoff)) return false;
  if (report.route_window_gating) {
    // Searching from the back finds the newest window of this generation; the event must fall in
    // its half-open span from started_at to ended_at.
    const auto found = std::find_if(report.route_windows.rbegin(), report.route_windows.rend(),
                                    [&](const RouteWindow& w) { return w.generation == generation; });
    if (found == report.route_windows.rend()) return false;
    if (found->started_at > t) return false;
    if (found->ended_at && !(*found->ended_at > t)) return false;
  }
  return true;
}

// From `from` to `to`, none when `to` is earlier.
Nanos elapsed(Instant from, Instant to) { return to > from ? to - from : Nanos{0}; }

// A window's history may be missing when the activity behind it is.
void mark_folds_of_incomplete_history(SessionReport& report) {
  for (const bool overlay : {false, true}) {
    const auto& fold = fold_of(report, overlay);
    // A missing fold, or one without window tracking, is left alone.
    if (tracker_of(report, overlay).history_incomplete && fold && fold->windows) {
      fold->windows->window_evidence_incomplete = true;
    }
  }
}

// What the probe statistics take of an outcome: a timeout, a round trip, or a
// delivery without a usable one (no terminal estimate, or a value that is no
// duration at all).
probing::SessionProbeOutcome metrics_outcome(const CqsProbeOutcome& outcome) {
  if (outcome.kind == CqsOutcomeKind::kTimedOut) return probing::SessionProbeOutcome::lost();
  const double ms = outcome.endpoint_value_ms;
  if (outcome.kind == CqsOutcomeKind::kDelivered && std::isfinite(ms) && ms >= 0.0) {
    // Milliseconds become whole nanoseconds, rounded to nearest, so 1.0000004 ms gives 1,000,000
    // ns.
    const double nanos = std::round(ms * 1e6);
    // The bound is checked on the double before converting it to an integer; a value at or above
    // the bound, like a failed conversion, falls through to an untimed delivery.
    if (nanos < kMaxRoundTripNanos) {
      if (const auto rtt = util::Duration::from_total_nanos(static_cast<util::Nanos128>(nanos))) {
        return probing::SessionProbeOutcome::round_trip(*rtt);
      }
    }
  }
  return probing::SessionProbeOutcome::received_untimed();
}

// The start of the activity period that covers `t`, measured from `origin`.
std::uint64_t activity_key(const ActivityTracker& tracker, Instant origin, Instant t) {
  std::optional<Instant> start;
  // The open period is tried first, then the closed spans; an instant covered by nothing yields
  // key 0, the same key as a period that starts at the origin itself.
  if (tracker.open_since && *tracker.open_since <= t) {
    start = *tracker.open_since;
  } else {
    for (const ActivitySpan& span : tracker.spans) {
      if (span.start <= t && t < span.end) {
        start = span.start;
        break;
      }
    }
  }
  if (!start) return 0;
  return static_cast<std::uint64_t>(elapsed(origin, *start).count());
}

void fold_probe_outcome(SessionReport& report, const HeldProbeOutcome& held) {
  auto& metrics = metrics_of(report, held.overlay);
  // Statistics are created on first use; if creation fails, the outcome is dropped and the whole
  // report is marked incomplete.
  if (!metrics) {
    auto made = probing::session_metrics_new(1);
    if (!made) {
      report.evidence_incomplete = true;
      return;
    }
    metrics.emplace(std::move(*made));
  }
  ActivityTracker& tracker = tracker_of(report, held.overlay);
  // Until first_probe_at is set, the activity key is 0.
  const std::uint64_t key = report.first_probe_at ? activity_key(tracker, *report.first_probe_at, held.observed_at) : 0;
  // An outcome the statistics reject goes no further, so the CQS fold only ever sees outcomes the
  // statistics took.
  if (!probing::record_session_probe(*metrics, 0, held.generation, held.sequence, key, metrics_outcome(held.outcome))) {
    return;
  }

  const std::string& game = held.game ? *held.game : report.game;
  // Only names with a quality profile reach the CQS fold; the statistics above take outcomes for
  // any name.
  if (!connection_quality::quality_profile_for_process(game).profile) return;
  if (!report.first_probe_at) report.first_probe_at = held.observed_at;
  const auto since_origin = std::chrono::duration_cast<std::chrono::milliseconds>(
      elapsed(*report.first_probe_at, held.observed_at));
  // The window index is the whole milliseconds since the first probe divided by the window length;
  // for a window of W ms, an outcome 2.5 W after the first probe falls in window 2.
  const std::uint64_t window = static_cast<std::uint64_t>(since_origin.count()) / session_cqs::kCqsWindowMs;
  auto& fold = fold_of(report, held.overlay);
  if (!fold) {
    // The fold is made on first use with window tracking on.
    fold = std::make_unique<SessionCqsFold>(
        session_cqs::new_session_cqs_fold(session_cqs::kSessionReferenceIntervalMs, true));
  }
  if (report.activity_gating) {
    // Coverage is accounted only for windows before this one, so a window's coverage is written
    // once an outcome from a later window arrives.
    account_window_activity(fold.get(), tracker, report.first_probe_at, window, held.observed_at);
  }
  session_cqs::fold_cqs_outcome(*fold, held.generation, held.sequence, window, game, held.outcome);
}

// The time the tracker was active within [start, end), in ns; `next_span` is
// the first span that may still reach into a window at or after `start`.
std::int64_t active_nanos(const ActivityTracker& tracker, std::size_t& next_span, i128 start, i128 end) {
  // Spans are taken to be in time order, so the scan stops at the first span that starts at or
  // after end, and the next window resumes from next_span; for example, span [10, 30) against [20,
  // 40) adds 10, and an open period from 35 adds 5 more.
  i128 total = 0;
  while (next_span < tracker.spans.size() && tracker.spans[next_span].end.time_since_epoch().count() <= start) {
    ++next_span;
  }
  for (std::size_t i = next_span; i < tracker.spans.size(); ++i) {
    const i128 s = tracker.spans[i].start.time_since_epoch().count();
    if (s >= end) break;
    const i128 e = tracker.spans[i].end.time_since_epoch().count();
    total += std::min(e, end) - std::max(s, start);
  }
  if (tracker.open_since) {
    const i128 open = std::max<i128>(tracker.open_since->time_since_epoch().count(), start);
    if (open < end) total += end - open;
  }
  return static_cast<std::int64_t>(total);
}

}  // namespace

// ---------------------------------------------------------------------------
// Activity

bool path_covers(const ActivityTracker& tracker, Instant t) {
  // The open period covers everything from its start onward; closed spans are half-open.
  if (tracker.open_since && *tracker.open_since <= t) return true;
  return std::any_of(tracker.spans.begin(), tracker.spans.end(),
                     [&](const ActivitySpan& s) { return s.start <= t && t < s.end; });
}

void set_path_activity(ActivityTracker& tracker, bool active, Instant now) {
  // If the path is already open and still active, nothing changes; turning inactive closes the
  // period into a span and adds its length to active_total.
  if (tracker.open_since) {
    if (active) return;
    const Instant start = *tracker.open_since;
    tracker.open_since.reset();
    if (now > start) {
      // The bound is checked before adding, so the sum never exceeds the largest duration.
      if (tracker.active_total > Nanos::max() - (now - start)) {
        throw ReportInvariantViolation("overflow when adding durations");
      }
      tracker.active_total += now - start;
      tracker.spans.push_back({start, now});
      // Beyond kMaxActivitySpans the oldest span is dropped and the history marked incomplete;
      // active_total keeps the dropped span's time.
      if (tracker.spans.size() > kMaxActivitySpans) {
        tracker.spans.pop_front();
        tracker.history_incomplete = true;
      }
    } else {
      // A period that closes at or before its start leaves no span and marks the history
      // incomplete.
      tracker.history_incomplete = true;
    }
    return;
  }
  if (!active) return;
  // Opening before the last span ends would overlap it, so the path stays inactive and the history
  // is marked incomplete instead.
  if (!tracker.spans.empty() && tracker.spans.back().end > now) {
    tracker.history_incomplete = true;
    return;
  }
  tracker.open_since = now;
}

void truncate_activity(ActivityTracker& tracker, Instant cutoff) {
  // Spans are removed from the newest backward until one ends at or before the cutoff; a span that
  // straddles the cutoff is cut there and ends the loop. For example, span [5, 15) with cutoff 10
  // takes 5 off active_total and leaves [5, 10).
  while (!tracker.spans.empty() && tracker.spans.back().end > cutoff) {
    const ActivitySpan span = tracker.spans.back();
    tracker.spans.pop_back();
    const Nanos after = span.end - std::max(span.start, cutoff);
    if (after > tracker.active_total) throw ReportInvariantViolation("overflow when subtracting durations");
    tracker.active_total -= after;
    if (span.start < cutoff) {
      tracker.spans.push_back({span.start, cutoff});
      break;
    }
  }
  if (tracker.open_since) {
    // An open period that starts at or after the cutoff is dropped without adding any time; an
    // earlier one is closed at the cutoff.
    if (*tracker.open_since >= cutoff) {
      tracker.open_since.reset();
    } else {
      set_path_activity(tracker, false, cutoff);
    }
  }
}

void reevaluate_activity(SessionReport& report, Instant now) {
  // A nonzero destination_kind takes precedence over direct_probe_kind for the direct path.
  const std::uint32_t direct_kind = report.destination_kind != 0 ? report.destination_kind : report.direct_probe_kind;
  const bool routed = report.route_state > 1;
  const bool direct_active = report.direct_probing && routed && direct_kind > 1;
  const bool overlay_active =
      routed && (report.destination_kind != 0 || report.overlay_probe_kind != 0) && report.overlay_probing;
  set_path_activity(report.direct_activity, direct_active, now);
  set_path_activity(report.overlay_activity, overlay_active, now);
  // Folds are marked after both trackers change, so a history made incomplete by either transition
  // reaches its fold.
  mark_folds_of_incomplete_history(report);
}

void end_activity(SessionReport& report, Instant now) {
  set_path_activity(report.direct_activity, false, now);
  set_path_activity(report.overlay_activity, false, now);
  mark_folds_of_incomplete_history(report);
}

void account_window_activity(SessionCqsFold* fold, ActivityTracker& tracker, std::optional<Instant> origin,
                             std::uint64_t count, Instant until) {
  // Nothing is accounted before the first probe or for a fold without windows.
  if (!origin || fold == nullptr || !fold->windows) return;
  bool& incomplete = fold->windows->window_evidence_incomplete;
  if (tracker.history_incomplete) incomplete = true;
  const auto& last = tracker.last_accounted_window;
  // next is one past the last accounted window, or 0 if none, and stays at the maximum instead of
  // wrapping; windows from next up to count - 1 are accounted, so last 4 and count 7 account
  // windows 5 and 6.
  const std::uint64_t next = !last ? 0 : *last == std::numeric_limits<std::uint64_t>::max() ? *last : *last + 1;
  // A jump of more than kMaxAccountedWindows skips accounting, marks the window evidence
  // incomplete, and records count - 1 as accounted so the next call starts after it.
  if (count > next && count - next > kMaxAccountedWindows) {
    incomplete = true;
    tracker.last_accounted_window = count - 1;
    return;
  }
  const i128 origin_ns = origin->time_since_epoch().count();
  const i128 until_ns = until.time_since_epoch().count();
  constexpr i128 kLatest = std::numeric_limits<std::int64_t>::max();
  std::size_t next_span = 0;
  for (std::uint64_t i = next; i < count; ++i) {
    const i128 start = origin_ns + i128{i} * kWindowNanos;
    // Window starts are computed in 128 bits; a start beyond the int64 range stops accounting and
    // marks the evidence incomplete.
    if (start > kLatest) {
      incomplete = true;
      return;
    }
    // The window is cut at until, so a window still in progress counts only its elapsed part; a
    // window starting at or after until gets no coverage but is still recorded as accounted.
    const i128 end = std::min(start + kWindowNanos, until_ns);
    if (start < end) {
      const std::int64_t nanos = active_nanos(tracker, next_span, start, end);
      // Active time is rounded up to whole milliseconds, so 1 ns of activity counts as 1 ms; zero
      // coverage is not noted.
      const std::uint64_t ms = static_cast<std::uint64_t>((nanos + kNanosPerMilli - 1) / kNanosPerMilli);
      if (ms != 0) session_cqs::note_window_coverage(*fold, i, ms);
    }
    tracker.last_accounted_window = i;
  }
  if (count >= 3) {
    // Spans that end before window count - 2 starts are dropped, since later calls account only
    // windows from count onward; path_covers and activity_key then no longer see that time.
    const i128 keep_from = origin_ns + i128{count - 2} * kWindowNanos;
    if (keep_from > kLatest) {
      incomplete = true;
      return;
    }
    while (!tracker.spans.empty() && tracker.spans.front().end.time_since_epoch().count() < keep_from) {
      tracker.spans.pop_front();
    }
  }
}

// ---------------------------------------------------------------------------
// Probe evidence

void release_held_probe_outcomes(SessionReport& report, Instant cutoff) {
  // Outcomes observed before the cutoff are folded in stored order; the rest are compacted to the
  // front, keeping their order.
  auto& held = report.held_probe_outcomes;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (held[i].observed_at < cutoff) {
      fold_probe_outcome(report, held[i]);
    } else {
      if (kept != i) held[kept] = std::move(held[i]);
      ++kept;
    }
  }
  held.resize(kept);
}

void SessionReportStore::record_probe_sent(std::string_view id, std::string_view game, std::uint32_t destination_kind,
                                           bool overlay, std::uint64_t generation, std::uint64_t sequence,
                                           Instant sent_at) {
  if (id.empty()) return;
  SessionReport* report = find_session_report(id);
  if (report == nullptr || !admitted_to_window(*report, id, generation, sent_at)) return;
  // With activity gating, a probe sent while its path is inactive is not tracked.
  if (report->activity_gating && !path_covers(tracker_of(*report, overlay), sent_at)) return;
  if (report->game.empty()) report->game = std::string(game);
  // The slots are allocated on first use.
  if (report->pending_probes.empty()) report->pending_probes.resize(kPendingProbeSlots);
  auto& slot = report->pending_probes[pending_slot(overlay, sequence)];
  if (!slot) {
    slot = PendingProbe{sent_at, generation, sequence, destination_kind, overlay};
    ++report->pending_probe_count;
  } else if (slot->generation != generation || slot->sequence != sequence) {
    report->evidence_incomplete = true;
  }
}

void SessionReportStore::record_session_probe_outcome(std::string_view id, std::string_view game,
                                                      std::uint32_t destination_kind, bool overlay,
                                                      std::uint64_t generation, std::uint64_t sequence,
                                                      Instant observed_at, CqsProbeOutcome outcome, Instant now) {
  if (id.empty()) return;
  SessionReport* report = find_session_report(id);
  if (report == nullptr) return;
  session_report::record_session_probe_outcome(*report, id, game, destination_kind, overlay, generation, sequence,
                                               observed_at, outcome, now);
}

void record_session_probe_outcome(SessionReport& report, std::string_view id, std::string_view game,
                                  std::uint32_t destination_kind, bool overlay, std::uint64_t generation,
                                  std::uint64_t sequence, Instant observed_at, CqsProbeOutcome outcome, Instant now) {
  if (!admitted_to_window(report, id, generation, observed_at)) return;
  // Kinds 2 and 3 are accepted on either path, and any nonzero kind on the overlay path.
  if (!(destination_kind == 2 || destination_kind == 3 || (overlay && destination_kind != 0))) return;
  if (!report.pending_probes.empty()) {
    auto& slot = report.pending_probes[pending_slot(overlay, sequence)];
    // Only a slot holding this exact generation and sequence is freed, so an outcome whose probe
    // collided leaves the other probe's slot in place.
    if (slot && slot->sequence == sequence && slot->generation == generation) {
      slot.reset();
      --report.pending_probe_count;
    }
  }
  // The pending slot is freed before the activity check, so an outcome dropped here still clears
  // its sent probe.
  if (report.activity_gating && !path_covers(tracker_of(report, overlay), observed_at)) return;
  if (report.game.empty()) report.game = std::string(game);
  if (!report.first_probe_at) report.first_probe_at = observed_at;
  Instant cutoff = now - kProbeOutcomeHold;
  // The cutoff is whichever is earlier: now minus the hold, or the end cutoff.
  if (report.end_cutoff && *report.end_cutoff < cutoff) cutoff = *report.end_cutoff;
  // Releasing first frees room before the capacity check and folds the older outcomes before any
  // new one is folded below.
  release_held_probe_outcomes(report, cutoff);
  if (report.held_probe_outcomes.size() >= kMaxHeldProbeOutcomes) {
    report.evidence_incomplete = true;
    return;
  }
  // The game is kept only when it differs from the report's game; fold_probe_outcome falls back to
  // the report's game when none is kept.
  HeldProbeOutcome held{!game.empty() && game == report.game ? std::nullopt : std::optional<std::string>(game),
                        generation,
                        sequence,
                        observed_at,
                        outcome,
                        destination_kind,
                        overlay};
  // An outcome already older than the cutoff is folded at once instead of being held.
  if (observed_at < cutoff) {
    fold_probe_outcome(report, held);
  } else {
    report.held_probe_outcomes.push_back(std::move(held));
  }
}

}  // namespace tolv::session_report
