/*
 * Keeps the evidence for traffic-session reports and turns each ended session into a completed
 * snapshot plus an outcome record for persistence. One current report collects route state, route
 * windows, probing flags, samples and probe evidence. When the session ends,
 * enqueue_session_report completes it at once, unless probing is still on or probes are pending;
 * then it parks the report in a bounded closed list until kReportGrace has passed. complete_closed
 * finalizes a parked report, turning leftover pending probes into timeouts, and holds its outcome
 * record by session id. queue_session_report_persistence later pairs that record with the shared
 * snapshot for the current user.
 */
#include "session_report/session_report_store.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "logging/log.hpp"
#include "networking/connection-quality/profile.hpp"
#include "util/text_trim.hpp"

namespace tolv::session_report {

namespace {

constexpr std::string_view kTarget = "tolv_service::session_report";

// Route states outside 0–3 collapse to 0, e.g. 7 or −1 both become 0; destination kinds go through
// the same bound.
std::uint32_t bounded_route_state(std::int32_t value) {
  return value >= 0 && value < 4 ? static_cast<std::uint32_t>(value) : 0;
}

bool overlay_or_direct(std::uint32_t state) { return state == kRouteStateOverlay || state == kRouteStateDirect; }

// Values above half the maximum saturate instead of wrapping; the sample stride is doubled through
// this.
std::uint64_t saturating_double(std::uint64_t value) {
  return value > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                               : value * 2;
}

std::uint64_t saturating_increment(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

// Ends only the newest window, and only if it is still open. Both probing flags are cleared, so
// afterwards expects_evidence depends on pending probes alone. Activity is not ended again once a
// cutoff has truncated it.
void close_route_window_of(SessionReport& report, Instant now) {
  if (!report.route_windows.empty() && !report.route_windows.back().ended_at) {
    report.route_windows.back().ended_at = now;
  }
  report.direct_probing = false;
  report.overlay_probing = false;
  if (!report.end_cutoff) end_activity(report, now);
}

// The report still waits for evidence of the prober when its session ends:
// a path is being probed, or a probe is still pending.
bool expects_evidence(const SessionReport& report) {
  return report.direct_probing || report.overlay_probing || report.pending_probe_count > 0;
}

// Clears the list and its count together, so expects_evidence stops waiting on either.
void drop_pending_probes(SessionReport& report) {
  report.pending_probes.clear();
  report.pending_probe_count = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lookup and reset

bool SessionReportStore::is_ended_session(std::string_view id) const {
  // Linear search over at most kMaxEndedSessionIds ids.
  return std::find(ended_session_ids_.begin(), ended_session_ids_.end(), id) != ended_session_ids_.end();
}

// Everything gathered for the previous id is discarded; only the new id is kept.
void SessionReportStore::reset_session_report(std::string id) {
  current_ = SessionReport{};
  current_.traffic_session_id = std::move(id);
}

// An ended id is looked up only among parked reports, never in current_, so once its report has
// been completed, late calls for it find nothing. An empty id never matches.
const SessionReport* SessionReportStore::find_session_report(std::string_view id) const {
  if (id.empty()) return nullptr;
  if (is_ended_session(id)) {
    for (const auto& closed : closed_) {
      if (closed.report.traffic_session_id == id) return &closed.report;
    }
    return nullptr;
  }
  return current_.traffic_session_id == id ? &current_ : nullptr;
}

SessionReport* SessionReportStore::find_session_report(std::string_view id) {
  // Shares the const lookup; the result points into this non-const store.
  return const_cast<SessionReport*>(std::as_const(*this).find_session_report(id));
}

void SessionReportStore::remember_ended_id(std::string id) {
  // Beyond kMaxEndedSessionIds the oldest ids fall off, and such an id is then no longer
  // recognized as ended.
  ended_session_ids_.push_back(std::move(id));
  while (ended_session_ids_.size() > kMaxEndedSessionIds) ended_session_ids_.pop_front();
}

// ---------------------------------------------------------------------------
// Active-route publications

bool SessionReportStore::claim_session_report(const pb::ActiveRoute& route) {
  // Returns whether the route may proceed. States other than overlay or direct, and empty ids,
  // always pass, while an ended id is refused. While a claim is held, only the same id in the same
  // state passes, so the claimed session switching between overlay and direct is refused. The
  // claim is released when that session's report is enqueued.
  const std::uint32_t state = bounded_route_state(route.state());
  const std::string& id = route.traffic_session_id();
  if (!overlay_or_direct(state) || id.empty()) return true;
  if (is_ended_session(id)) return false;
  if (claimed_session_) {
    return claimed_session_->traffic_session_id == id && claimed_session_->route_state == state;
  }
  claimed_session_ = ClaimedSession{id, state};
  return true;
}

void SessionReportStore::begin_session_report(const pb::ActiveRoute& route,
                                              const std::optional<pb::SessionOriginContext>& origin,
                                              std::uint64_t now_ms) {
  const std::string& id = route.traffic_session_id();
  if (is_ended_session(id)) return;
  if (id.empty() || !overlay_or_direct(bounded_route_state(route.state()))) return;
  if (id != current_.traffic_session_id) reset_session_report(id);
  // The start is set once; a route without selected_at_ms (0) takes now_ms.
  if (!current_.started) {
    current_.started = true;
    current_.started_at_ms = route.selected_at_ms() != 0 ? route.selected_at_ms() : now_ms;
  }
  // The origin is captured once, before the session ends, and stamped with now_ms.
  if (!current_.ended && origin && !current_.origin_context) {
    pb::SessionOriginContext stored;
    stored.set_country(origin->country());
    stored.set_region(origin->region());
    stored.set_city(origin->city());
    stored.set_isp_name(origin->isp_name());
    stored.set_captured_at_ms(now_ms);
    current_.origin_context = std::move(stored);
  }
}

void SessionReportStore::update_report_route_state(const pb::ActiveRoute& route, Instant now) {
  const std::uint32_t state = bounded_route_state(route.state());
  // Overlay and direct updates must name the current, unended session. A change from the first
  // recorded state, e.g. overlay first and then direct, marks transport_changed.
  if (overlay_or_direct(state)) {
    if (route.traffic_session_id().empty() || route.traffic_session_id() != current_.traffic_session_id ||
        current_.ended) {
      return;
    }
    if (current_.first_route_state && *current_.first_route_state != state) current_.transport_changed = true;
    current_.activity_gating = true;
    if (!current_.first_route_state) current_.first_route_state = state;
  } else {
    if (current_.ended) return;
    current_.activity_gating = true;
  }
  current_.route_state = state;
  current_.destination_kind = bounded_route_state(route.destination_kind());
  // Activity is re-evaluated from the new state only until a cutoff fixes it.
  if (!current_.end_cutoff) reevaluate_activity(current_, now);
}

// ---------------------------------------------------------------------------
// Route windows and probing

void SessionReportStore::close_route_window(Instant now) { close_route_window_of(current_, now); }

// Closes the previous window first, which also stops probing on both paths, so probing has to be
// started again afterwards. From the first window on, set_probing can only start probing inside an
// open window. Beyond kMaxRouteWindows the oldest window is dropped. Parked reports are reached
// too, through find_session_report.
bool SessionReportStore::open_route_window(std::string_view id, std::uint64_t generation, Instant now) {
  SessionReport* report = find_session_report(id);
  if (report == nullptr) return false;
  close_route_window_of(*report, now);
  report->route_window_gating = true;
  report->route_windows.push_back({now, generation, std::nullopt});
  while (report->route_windows.size() > kMaxRouteWindows) report->route_windows.pop_front();
  return true;
}

// Only the newest window counts: it must carry this generation and still be open.
bool SessionReportStore::route_window_open(std::string_view id, std::uint64_t generation) const {
  const SessionReport* report = find_session_report(id);
  if (report == nullptr || report->route_windows.empty()) return false;
  const RouteWindow& newest = report->route_windows.back();
  return newest.generation == generation && !newest.ended_at;
}

void SessionReportStore::set_probing(std::string_view id, std::uint32_t destination_kind, bool overlay, bool started,
                                     Instant now) {
  // Only the current, unended report is affected; parked reports ignore probing changes.
  if (id.empty() || current_.traffic_session_id != id || current_.ended) return;
  if (started) {
    // With window gating on, starting needs an open newest window; stopping is always accepted.
    if (current_.route_window_gating &&
        (current_.route_windows.empty() || current_.route_windows.back().ended_at)) {
      return;
    }
    current_.activity_gating = true;
    if (overlay) {
      current_.overlay_probing = true;
      current_.overlay_probe_kind = destination_kind;
    } else {
      current_.direct_probing = true;
      current_.direct_probe_kind = destination_kind;
    }
  } else {
    current_.activity_gating = true;
    (overlay ? current_.overlay_probing : current_.direct_probing) = false;
  }
  if (!current_.end_cutoff) reevaluate_activity(current_, now);
}

// Unlike set_probing, a new id resets the current report; only the first time given is kept.
void SessionReportStore::note_first_probe(std::string_view id, Instant at) {
  if (id.empty() || is_ended_session(id)) return;
  if (current_.traffic_session_id != id) {
    reset_session_report(std::string(id));
  } else if (current_.ended) {
    return;
  }
  if (!current_.first_probe_at) current_.first_probe_at = at;
}

// ---------------------------------------------------------------------------
// Facts of the current session

bool SessionReportStore::set_access_network_type(std::string_view id, std::uint32_t value) {
  // Set once per session; a zero value or a second call is refused and returns false.
  if (id.empty() || current_.traffic_session_id != id || current_.ended || value == 0 ||
      current_.access_network_type) {
    return false;
  }
  current_.access_network_type = value;
  return true;
}

void SessionReportStore::set_report_user(std::optional<std::string> user_id) { user_id_ = std::move(user_id); }

// Drops gathered evidence, parked reports, held outcomes and the user, but keeps the current id,
// route state, route windows, probing flags and cutoff. first_route_state restarts from the
// present state, so transport_changed is judged only from here on. With no user,
// queue_session_report_persistence queues nothing until set_report_user is called again.
void SessionReportStore::clear_session_reports(Instant now) {
  closed_.clear();
  held_outcomes_.clear();
  SessionReport& r = current_;
  r.outcome.reset();
  r.origin_context.reset();
  r.samples.clear();
  r.last_sample.reset();
  r.game.clear();
  r.first_probe_at.reset();
  drop_pending_probes(r);
  r.held_probe_outcomes.clear();
  r.direct_metrics.reset();
  r.overlay_metrics.reset();
  r.direct_cqs.reset();
  r.overlay_cqs.reset();
  r.direct_activity = ActivityTracker{};
  r.overlay_activity = ActivityTracker{};
  r.transport_changed = false;
  r.evidence_incomplete = false;
  r.sample_counter = 0;
  r.sample_stride = 1;
  r.first_route_state = overlay_or_direct(r.route_state) ? std::optional<std::uint32_t>(r.route_state) : std::nullopt;
  if (!r.end_cutoff) reevaluate_activity(r, now);
  user_id_.reset();
}

// Only the current report's origin is served; parked reports' origins are not.
std::optional<pb::SessionOriginContext> SessionReportStore::session_origin_context(std::string_view id) const {
  if (id.empty() || current_.traffic_session_id != id) return std::nullopt;
  return current_.origin_context;
}

// A sample counts only when it is stale or a path sent probes, and only when it names the route's
// session and state. A new id resets the current report, and a sample not newer than the last one
// is dropped.
void SessionReportStore::fold_session_sample(const pb::ActiveRoute& route, const pb::ActiveRouteQuality& sample) {
  if (is_ended_session(route.traffic_session_id())) return;
  const std::uint32_t state = bounded_route_state(route.state());
  const bool measured = sample.stale() || (sample.has_direct() && sample.direct().sent_count() != 0) ||
                        (sample.has_overlay() && sample.overlay().sent_count() != 0);
  if (sample.traffic_session_id().empty() || sample.traffic_session_id() != route.traffic_session_id() ||
      route.state() != sample.route_state() || !overlay_or_direct(state) || !measured) {
    return;
  }
  if (sample.traffic_session_id() != current_.traffic_session_id) {
    reset_session_report(sample.traffic_session_id());
  } else if (current_.ended) {
    return;
  }
  if (current_.last_sample && current_.last_sample->sampled_at_ms() >= sample.sampled_at_ms()) return;

  pb::ActiveRouteQuality compact = sample;
  compact_route_quality(compact);
  // Past kMaxKeptSamples, every second stored sample (indices 0, 2, 4, …) is kept and the stride
  // doubles. Later samples are then stored only when the running counter is a multiple of the
  // stride: at stride 2, counters 4 and 6 are stored and 5 is skipped. last_sample tracks the
  // newest sample whether kept or not.
  if (current_.samples.size() > kMaxKeptSamples) {
    std::vector<pb::ActiveRouteQuality> kept;
    kept.reserve(current_.samples.size() / 2 + 1);
    for (std::size_t i = 0; i < current_.samples.size(); i += 2) kept.push_back(std::move(current_.samples[i]));
    current_.samples = std::move(kept);
    current_.sample_stride = saturating_double(current_.sample_stride);
  }
  if (current_.sample_counter % current_.sample_stride == 0) current_.samples.push_back(compact);
  current_.sample_counter = saturating_increment(current_.sample_counter);
  current_.last_sample = std::move(compact);
}

// Takes effect once per session. Activity is truncated at the cutoff and held probe outcomes go to
// release_held_probe_outcomes with it. Any still held are then dropped, which keeps probes after
// the cutoff out of the report.
void SessionReportStore::cut_session_report(Instant cutoff) {
  if (current_.traffic_session_id.empty() || current_.ended || current_.end_cutoff) return;
  current_.end_cutoff = cutoff;
  truncate_activity(current_.direct_activity, cutoff);
  truncate_activity(current_.overlay_activity, cutoff);
  release_held_probe_outcomes(current_, cutoff);
  current_.held_probe_outcomes.clear();
}

// ---------------------------------------------------------------------------
// End of a traffic session

void SessionReportStore::hold_outcome(SessionReport& report, const std::string& id) {
  // Moves the record into a shared const copy keyed by id; once kMaxHeldOutcomes are held, the
  // oldest go first.
  if (!report.outcome) return;
  auto outcome = std::make_shared<const SessionOutcomeRecord>(std::move(*report.outcome));
  report.outcome.reset();
  while (held_outcomes_.size() >= kMaxHeldOutcomes) held_outcomes_.pop_front();
  held_outcomes_.emplace_back(id, std::move(outcome));
}

// A session already parked is consumed again without change. Before anything else the claim is
// released and the id remembered as ended, so later calls for it are ignored or reach the parked
// report.
HandOff SessionReportStore::enqueue_session_report(pb::TrafficSessionSnapshot snapshot, Instant now) {
  const std::string id = snapshot.traffic_session_id();
  for (const auto& closed : closed_) {
    if (closed.snapshot.traffic_session_id() == id) return Consumed{};
  }
  if (claimed_session_ && claimed_session_->traffic_session_id == id) claimed_session_.reset();
  remember_ended_id(id);

  // While evidence is still expected, the current report moves into the closed list and current_
  // starts empty. If that list is full, the report is completed now instead, marked incomplete and
  // stripped of its pending probes.
  if (!id.empty() && current_.traffic_session_id == id && expects_evidence(current_)) {
    if (closed_.size() < kMaxClosedReports) {
      ClosedSessionReport closed{std::move(current_), std::move(snapshot), now};
      current_ = SessionReport{};
      if (!closed.report.end_cutoff) end_activity(closed.report, now);
      closed_.push_back(std::move(closed));
      return Consumed{};
    }
    current_.evidence_incomplete = true;
    drop_pending_probes(current_);
  }
  // A snapshot for another id is returned unchanged, and no report is completed.
  if (!id.empty() && current_.traffic_session_id == id) {
    complete_session_snapshot(current_, snapshot, now);
    hold_outcome(current_, id);
  }
  return snapshot;
}

std::optional<pb::TrafficSessionSnapshot> SessionReportStore::close_session_report(pb::TrafficSessionSnapshot snapshot,
                                                                                  Instant now) {
  // nullopt means the report was parked now or had been parked already; otherwise the completed
  // snapshot comes back.
  HandOff handed = enqueue_session_report(std::move(snapshot), now);
  if (auto* back = std::get_if<pb::TrafficSessionSnapshot>(&handed)) return std::move(*back);
  return std::nullopt;
}

std::optional<Instant> SessionReportStore::next_session_report_deadline() const {
  std::optional<Instant> earliest;
  for (const auto& closed : closed_) {
    // Earliest parked end plus grace and slack; nullopt when nothing is parked.
    const Instant due = closed.ended_at + kReportGrace + kDeadlineSlack;
    if (!earliest || due < *earliest) earliest = due;
  }
  return earliest;
}

// Completes a closed report. Waiting for its evidence (`now` given), each probe
// still pending counts as a timeout observed when it was sent; without
// waiting, the pending probes and the scores are left out.
pb::TrafficSessionSnapshot SessionReportStore::complete_closed(std::size_t index, std::optional<Instant> now) {
  // Moved out and erased first, so the parked list no longer holds this report while it completes.
  ClosedSessionReport closed = std::move(closed_[index]);
  closed_.erase(closed_.begin() + static_cast<std::ptrdiff_t>(index));
  SessionReport& report = closed.report;
  const std::string& id = closed.snapshot.traffic_session_id();
  // The pending list is moved out and emptied first; each remaining entry is then recorded as a
  // kOutcomeTimeoutMs timeout, and empty slots are skipped.
  std::vector<std::optional<PendingProbe>> pending = std::move(report.pending_probes);
  drop_pending_probes(report);
  if (now) {
    const CqsProbeOutcome timeout{CqsOutcomeKind::kTimedOut, static_cast<double>(kOutcomeTimeoutMs), 0.0};
    for (const auto& probe : pending) {
      if (!probe) continue;
      session_report::record_session_probe_outcome(report, id, report.game, probe->destination_kind,
                                                   probe->overlay, probe->generation, probe->sequence, probe->sent_at,
                                                   timeout, *now);
    }
  } else {
    // Completed without waiting, so the report is marked incomplete.
    report.evidence_incomplete = true;
  }
  // The snapshot is completed at the session's end time, not at now.
  complete_session_snapshot(report, closed.snapshot, closed.ended_at);
  if (!now) {
    closed.snapshot.clear_direct_cqs();
    closed.snapshot.clear_overlay_cqs();
  }
  hold_outcome(report, id);
  return std::move(closed.snapshot);
}

// The index advances only when nothing was removed, because complete_closed erases the entry at i.
std::vector<pb::TrafficSessionSnapshot> SessionReportStore::flush_due_session_reports(Instant now) {
  std::vector<pb::TrafficSessionSnapshot> done;
  for (std::size_t i = 0; i < closed_.size();) {
    if (closed_[i].ended_at + kReportGrace <= now) {
      done.push_back(complete_closed(i, now));
    } else {
      ++i;
    }
  }
  return done;
}

std::optional<pb::TrafficSessionSnapshot> SessionReportStore::build_session_outcome(std::string_view id, Instant now) {
  for (std::size_t i = 0; i < closed_.size(); ++i) {
    if (closed_[i].snapshot.traffic_session_id() != id) continue;
    // Too early: the report stays parked and the call can be repeated. At exactly ended_at +
    // kReportGrace it completes.
    if (closed_[i].ended_at + kReportGrace > now) return std::nullopt;
    return complete_closed(i, now);
  }
  return std::nullopt;
}

// Completes at once without waiting, so pending probes are dropped and the CQS scores cleared.
std::optional<pb::TrafficSessionSnapshot> SessionReportStore::take_session_report(std::string_view id) {
  for (std::size_t i = 0; i < closed_.size(); ++i) {
    if (closed_[i].snapshot.traffic_session_id() == id) return complete_closed(i, std::nullopt);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Persistence queue

void SessionReportStore::queue_session_report_persistence(SnapshotRef snapshot) {
  // The held outcome is removed even without a user, so in that case both it and the snapshot are
  // dropped. An entry for the same user and session is replaced. With the queue full, the oldest
  // entry is dropped and an error is logged.
  if (!snapshot) return;
  const std::string& id = snapshot->traffic_session_id();
  OutcomeRef outcome;
  for (auto it = held_outcomes_.begin(); it != held_outcomes_.end(); ++it) {
    if (it->first == id) {
      outcome = std::move(it->second);
      held_outcomes_.erase(it);
      break;
    }
  }
  if (!user_id_) return;
  std::erase_if(persistence_queue_, [&](const SessionPersistenceEntry& entry) {
    return entry.user_id == *user_id_ && entry.snapshot->traffic_session_id() == id;
  });
  if (persistence_queue_.size() >= kMaxPersistenceEntries) {
    persistence_queue_.pop_front();
    TOLV_ERROR(kTarget, "session report persistence queue overflow");
  }
  persistence_queue_.push_back({*user_id_, std::move(snapshot), std::move(outcome)});
}

// Returns a copy of the front entry; its snapshot and outcome stay shared with the queue.
std::optional<SessionPersistenceEntry> SessionReportStore::front_session_persistence_entry() const {
  if (persistence_queue_.empty()) return std::nullopt;
  return persistence_queue_.front();
}

void SessionReportStore::remove_session_persistence_entry(const SnapshotRef& snapshot) {
  // Matches by pointer identity, so only the entry holding this very snapshot is removed.
  std::erase_if(persistence_queue_,
                [&](const SessionPersistenceEntry& entry) { return entry.snapshot.get() == snapshot.get(); });
}

// ---------------------------------------------------------------------------
// Helpers shared with the telemetry side

void compact_route_quality(pb::ActiveRouteQuality& quality) {
  // Strips individual paths and CQS inputs. A path keeps its CQS only if the sample is not stale,
  // the path sent probes and the score has loss basis 1. The score must also be finite within
  // 0–100, with profile 1 or 2, nonzero profile and schema versions and a non-blank model version.
  // A kept CQS is rebuilt from just those score fields and loss basis 1.
  quality.clear_individual_paths();
  auto compact_metric = [&quality](pb::ActiveRouteQualityMetric& metric) {
    metric.clear_cqs_inputs();
    if (!metric.has_cqs()) return;
    const pb::ProbeCqsResult& cqs = metric.cqs();
    bool keep = !quality.stale() && metric.sent_count() != 0 && cqs.has_score() && cqs.loss_basis() == 1;
    if (keep) {
      const pb::ScoreResult& s = cqs.score();
      keep = std::isfinite(s.score()) && s.score() >= 0.0 && s.score() <= 100.0 &&
             (s.profile() == 1 || s.profile() == 2) && s.profile_version() != 0 &&
             !util::trim_ascii_white_space(s.model_version()).empty() && s.feature_schema_version() != 0;
    }
    if (!keep) {
      metric.clear_cqs();
      return;
    }
    pb::ScoreResult reduced;
    reduced.set_score(cqs.score().score());
    reduced.set_profile(cqs.score().profile());
    reduced.set_profile_version(cqs.score().profile_version());
    reduced.set_model_version(cqs.score().model_version());
    reduced.set_feature_schema_version(cqs.score().feature_schema_version());
    pb::ProbeCqsResult kept;
    *kept.mutable_score() = std::move(reduced);
    kept.set_loss_basis(1);
    *metric.mutable_cqs() = std::move(kept);
  };
  if (quality.has_direct()) compact_metric(*quality.mutable_direct());
  if (quality.has_overlay()) compact_metric(*quality.mutable_overlay());
}

}  // namespace tolv::session_report
