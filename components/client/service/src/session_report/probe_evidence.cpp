#include <algorithm>

#include "session_report/session_report_store.hpp"

namespace tolv::session_report {
namespace {

std::size_t pending_slot(bool overlay, std::uint64_t sequence) {
  constexpr std::size_t kPerPath = kPendingProbeSlots / 2;
  return (overlay ? kPerPath : 0) + static_cast<std::size_t>(sequence % kPerPath);
}

const ActivityTracker& tracker_of(const SessionReport& report, bool overlay) {
  return overlay ? report.overlay_activity : report.direct_activity;
}

// Admission steps shared by sent probes and outcomes, up to the kind test.
bool admitted_to_window(const SessionReport& report, std::string_view id, std::uint64_t generation, Instant t) {
  if (report.traffic_session_id != id || report.ended) return false;
  if (report.end_cutoff && !(t < *report.end_cutoff)) return false;
  if (report.route_window_gating) {
    const auto found = std::find_if(report.route_windows.rbegin(), report.route_windows.rend(),
                                    [&](const RouteWindow& w) { return w.generation == generation; });
    if (found == report.route_windows.rend()) return false;
    if (found->started_at > t) return false;
    if (found->ended_at && !(*found->ended_at > t)) return false;
  }
  return true;
}

void fold_probe_outcome(SessionReport& report, const HeldProbeOutcome& outcome) {
  // The metrics and the CQS folds of the path take it from here; until they
  // exist the report counts what reached them.
  if (!report.first_probe_at) report.first_probe_at = outcome.observed_at;
  std::uint64_t& folded = report.folded_probe_outcomes[outcome.overlay ? 1 : 0];
  if (folded != UINT64_MAX) ++folded;
}

}  // namespace

bool path_covers(const ActivityTracker& tracker, Instant t) {
  if (tracker.open_since && *tracker.open_since <= t) return true;
  return std::any_of(tracker.spans.begin(), tracker.spans.end(),
                     [&](const ActivitySpan& s) { return s.start <= t && t < s.end; });
}

void release_held_probe_outcomes(SessionReport& report, Instant cutoff) {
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
  if (report->activity_gating && !path_covers(tracker_of(*report, overlay), sent_at)) return;
  if (report->game.empty()) report->game = std::string(game);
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
  if (report == nullptr || !admitted_to_window(*report, id, generation, observed_at)) return;
  if (!(destination_kind == 2 || destination_kind == 3 || (overlay && destination_kind != 0))) return;
  if (!report->pending_probes.empty()) {
    auto& slot = report->pending_probes[pending_slot(overlay, sequence)];
    if (slot && slot->sequence == sequence && slot->generation == generation) {
      slot.reset();
      --report->pending_probe_count;
    }
  }
  if (report->activity_gating && !path_covers(tracker_of(*report, overlay), observed_at)) return;
  if (report->game.empty()) report->game = std::string(game);
  if (!report->first_probe_at) report->first_probe_at = observed_at;
  Instant cutoff = now - kProbeOutcomeHold;
  if (report->end_cutoff && *report->end_cutoff < cutoff) cutoff = *report->end_cutoff;
  release_held_probe_outcomes(*report, cutoff);
  if (report->held_probe_outcomes.size() >= kMaxHeldProbeOutcomes) {
    report->evidence_incomplete = true;
    return;
  }
  HeldProbeOutcome held{std::string(game), generation, sequence, observed_at, outcome, destination_kind, overlay};
  if (observed_at < cutoff) {
    fold_probe_outcome(*report, held);
  } else {
    report->held_probe_outcomes.push_back(std::move(held));
  }
}

}  // namespace tolv::session_report
