#include "session_report/session_report_store.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <utility>

#include "logging/log.hpp"
#include "networking/connection-quality/profile.hpp"
#include "util/text_trim.hpp"

namespace tolv::session_report {

namespace {

constexpr std::string_view kTarget = "tolv_service::session_report";
constexpr std::uint32_t kAccessNetworkTypeUnknown = 7;

std::uint32_t bounded_route_state(std::int32_t value) {
  return value >= 0 && value < 4 ? static_cast<std::uint32_t>(value) : 0;
}

bool overlay_or_direct(std::uint32_t state) { return state == kRouteStateOverlay || state == kRouteStateDirect; }

std::uint64_t saturating_double(std::uint64_t value) {
  return value > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                               : value * 2;
}

std::uint64_t saturating_increment(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

void close_route_window_of(SessionReport& report, Instant now) {
  if (!report.route_windows.empty() && !report.route_windows.back().ended_at) {
    report.route_windows.back().ended_at = now;
  }
  report.direct_probing = false;
  report.overlay_probing = false;
  if (!report.end_cutoff) {
    set_path_activity(report.direct_activity, false, now);
    set_path_activity(report.overlay_activity, false, now);
  }
}

// The report still waits for evidence of the prober when its session ends.
bool expects_evidence(const SessionReport& report) {
  return report.direct_probing || report.overlay_probing || !report.direct_activity.spans.empty() ||
         !report.overlay_activity.spans.empty();
}

std::uint64_t active_ms(const ActivityTracker& tracker, Instant end) {
  auto total = tracker.active_total;
  if (tracker.open_since && end > *tracker.open_since) total += end - *tracker.open_since;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(total).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

pb::SessionOutcomePath outcome_path_without_summary(std::uint64_t eligible_duration_ms, std::string_view rtt_basis,
                                                    std::string_view cqs_status, bool window_evidence_complete) {
  pb::SessionOutcomePath path;
  path.mutable_rtt()->set_bucket_width_ms(0.2);
  path.mutable_rtt()->set_max_ms(300.0);
  path.mutable_jitter();
  path.set_eligible_duration_ms(eligible_duration_ms);
  path.set_status("unavailable");
  path.set_rtt_basis(std::string(rtt_basis));
  path.set_cqs_status(std::string(cqs_status));
  path.set_cqs_window_evidence_complete(window_evidence_complete);
  return path;
}

}  // namespace

// ---------------------------------------------------------------------------
// Activity

void set_path_activity(ActivityTracker& tracker, bool active, Instant now) {
  if (tracker.open_since) {
    if (active) return;
    const Instant start = *tracker.open_since;
    tracker.open_since.reset();
    if (now > start) {
      tracker.active_total += now - start;
      tracker.spans.push_back({start, now});
      if (tracker.spans.size() > kMaxActivitySpans) {
        tracker.spans.pop_front();
        tracker.history_incomplete = true;
      }
    } else {
      tracker.history_incomplete = true;
    }
    return;
  }
  if (!active) return;
  if (!tracker.spans.empty() && tracker.spans.back().end > now) {
    tracker.history_incomplete = true;
    return;
  }
  tracker.open_since = now;
}

void truncate_activity(ActivityTracker& tracker, Instant cutoff) {
  while (!tracker.spans.empty() && tracker.spans.back().end > cutoff) {
    const ActivitySpan span = tracker.spans.back();
    tracker.spans.pop_back();
    const Instant from = std::max(span.start, cutoff);
    tracker.active_total -= span.end - from;
    if (span.start < cutoff) {
      tracker.spans.push_back({span.start, cutoff});
      break;
    }
  }
  if (tracker.open_since) {
    if (*tracker.open_since >= cutoff) {
      tracker.open_since.reset();
    } else {
      set_path_activity(tracker, false, cutoff);
    }
  }
}

void SessionReportStore::reevaluate_activity(SessionReport& report, Instant now) {
  const std::uint32_t direct_kind = report.destination_kind != 0 ? report.destination_kind : report.direct_probe_kind;
  const bool routed = report.route_state > 1;
  const bool direct_active = report.direct_probing && routed && direct_kind > 1;
  const bool overlay_active =
      routed && (report.destination_kind != 0 || report.overlay_probe_kind != 0) && report.overlay_probing;
  set_path_activity(report.direct_activity, direct_active, now);
  set_path_activity(report.overlay_activity, overlay_active, now);
}

// ---------------------------------------------------------------------------
// Lookup and reset

bool SessionReportStore::is_ended_session(std::string_view id) const {
  return std::find(ended_session_ids_.begin(), ended_session_ids_.end(), id) != ended_session_ids_.end();
}

void SessionReportStore::reset_session_report(std::string id) {
  current_ = SessionReport{};
  current_.traffic_session_id = std::move(id);
}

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
  return const_cast<SessionReport*>(std::as_const(*this).find_session_report(id));
}

void SessionReportStore::remember_ended_id(std::string id) {
  ended_session_ids_.push_back(std::move(id));
  while (ended_session_ids_.size() > kMaxEndedSessionIds) ended_session_ids_.pop_front();
}

// ---------------------------------------------------------------------------
// Active-route publications

bool SessionReportStore::claim_session_report(const pb::ActiveRoute& route) {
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
  if (!current_.started) {
    current_.started = true;
    current_.started_at_ms = route.selected_at_ms() != 0 ? route.selected_at_ms() : now_ms;
  }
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
  if (!current_.end_cutoff) reevaluate_activity(current_, now);
}

// ---------------------------------------------------------------------------
// Route windows and probing

void SessionReportStore::close_route_window(Instant now) { close_route_window_of(current_, now); }

bool SessionReportStore::open_route_window(std::string_view id, std::uint64_t generation, Instant now) {
  SessionReport* report = find_session_report(id);
  if (report == nullptr) return false;
  close_route_window_of(*report, now);
  report->route_window_gating = true;
  report->route_windows.push_back({now, generation, std::nullopt});
  while (report->route_windows.size() > kMaxRouteWindows) report->route_windows.pop_front();
  return true;
}

bool SessionReportStore::route_window_open(std::string_view id, std::uint64_t generation) const {
  const SessionReport* report = find_session_report(id);
  if (report == nullptr || report->route_windows.empty()) return false;
  const RouteWindow& newest = report->route_windows.back();
  return newest.generation == generation && !newest.ended_at;
}

void SessionReportStore::set_probing(std::string_view id, std::uint32_t destination_kind, bool overlay, bool started,
                                     Instant now) {
  if (id.empty() || current_.traffic_session_id != id || current_.ended) return;
  if (started) {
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
  if (id.empty() || current_.traffic_session_id != id || current_.ended || value == 0 ||
      current_.access_network_type) {
    return false;
  }
  current_.access_network_type = value;
  return true;
}

void SessionReportStore::set_report_user(std::optional<std::string> user_id) { user_id_ = std::move(user_id); }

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
  r.pending_probes.clear();
  r.pending_probe_count = 0;
  r.held_probe_outcomes.clear();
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

std::optional<pb::SessionOriginContext> SessionReportStore::session_origin_context(std::string_view id) const {
  if (id.empty() || current_.traffic_session_id != id) return std::nullopt;
  return current_.origin_context;
}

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

void SessionReportStore::cut_session_report(Instant cutoff) {
  if (current_.traffic_session_id.empty() || current_.ended || current_.end_cutoff) return;
  current_.end_cutoff = cutoff;
  truncate_activity(current_.direct_activity, cutoff);
  truncate_activity(current_.overlay_activity, cutoff);
}

// ---------------------------------------------------------------------------
// End of a traffic session

void SessionReportStore::hold_outcome(SessionReport& report, const std::string& id) {
  if (!report.outcome) return;
  auto outcome = std::make_shared<const SessionOutcomeRecord>(std::move(*report.outcome));
  report.outcome.reset();
  while (held_outcomes_.size() >= kMaxHeldOutcomes) held_outcomes_.pop_front();
  held_outcomes_.emplace_back(id, std::move(outcome));
}

HandOff SessionReportStore::enqueue_session_report(pb::TrafficSessionSnapshot snapshot, Instant now) {
  const std::string id = snapshot.traffic_session_id();
  for (const auto& closed : closed_) {
    if (closed.snapshot.traffic_session_id() == id) return Consumed{};
  }
  if (claimed_session_ && claimed_session_->traffic_session_id == id) claimed_session_.reset();
  remember_ended_id(id);

  if (!id.empty() && current_.traffic_session_id == id && expects_evidence(current_)) {
    if (closed_.size() < kMaxClosedReports) {
      ClosedSessionReport closed{std::move(current_), std::move(snapshot), now};
      current_ = SessionReport{};
      if (!closed.report.end_cutoff) {
        set_path_activity(closed.report.direct_activity, false, now);
        set_path_activity(closed.report.overlay_activity, false, now);
      }
      closed_.push_back(std::move(closed));
      return Consumed{};
    }
    current_.evidence_incomplete = true;
  }
  if (!id.empty() && current_.traffic_session_id == id) {
    complete_session_snapshot(current_, snapshot, now);
    hold_outcome(current_, id);
  }
  return snapshot;
}

std::optional<pb::TrafficSessionSnapshot> SessionReportStore::close_session_report(pb::TrafficSessionSnapshot snapshot,
                                                                                  Instant now) {
  HandOff handed = enqueue_session_report(std::move(snapshot), now);
  if (auto* back = std::get_if<pb::TrafficSessionSnapshot>(&handed)) return std::move(*back);
  return std::nullopt;
}

std::optional<Instant> SessionReportStore::next_session_report_deadline() const {
  std::optional<Instant> earliest;
  for (const auto& closed : closed_) {
    const Instant due = closed.ended_at + kReportGrace + kDeadlineSlack;
    if (!earliest || due < *earliest) earliest = due;
  }
  return earliest;
}

pb::TrafficSessionSnapshot SessionReportStore::complete_closed(std::size_t index, bool wait_for_evidence) {
  ClosedSessionReport closed = std::move(closed_[index]);
  closed_.erase(closed_.begin() + static_cast<std::ptrdiff_t>(index));
  if (!wait_for_evidence) closed.report.evidence_incomplete = true;
  complete_session_snapshot(closed.report, closed.snapshot, closed.ended_at);
  if (!wait_for_evidence) {
    closed.snapshot.clear_direct_cqs();
    closed.snapshot.clear_overlay_cqs();
  }
  hold_outcome(closed.report, closed.snapshot.traffic_session_id());
  return std::move(closed.snapshot);
}

std::vector<pb::TrafficSessionSnapshot> SessionReportStore::flush_due_session_reports(Instant now) {
  std::vector<pb::TrafficSessionSnapshot> done;
  for (std::size_t i = 0; i < closed_.size();) {
    if (closed_[i].ended_at + kReportGrace <= now) {
      done.push_back(complete_closed(i, true));
    } else {
      ++i;
    }
  }
  return done;
}

std::optional<pb::TrafficSessionSnapshot> SessionReportStore::build_session_outcome(std::string_view id, Instant now) {
  for (std::size_t i = 0; i < closed_.size(); ++i) {
    if (closed_[i].snapshot.traffic_session_id() != id) continue;
    if (closed_[i].ended_at + kReportGrace > now) return std::nullopt;
    return complete_closed(i, true);
  }
  return std::nullopt;
}

std::optional<pb::TrafficSessionSnapshot> SessionReportStore::take_session_report(std::string_view id) {
  for (std::size_t i = 0; i < closed_.size(); ++i) {
    if (closed_[i].snapshot.traffic_session_id() == id) return complete_closed(i, false);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Persistence queue

void SessionReportStore::queue_session_report_persistence(SnapshotRef snapshot) {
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

std::optional<SessionPersistenceEntry> SessionReportStore::front_session_persistence_entry() const {
  if (persistence_queue_.empty()) return std::nullopt;
  return persistence_queue_.front();
}

void SessionReportStore::remove_session_persistence_entry(const SnapshotRef& snapshot) {
  std::erase_if(persistence_queue_,
                [&](const SessionPersistenceEntry& entry) { return entry.snapshot.get() == snapshot.get(); });
}

// ---------------------------------------------------------------------------
// Completion

void complete_session_snapshot(SessionReport& report, pb::TrafficSessionSnapshot& snapshot, Instant end_at) {
  if (snapshot.traffic_session_id() != report.traffic_session_id) return;
  const Instant end = report.end_cutoff.value_or(end_at);

  report.ended = true;
  report.route_state = 0;
  if (!report.end_cutoff) {
    set_path_activity(report.direct_activity, false, end_at);
    set_path_activity(report.overlay_activity, false, end_at);
  }
  if (snapshot.has_route()) {
    snapshot.mutable_route()->set_client_reported_access_network_type(
        static_cast<std::int32_t>(report.access_network_type.value_or(kAccessNetworkTypeUnknown)));
  }
  if (report.origin_context) {
    *snapshot.mutable_origin_context() = *report.origin_context;
  } else {
    snapshot.clear_origin_context();
  }

  snapshot.clear_quality_samples();
  for (const auto& sample : report.samples) *snapshot.add_quality_samples() = sample;
  if (report.last_sample && (report.samples.empty() ||
                             report.samples.back().sampled_at_ms() != report.last_sample->sampled_at_ms())) {
    *snapshot.add_quality_samples() = *report.last_sample;
  }
  auto* samples = snapshot.mutable_quality_samples();
  for (int i = samples->size() - 1; i >= 0; --i) {
    const std::uint64_t at = samples->Get(i).sampled_at_ms();
    if (at < snapshot.started_at_ms() || at > snapshot.ended_at_ms()) samples->DeleteSubrange(i, 1);
  }

  const std::uint64_t direct_ms = active_ms(report.direct_activity, end);
  const std::uint64_t overlay_ms = active_ms(report.overlay_activity, end);

  const std::uint32_t selection_state = report.transport_changed ? 0 : report.first_route_state.value_or(0);
  SessionOutcomeRecord outcome;
  if (report.transport_changed) {
    outcome.selection_status = "inconsistent";
    outcome.selected_transport = 0;
  } else if (selection_state == kRouteStateOverlay) {
    outcome.selection_status = "consistent";
    outcome.selected_transport = 2;
  } else if (selection_state == kRouteStateDirect) {
    outcome.selection_status = "consistent";
    outcome.selected_transport = 1;
  } else {
    outcome.selection_status = "unavailable";
    outcome.selected_transport = 0;
  }

  // Without probe statistics no path has a summary, so lost evidence changes
  // no status here; the summary's version still says which layout it follows.
  snapshot.clear_probe_summary();
  snapshot.mutable_probe_summary()->set_version(3);

  std::string game = report.game;
  if (game.empty() && snapshot.has_route()) game = snapshot.route().target_process();
  const std::string_view cqs_status =
      !game.empty() && !connection_quality::quality_profile_for_process(game).profile ? "unsupported" : "unavailable";

  const std::uint32_t overlay_kind =
      report.destination_kind != 0 ? report.destination_kind : report.overlay_probe_kind;
  outcome.direct = outcome_path_without_summary(direct_ms, "endpoint_round_trip", cqs_status, false);
  outcome.overlay = outcome_path_without_summary(
      overlay_ms, overlay_kind == 1 ? "overlay_round_trip_plus_terminal_estimate" : "endpoint_round_trip", cqs_status,
      false);
  report.outcome = std::move(outcome);
}

// ---------------------------------------------------------------------------
// Helpers shared with the telemetry side

void compact_route_quality(pb::ActiveRouteQuality& quality) {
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
