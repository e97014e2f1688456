#pragma once

// The per-traffic-session report state that the state store keeps behind a
// mutex of its own: the report of the session being routed, the reports of
// ended sessions waiting out their grace period, the ids of ended sessions,
// the outcome records set aside for persistence and the persistence queue.
//
// Every operation expects the caller to hold the store's mutex; nothing here
// blocks, sleeps or does I/O. The only log event of the store's own
// operations is the persistence-queue overflow (the CQS folds log their
// scoring failures).
//
// A report gathers the prober's evidence per path: the probes still pending,
// outcomes held back for 200 ms so that they fold in observation order, the
// path's probe statistics and its connection-quality fold, and when the path
// was measured at all. Completion turns them into the snapshot's scores and
// the outcome record.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "networking/probing/session_metrics.hpp"
#include "session_cqs/session_cqs.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::session_report {

namespace pb = ::corvan::client::session_telemetry::v1;

using Instant = std::chrono::steady_clock::time_point;
using session_cqs::CqsOutcomeKind;
using session_cqs::CqsProbeOutcome;
using session_cqs::SessionCqsFold;

// A broken internal rule of the report; ends the task that met it.
class ReportInvariantViolation : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Route states of an active route record.
inline constexpr std::uint32_t kRouteStateWaiting = 1;
inline constexpr std::uint32_t kRouteStateOverlay = 2;
inline constexpr std::uint32_t kRouteStateDirect = 3;

// Limits of the store.
inline constexpr std::size_t kMaxClosedReports = 16;
inline constexpr std::size_t kMaxEndedSessionIds = 32;
inline constexpr std::size_t kMaxPersistenceEntries = 32;
inline constexpr std::size_t kMaxHeldOutcomes = 32;
inline constexpr std::size_t kMaxActivitySpans = 64;
inline constexpr std::size_t kMaxRouteWindows = 64;
inline constexpr std::size_t kMaxKeptSamples = 190;  // one more is kept before halving
inline constexpr std::chrono::milliseconds kReportGrace{200};
inline constexpr std::chrono::milliseconds kDeadlineSlack{10};
// Window accounting hands over at most this many windows at once.
inline constexpr std::uint64_t kMaxAccountedWindows = 86'400;
inline constexpr std::uint32_t kProbeSummaryVersion = 3;
inline constexpr std::uint32_t kOutcomeTimeoutMs = 200;

// A closed period during which a path was actively measured.
struct ActivitySpan {
  Instant start;
  Instant end;
};

struct ActivityTracker {
  std::optional<std::uint64_t> last_accounted_window;
  std::deque<ActivitySpan> spans;  // oldest first, at most kMaxActivitySpans
  std::chrono::nanoseconds active_total{0};  // every closed span ever, dropped ones included
  std::optional<Instant> open_since;
  bool history_incomplete = false;
};

// One run of the active-route quality prober on the session's route.
struct RouteWindow {
  Instant started_at;
  std::uint64_t generation = 0;
  std::optional<Instant> ended_at;
};

// What a completed report says about the session, beside its snapshot; its
// `cqs_windows` are the per-window CQS records of both paths.
struct SessionOutcomeRecord {
  pb::SessionOutcomePath direct;
  pb::SessionOutcomePath overlay;
  std::string selection_status;
  std::uint32_t calculation_version = 4;
  std::uint32_t selected_transport = 0;  // 0 unspecified, 1 direct, 2 overlay
  std::uint32_t timeout_ms = 200;
  std::optional<pb::SessionOutcomeCqs> direct_cqs;
  std::optional<pb::SessionOutcomeCqs> overlay_cqs;
  // The session's scored CQS windows, stored as upload events with the outcome.
  std::vector<::tolv::api::v1::SessionCqsWindow> cqs_windows;
};

// A sent probe waiting for its outcome, in the slot of its path and sequence.
struct PendingProbe {
  Instant sent_at;
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;
  std::uint32_t destination_kind = 0;
  bool overlay = false;
};

// An outcome held back until it is 200 ms old, so that folds follow
// observation order.
struct HeldProbeOutcome {
  // Absent when the outcome named the report's own game (an empty name is kept).
  std::optional<std::string> game;
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;
  Instant observed_at;
  CqsProbeOutcome outcome;
  std::uint32_t destination_kind = 0;
  bool overlay = false;
};

inline constexpr std::size_t kPendingProbeSlots = 2048;
inline constexpr std::size_t kMaxHeldProbeOutcomes = 2048;
inline constexpr std::chrono::milliseconds kProbeOutcomeHold{200};

struct SessionReport {
  bool started = false;
  std::uint64_t started_at_ms = 0;
  ActivityTracker direct_activity;
  ActivityTracker overlay_activity;
  std::optional<SessionOutcomeRecord> outcome;
  std::optional<pb::ActiveRouteQuality> last_sample;
  std::deque<RouteWindow> route_windows;
  std::string traffic_session_id;
  std::vector<pb::ActiveRouteQuality> samples;
  std::string game;
  std::optional<pb::SessionOriginContext> origin_context;
  std::optional<Instant> end_cutoff;
  std::optional<Instant> first_probe_at;
  std::uint64_t sample_counter = 0;
  std::uint64_t sample_stride = 1;
  std::uint32_t route_state = 0;
  std::uint32_t destination_kind = 0;
  std::uint32_t direct_probe_kind = 0;
  std::uint32_t overlay_probe_kind = 0;
  std::optional<std::uint32_t> first_route_state;
  std::optional<std::uint32_t> access_network_type;
  bool route_window_gating = false;
  bool transport_changed = false;
  bool evidence_incomplete = false;
  bool ended = false;
  bool direct_probing = false;
  bool overlay_probing = false;
  bool activity_gating = false;
  // Probe evidence: a table of kPendingProbeSlots once the first probe is
  // sent (slot: sequence mod 1024, plus 1024 on the overlay path), the
  // outcomes held back in queue order, and per path what was folded.
  std::vector<std::optional<PendingProbe>> pending_probes;
  std::size_t pending_probe_count = 0;
  std::vector<HeldProbeOutcome> held_probe_outcomes;
  std::optional<probing::ProbeSessionMetrics> direct_metrics;
  std::optional<probing::ProbeSessionMetrics> overlay_metrics;
  std::unique_ptr<SessionCqsFold> direct_cqs;
  std::unique_ptr<SessionCqsFold> overlay_cqs;
};

struct ClosedSessionReport {
  SessionReport report;
  pb::TrafficSessionSnapshot snapshot;
  Instant ended_at;
};

using SnapshotRef = std::shared_ptr<const pb::TrafficSessionSnapshot>;
using OutcomeRef = std::shared_ptr<const SessionOutcomeRecord>;

struct SessionPersistenceEntry {
  std::string user_id;
  SnapshotRef snapshot;
  OutcomeRef outcome;  // may be null
};

struct ClaimedSession {
  std::string traffic_session_id;
  std::uint32_t route_state = 0;
};

// Answer of the hand-off at the end of a traffic session: the record stays
// with a closed report (or was a duplicate), or comes back completed.
struct Consumed {};
using HandOff = std::variant<Consumed, pb::TrafficSessionSnapshot>;

class SessionReportStore {
 public:
  const SessionReport& current() const { return current_; }
  std::size_t closed_count() const { return closed_.size(); }
  const std::deque<std::string>& ended_session_ids() const { return ended_session_ids_; }
  const std::optional<ClaimedSession>& claimed_session() const { return claimed_session_; }
  const std::optional<std::string>& user_id() const { return user_id_; }
  std::size_t persistence_queue_size() const { return persistence_queue_.size(); }
  std::size_t held_outcome_count() const { return held_outcomes_.size(); }
  const std::deque<ClosedSessionReport>& closed_reports() const { return closed_; }

  bool is_ended_session(std::string_view id) const;

  // Replaces the current report by an empty one bound to `id`.
  void reset_session_report(std::string id);
  // The closed report of an ended id, else the current report when it has the id.
  SessionReport* find_session_report(std::string_view id);
  const SessionReport* find_session_report(std::string_view id) const;

  // Whether an overlay or direct publication of `route` may update the report;
  // the first one of a session binds it to the session and its route state.
  bool claim_session_report(const pb::ActiveRoute& route);
  void begin_session_report(const pb::ActiveRoute& route, const std::optional<pb::SessionOriginContext>& origin,
                            std::uint64_t now_ms);
  void update_report_route_state(const pb::ActiveRoute& route, Instant now);

  // The prober's route windows and path activity.
  void close_route_window(Instant now);
  bool open_route_window(std::string_view id, std::uint64_t generation, Instant now);
  bool route_window_open(std::string_view id, std::uint64_t generation) const;
  void set_probing(std::string_view id, std::uint32_t destination_kind, bool overlay, bool started, Instant now);
  void note_first_probe(std::string_view id, Instant at);
  // Probe evidence of a path; ignored unless admitted (the session's report,
  // not ended, before its cutoff, inside a route window of `generation`, on
  // a path that was measuring at the time). `now` is the current instant.
  void record_probe_sent(std::string_view id, std::string_view game, std::uint32_t destination_kind, bool overlay,
                         std::uint64_t generation, std::uint64_t sequence, Instant sent_at);
  void record_session_probe_outcome(std::string_view id, std::string_view game, std::uint32_t destination_kind,
                                    bool overlay, std::uint64_t generation, std::uint64_t sequence,
                                    Instant observed_at, CqsProbeOutcome outcome, Instant now);

  // Stores the first non-zero access network type of the current report. The
  // caller has checked that the active route is this session's, overlay or direct.
  bool set_access_network_type(std::string_view id, std::uint32_t value);
  void set_report_user(std::optional<std::string> user_id);
  void clear_session_reports(Instant now);
  std::optional<pb::SessionOriginContext> session_origin_context(std::string_view id) const;
  void fold_session_sample(const pb::ActiveRoute& route, const pb::ActiveRouteQuality& sample);
  // Evidence observed from `cutoff` on no longer counts for the current
  // session: its activity ends there, held outcomes observed before it fold
  // and the rest are dropped.
  void cut_session_report(Instant cutoff);

  // The hand-off of an ended session's record; `now` is the finalization instant.
  HandOff enqueue_session_report(pb::TrafficSessionSnapshot snapshot, Instant now);
  // The same, as the finalize handler reads it: the completed record, or none
  // while its report waits out the grace period.
  std::optional<pb::TrafficSessionSnapshot> close_session_report(pb::TrafficSessionSnapshot snapshot, Instant now);

  // When the next closed report is due (its grace period, plus the timers' slack).
  std::optional<Instant> next_session_report_deadline() const;
  // Completes the closed reports that are due, in closing order; their
  // pending probes count as timeouts.
  std::vector<pb::TrafficSessionSnapshot> flush_due_session_reports(Instant now);
  std::optional<pb::TrafficSessionSnapshot> build_session_outcome(std::string_view id, Instant now);
  // Completes a closed report at once, without its pending probes and scores.
  std::optional<pb::TrafficSessionSnapshot> take_session_report(std::string_view id);

  void queue_session_report_persistence(SnapshotRef snapshot);
  std::optional<SessionPersistenceEntry> front_session_persistence_entry() const;
  // Removes every entry holding this very snapshot object.
  void remove_session_persistence_entry(const SnapshotRef& snapshot);

 private:
  void remember_ended_id(std::string id);
  pb::TrafficSessionSnapshot complete_closed(std::size_t index, std::optional<Instant> now);
  void hold_outcome(SessionReport& report, const std::string& id);

  SessionReport current_;
  std::deque<ClosedSessionReport> closed_;
  std::deque<std::string> ended_session_ids_;
  std::deque<SessionPersistenceEntry> persistence_queue_;
  std::deque<std::pair<std::string, OutcomeRef>> held_outcomes_;
  std::optional<ClaimedSession> claimed_session_;
  std::optional<std::string> user_id_;
};

// ---------------------------------------------------------------------------
// Probe evidence and path activity (probe_evidence.cpp)

// An outcome of the report's session (admitted like any other); `now` is the
// current instant, which decides what is held back.
void record_session_probe_outcome(SessionReport& report, std::string_view id, std::string_view game,
                                  std::uint32_t destination_kind, bool overlay, std::uint64_t generation,
                                  std::uint64_t sequence, Instant observed_at, CqsProbeOutcome outcome, Instant now);
// Folds the held outcomes observed before `cutoff`, in their order.
void release_held_probe_outcomes(SessionReport& report, Instant cutoff);
// Whether the path was being measured at `t`.
bool path_covers(const ActivityTracker& tracker, Instant t);

// Ends or opens a path's activity period at `now`.
void set_path_activity(ActivityTracker& tracker, bool active, Instant now);
// Forgets the activity recorded from `cutoff` on.
void truncate_activity(ActivityTracker& tracker, Instant cutoff);
// Re-evaluates both paths' activity from the route state, the destination
// kinds and the probing flags.
void reevaluate_activity(SessionReport& report, Instant now);
// Ends both paths' activity at `now`.
void end_activity(SessionReport& report, Instant now);
// Hands the path's active time in each 10-second window up to `count` to the
// fold's match windows.
void account_window_activity(SessionCqsFold* fold, ActivityTracker& tracker, std::optional<Instant> origin,
                             std::uint64_t count, Instant until);

// ---------------------------------------------------------------------------
// Completion (session_completion.cpp)

// Stamps the report's evidence into the snapshot and builds its outcome record
// (kept in the report). Nothing when the snapshot belongs to another session.
void complete_session_snapshot(SessionReport& report, pb::TrafficSessionSnapshot& snapshot, Instant end_at);

// One path of the outcome record, from the path's probe summary (none when
// the path was never probed).
pb::SessionOutcomePath build_outcome_path(const std::optional<probing::SessionMetricsSummary>& summary,
                                          std::uint64_t eligible_duration_ms, std::string_view rtt_basis,
                                          std::string_view cqs_status, bool cqs_window_evidence_complete,
                                          bool incomplete);

struct PathCqsEvidence {
  std::optional<pb::SessionOutcomeCqs> cqs;
  std::string_view status;
  bool window_evidence_complete = false;
};
// The path's CQS evidence for the outcome record; moves the fold's window
// records to the end of `windows`, marked with the path (1 direct, 2 overlay).
PathCqsEvidence build_path_cqs_evidence(SessionCqsFold* fold, std::string_view game, std::int32_t path_number,
                                        const pb::CompletedSessionCqs* completed, bool incomplete,
                                        std::vector<::tolv::api::v1::SessionCqsWindow>& windows);
// A finished session's CQS as stored: enumerations as their value names (unknown ones
// as the unspecified name), everything else copied.
pb::SessionOutcomeCqs session_outcome_cqs_labels(const pb::CompletedSessionMatchCqs& cqs);
// The core of the outcome record's CQS evidence from a path's completed CQS, labelled
// as above; none unless its match CQS is present and plausible.
std::optional<pb::SessionOutcomeCqs> convert_outcome_cqs(const pb::CompletedSessionCqs& completed);

// Trims a quality sample for storage: drops the path list and the score
// inputs, keeps only a valid, reduced score of each path.
void compact_route_quality(pb::ActiveRouteQuality& quality);

}  // namespace tolv::session_report
