/*
 * Keeps one probed path's measurement state and turns it into quality metrics. Loop events enter
 * through fold_probe_event: a started attempt becomes a pending entry with a deadline, a reply
 * settles it, and expire_pending_probes turns overdue entries into timeouts. Each settled outcome
 * is written into three rings of kOutcomeWindow slots (outcomes, delivery flags, send settings)
 * and into an RTT average. plain_metric, score_probe_path and summarize_probe_path read those
 * rings. Route records wrap the same state behind a mutex, and a recorder from
 * activate_route_records feeds per-copy outcomes into them by copy index.
 */
#include "probe_runners/active_route_quality/probe_loop/probe_path_state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "logging/log.hpp"
#include "networking/connection-quality/profile.hpp"
#include "probe_runners/active_route_quality/probe_loop/log_target.hpp"
#include "rt/clock.hpp"
#include "session_cqs/probe_cqs.hpp"
#include "state/client_core_state.hpp"

namespace tolv::probe_runners::active_route_quality {
namespace {

using probe_observability::ProbeOutcomeCounters;

// Whole seconds and the nanosecond remainder are converted separately so the fraction stays small;
// e.g. 1.5 s gives (1 + 0.5) * 1000 = 1500 ms.
double millis_of(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return (static_cast<double>(secs.count()) + static_cast<double>((d - secs).count()) / 1e9) * 1000.0;
}

// Stays at UINT32_MAX instead of wrapping to 0.
std::uint32_t saturating_inc(std::uint32_t v) { return v == UINT32_MAX ? v : v + 1; }

// Nearest rank over sorted values: position ceil(m * q / 100), from 1.
std::optional<double> nearest_rank(const std::vector<double>& sorted, std::uint32_t q) {
  if (sorted.empty()) return std::nullopt;
  const std::size_t m = sorted.size();
  // Rounds the rank up; e.g. m = 10, q = 95 gives (950 + 99) / 100 = 10, so sorted[9]; m = 3, q =
  // 50 gives 2, so sorted[1].
  std::size_t pos = (m * q + 99) / 100;
  // Keeps q = 0 at the first element and any q above 100 at the last.
  pos = std::clamp<std::size_t>(pos, 1, m);
  return sorted[pos - 1];
}

}  // namespace

std::uint64_t unix_ms(const rt::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  // A wall clock before the epoch reports 0 rather than wrapping the unsigned result.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

ActiveRouteProbeState::ActiveRouteProbeState(std::shared_ptr<ProbeOutcomeCounters> counters,
                                             probe_observability::ProbeSurface surface,
                                             std::shared_ptr<const rt::Clock> clock)
    : counters_(std::move(counters)), surface_(surface), clock_(std::move(clock)), averages_(measurement::ewma_new(7, 3, 10)) {}

// A state built without counters counts nothing; every counted event adds 1 on this path's
// surface.
void ActiveRouteProbeState::count(void (ProbeOutcomeCounters::*add)(probe_observability::ProbeSurface, std::uint64_t)) {
  if (counters_) ((*counters_).*add)(surface_, 1);
}

void ActiveRouteProbeState::note_outcome() { outcomes_since_evaluation_ = saturating_inc(outcomes_since_evaluation_); }

// Overwrites the oldest slot once the ring has wrapped; the cursor always points at the next slot
// to write.
void ActiveRouteProbeState::push_outcome(OutcomeSlot slot) {
  outcomes_[outcome_cursor_] = slot;
  outcome_cursor_ = (outcome_cursor_ + 1) % kOutcomeWindow;
}

void ActiveRouteProbeState::push_delivery(std::uint64_t seq, bool delivered, bool weird) {
  delivery_[delivery_cursor_] = DeliverySlot{seq, static_cast<std::uint8_t>(delivered), static_cast<std::uint8_t>(weird)};
  delivery_cursor_ = (delivery_cursor_ + 1) % kOutcomeWindow;
  // The fill stops at the window size and serves as plain_metric's denominator of sent probes.
  if (delivery_fill_ < kOutcomeWindow) ++delivery_fill_;
}

void ActiveRouteProbeState::push_setting(std::optional<SendSetting> setting) {
  send_settings_[setting_cursor_] = setting;
  setting_cursor_ = (setting_cursor_ + 1) % kOutcomeWindow;
}

// Flags the first delivery slot holding `seq`; a sequence already pushed out of the ring is left
// unmarked.
void ActiveRouteProbeState::mark_weird(std::uint64_t seq) {
  for (auto& slot : delivery_) {
    if (slot && slot->seq == seq) {
      slot->weird = 1;
      return;
    }
  }
}

void ActiveRouteProbeState::fold_rtt(double rtt_ms) { averages_.fold(rtt_ms); }

void ActiveRouteProbeState::record_sent(std::uint64_t seq, Instant sent_at, SendSetting setting) {
  // Raises next_seq_ to one past the highest sequence seen, e.g. 5 after 3 gives 6; UINT64_MAX is
  // pinned so seq + 1 cannot wrap.
  if (seq != UINT64_MAX && seq + 1 > next_seq_) next_seq_ = seq + 1;
  if (seq == UINT64_MAX) next_seq_ = UINT64_MAX;
  // Recording a sequence again replaces its deadline and send instant.
  pending_.insert_or_assign(seq, PendingProbe{sent_at + kResponseTimeout, sent_at, setting});
}

void ActiveRouteProbeState::report_reply(std::uint64_t seq, Instant sent_at, double rtt_ms,
                                         const std::optional<probe_runtime::TerminalMeasurement>& terminal) {
  if (!telemetry_ || !telemetry_->state) return;
  const ProbeTelemetry& t = *telemetry_;
  std::optional<double> end_to_end;
  // Kinds 2 and 3 report the RTT itself as end to end. An overlay path with any other nonzero kind
  // adds the terminal measurement in tenths while it is still valid, e.g. 20 ms plus 45 tenths
  // gives 24.5 ms.
  if (t.destination_kind == 2 || t.destination_kind == 3) {
    end_to_end = rtt_ms;
  } else if (t.destination_kind != 0 && t.path == PathKind::Overlay && terminal && terminal->at > clock_->now()) {
    end_to_end = rtt_ms + terminal->value / 10.0;
  }
  (void)sent_at;
  // The status passed is 1 when an end-to-end value exists and 0 otherwise; report_timeout passes
  // 2 with the wait in its place.
  t.state->sessions().record_traffic_session_loss_window(
      t.traffic_session_id, t.game, static_cast<std::int32_t>(t.destination_kind),
      static_cast<std::uint8_t>(t.path), t.generation, seq, clock_->now(), end_to_end ? 1u : 0u,
      end_to_end.value_or(0.0), rtt_ms);
}

void ActiveRouteProbeState::report_timeout(std::uint64_t seq, Instant sent_at, double waited_ms) {
  if (!telemetry_ || !telemetry_->state) return;
  const ProbeTelemetry& t = *telemetry_;
  (void)sent_at;
  t.state->sessions().record_traffic_session_loss_window(t.traffic_session_id, t.game,
                                                         static_cast<std::int32_t>(t.destination_kind),
                                                         static_cast<std::uint8_t>(t.path), t.generation, seq,
                                                         clock_->now(), 2u, waited_ms, 0.0);
}

void ActiveRouteProbeState::record_reply(std::uint64_t seq, std::chrono::nanoseconds rtt,
                                         const std::optional<probe_runtime::TerminalMeasurement>& terminal) {
  // The sequence window is checked before the pending lookup, so a duplicate is dropped without
  // touching any ring, and a too-old reply only marks its delivery slot.
  const auto check = overlay_protocol::sequence_window_check_detailed(reply_window_, seq, unix_ms(*clock_));
  if (check.verdict == overlay_protocol::SequenceVerdict::Duplicate) return;
  if (check.verdict == overlay_protocol::SequenceVerdict::TooOld) {
    mark_weird(seq);
    return;
  }
  const auto found = pending_.find(seq);
  // A reply with no pending entry, because it already expired or was never recorded, only marks
  // its delivery slot.
  if (found == pending_.end()) {
    mark_weird(seq);
    return;
  }
  const PendingProbe probe = found->second;
  pending_.erase(found);
  const double rtt_ms = millis_of(rtt);
  fold_rtt(rtt_ms);
  push_outcome(OutcomeSlot{rtt_ms, std::nullopt, seq, true});
  report_reply(seq, probe.sent_at, rtt_ms, terminal);
  // Only a sequence at or above the newest seen replaces latest_, so a reordered reply cannot move
  // the terminal measurement backwards.
  if (!latest_ || seq >= latest_->seq) {
    LatestReply latest{seq, std::nullopt, 0};
    if (terminal) {
      latest.valid_until = terminal->at;
      latest.terminal_tenths = terminal->value;
    }
    latest_ = latest;
  }
  count(&ProbeOutcomeCounters::add_replies);
  // The window's reordered flag is stored as the slot's weird mark.
  push_delivery(seq, true, check.reordered);
  push_setting(probe.setting);
  note_outcome();
}

// These replies carry no RTT, so no ring slot is pushed. A late reply marks its delivery slot, a
// duplicate changes nothing, and a failure is counted unless suppressed.
void ActiveRouteProbeState::record_reply_without_rtt(std::uint64_t seq, ReplyStatus status, bool suppress_failure) {
  switch (status) {
    case ReplyStatus::Late: mark_weird(seq); break;
    case ReplyStatus::Duplicate: break;
    case ReplyStatus::Failure:
      if (!suppress_failure) count(&ProbeOutcomeCounters::add_send_failures);
      break;
  }
}

// Copies never enter pending_. Reordering is judged only against latest_, and a newer copy clears
// any terminal measurement that latest_ held.
void ActiveRouteProbeState::record_copy_reply(std::uint64_t seq, double rtt_ms) {
  const bool out_of_order = latest_ && seq < latest_->seq;
  fold_rtt(rtt_ms);
  push_outcome(OutcomeSlot{rtt_ms, std::nullopt, seq, true});
  if (!latest_ || seq >= latest_->seq) latest_ = LatestReply{seq, std::nullopt, 0};
  count(&ProbeOutcomeCounters::add_replies);
  push_delivery(seq, true, out_of_order);
  push_setting(std::nullopt);
  note_outcome();
}

void ActiveRouteProbeState::record_copy_timeout(std::uint64_t seq) {
  // A copy timeout records the fixed kTimeoutMs as its wait instead of a measured one.
  push_outcome(OutcomeSlot{std::nullopt, kTimeoutMs, seq, false});
  count(&ProbeOutcomeCounters::add_timeouts);
  push_delivery(seq, false, false);
  push_setting(std::nullopt);
  note_outcome();
}

void ActiveRouteProbeState::fold_probe_event(const ActiveProbeEvent& event, std::uint64_t setting_word) {
  if (const auto* started = std::get_if<AttemptStarted>(&event.kind)) {
    record_sent(started->seq, started->started_at,
                SendSetting{true, setting_word, static_cast<std::uint32_t>(setting_word >> 7)});
    return;
  }
  const auto& outcome = std::get<probe_runtime::FlowEvent>(event.kind);
  if (const auto* reply = std::get_if<probe_runtime::FlowReply>(&outcome.kind)) {
    record_reply(outcome.sequence, reply->rtt.to_chrono(), reply->terminal);
  } else if (const auto* report = std::get_if<probe_runtime::FlowReport>(&outcome.kind)) {
    // Every report subkind other than late or duplicate counts as a send failure.
    const auto status = report->subkind == probe_runtime::ReportSubkind::LateReply        ? ReplyStatus::Late
                        : report->subkind == probe_runtime::ReportSubkind::DuplicateReply ? ReplyStatus::Duplicate
                                                                                          : ReplyStatus::Failure;
    record_reply_without_rtt(outcome.sequence, status, false);
  }
  // The no-reply verdict and the completion settle nothing: the deadline does.
}

void ActiveRouteProbeState::expire_pending_probes(Instant now) {
  while (!pending_.empty()) {
    const auto first = pending_.begin();
    // Stops at the first entry in pending_'s order that is not due yet. The wait recorded is now
    // minus the send instant, so it exceeds the timeout when this runs late.
    if (first->second.deadline > now) break;
    const std::uint64_t seq = first->first;
    const PendingProbe probe = first->second;
    pending_.erase(first);
    const double waited = millis_of(now - probe.sent_at);
    push_outcome(OutcomeSlot{std::nullopt, waited, seq, false});
    report_timeout(seq, probe.sent_at, waited);
    count(&ProbeOutcomeCounters::add_timeouts);
    push_delivery(seq, false, false);
    push_setting(probe.setting);
    note_outcome();
  }
}

// Scans every pending entry instead of relying on pending_'s order.
std::optional<Instant> ActiveRouteProbeState::earliest_deadline() const {
  std::optional<Instant> earliest;
  for (const auto& [seq, probe] : pending_) {
    if (!earliest || probe.deadline < *earliest) earliest = probe.deadline;
  }
  return earliest;
}

pb::ActiveRouteQualityMetric ActiveRouteProbeState::plain_metric(std::uint64_t sampled_at_ms) const {
  pb::ActiveRouteQualityMetric metric;
  if (averages_.value) metric.set_rtt_ewma_ms(*averages_.value);
  if (averages_.jitter) metric.set_jitter_ewma_ms(*averages_.jitter);
  std::uint32_t delivered = 0;
  std::uint32_t weird = 0;
  for (const auto& slot : delivery_) {
    if (!slot) continue;
    // Both sums saturate at UINT32_MAX instead of wrapping.
    delivered = delivered + slot->delivered < delivered ? UINT32_MAX : delivered + slot->delivered;
    weird = weird + slot->weird < weird ? UINT32_MAX : weird + slot->weird;
  }
  const std::uint32_t fill = delivery_fill_;
  const std::uint32_t lost = fill > delivered ? fill - delivered : 0;
  // Loss and weirdness are shares of the filled slots; e.g. 100 sent, 97 delivered and 2 weird
  // give 3 % loss and 2 % weird. An empty window reports 0 for both.
  metric.set_loss_pct(fill == 0 ? 0.0 : static_cast<double>(lost) / fill * 100.0);
  metric.set_weird_pct(fill == 0 ? 0.0 : static_cast<double>(weird) / fill * 100.0);
  metric.set_sample_count(delivered);
  metric.set_sent_count(fill);
  metric.set_timeout_count(lost);
  metric.set_weird_count(weird);
  metric.set_sampled_at_ms(sampled_at_ms);
  return metric;
}

pb::ActiveRouteQualityMetric ActiveRouteProbeState::score_probe_path(std::uint64_t sampled_at_ms, std::string_view game,
                                                                     double terminal_ms) const {
  pb::ActiveRouteQualityMetric metric = plain_metric(sampled_at_ms);
  // Without a quality profile for the game the metric stays unscored.
  if (!connection_quality::quality_profile_for_process(game).profile) return metric;

  std::vector<OutcomeSlot> slots;
  slots.reserve(kOutcomeWindow);
  std::vector<double> rtts;
  rtts.reserve(kOutcomeWindow);
  for (const auto& slot : outcomes_) {
    if (!slot) continue;
    slots.push_back(*slot);
    if (slot->rtt_ms) rtts.push_back(*slot->rtt_ms);
  }
  std::sort(rtts.begin(), rtts.end());
  // Slots are ordered by sequence, and the stable sort keeps ring order among equal sequences.
  std::stable_sort(slots.begin(), slots.end(), [](const OutcomeSlot& a, const OutcomeSlot& b) { return a.seq < b.seq; });

  pb::ProbeCqsInputs inputs;
  // Delivery gaps within runs of consecutive sequences.
  std::optional<double> max_gap;
  std::vector<double> times;
  times.reserve(slots.size());
  // Within a run, each reply's arrival is placed at its offset from the run's first sequence times
  // the reference interval, plus its RTT. The largest gap between sorted arrivals wins, and a run
  // with fewer than two replies adds nothing.
  auto close_run = [&] {
    if (times.size() >= 2) {
      std::sort(times.begin(), times.end());
      for (std::size_t i = 1; i < times.size(); ++i) {
        const double d = std::max(0.0, times[i] - times[i - 1]);
        if (!max_gap || (!std::isnan(d) && d > *max_gap)) max_gap = d;
      }
    }
    times.clear();
  };
  std::uint64_t run_start = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // A break in sequence numbers starts a new run, so gaps never span missing sequences.
    if (i == 0 || slots[i].seq != slots[i - 1].seq + 1) {
      close_run();
      run_start = slots[i].seq;
    }
    if (slots[i].rtt_ms) {
      times.push_back(static_cast<double>(slots[i].seq - run_start) * kReferenceIntervalMs + *slots[i].rtt_ms);
    }
  }
  close_run();
  if (max_gap) inputs.set_max_completed_delivery_gap_ms(*max_gap);

  const std::size_t n = slots.size();
  const std::size_t k = rtts.size();
  // The loss fraction is the share of window slots without an RTT; e.g. 50 slots with 45 RTTs give
  // 0.1.
  inputs.set_logical_round_trip_loss_fraction(n == 0 || k >= n ? 0.0 : static_cast<double>(n - k) / n);

  std::uint32_t missing = 0;
  std::uint32_t longest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (slots[i].delivered) {
      missing = 0;
      continue;
    }
    // A miss extends the streak only when it directly follows a missed sequence; a sequence break
    // restarts the streak at 1.
    missing = (i > 0 && !slots[i - 1].delivered && slots[i].seq == slots[i - 1].seq + 1) ? missing + 1 : 1;
    longest = std::max(longest, missing);
  }
  inputs.set_max_consecutive_missing_probes(longest);

  if (n > 0) {
    const OutcomeSlot& newest = slots.back();
    if (newest.delivered) {
      inputs.set_ongoing_delivery_gap_ms(0.0);
    } else if (newest.waited_ms && n > 1) {
      // Walks back through consecutive sequences to the nearest delivered slot. With that slot at
      // seq 10 and 20 ms, and the newest at seq 12 after waiting 1000 ms, the gap is 1000 + 2 ×
      // interval − 20. A sequence break first leaves the field unset.
      for (std::size_t i = n - 1; i > 0; --i) {
        if (slots[i - 1].seq + 1 != slots[i].seq) break;
        const OutcomeSlot& s = slots[i - 1];
        if (s.delivered && s.rtt_ms) {
          const double gap = *newest.waited_ms + static_cast<double>(newest.seq - s.seq) * kReferenceIntervalMs -
                             *s.rtt_ms;
          inputs.set_ongoing_delivery_gap_ms(std::max(0.0, gap));
          break;
        }
      }
    }
  }

  // The terminal share is added to every percentile.
  if (auto p = nearest_rank(rtts, 50)) inputs.set_rtt_p50_ms(*p + terminal_ms);
  if (auto p = nearest_rank(rtts, 95)) inputs.set_rtt_p95_ms(*p + terminal_ms);
  if (auto p = nearest_rank(rtts, 99)) inputs.set_rtt_p99_ms(*p + terminal_ms);
  inputs.set_reference_interval_ms(kReferenceIntervalMs);

  auto scored = session_cqs::score_probe_features(game, session_cqs::quality_features_of(inputs));
  // A scoring error is logged, and the metric still carries its inputs; a successful empty result
  // leaves cqs unset.
  if (!scored) {
    TOLV_WARN(kTarget, "active route cqs scoring failed",
              {{"error", scored.error().display()}, {"game_or_process", std::string(game)}});
  } else if (*scored) {
    *metric.mutable_cqs() = std::move(**scored);
  }
  *metric.mutable_cqs_inputs() = std::move(inputs);
  return metric;
}

pb::ActiveRouteQualityMetric ActiveRouteProbeState::summarize_probe_path(std::uint32_t destination_kind,
                                                                         std::string_view game,
                                                                         std::uint64_t sampled_at_ms,
                                                                         Instant now) const {
  // Kinds 2 and 3 score without a terminal share. Kind 1 is scored only while the newest reply's
  // terminal measurement is still valid; every other case gets the plain metric.
  if (destination_kind == 2 || destination_kind == 3) return score_probe_path(sampled_at_ms, game, 0.0);
  if (destination_kind == 1 && latest_ && latest_->valid_until && *latest_->valid_until > now) {
    return score_probe_path(sampled_at_ms, game, latest_->terminal_tenths / 10.0);
  }
  return plain_metric(sampled_at_ms);
}

// ---- route records -------------------------------------------------------------

RouteProbeRecord::RouteProbeRecord(std::shared_ptr<const rt::Clock> time)
    : clock(time),
      guarded{ActiveRouteProbeState(std::make_shared<ProbeOutcomeCounters>(),
                                    probe_observability::ProbeSurface::ActiveRouteOverlay, std::move(time)),
              false, 0, std::nullopt, 0} {}

void RouteOutcomeRecorder::record_route_outcome(const std::vector<RouteProbeRecordRef>& records,
                                                const probe_runtime::CopyOutcome& observation) {
  using namespace probe_runtime;
  const bool timeout = std::holds_alternative<CopyTimedOut>(observation.kind) ||
                       std::holds_alternative<CopySendFailed>(observation.kind);
  const auto* reply = std::get_if<CopyReplied>(&observation.kind);
  // An outcome index beyond the records is also ignored.
  if (!timeout && reply == nullptr) return;  // late and duplicate replies change nothing
  if (observation.copy_index >= records.size()) return;
  RouteProbeRecord& record = *records[observation.copy_index];
  // The record's lock is held for the whole update, so the state, the count and the update
  // instants change together.
  std::lock_guard hold(record.lock);
  RouteProbeRecord::Guarded& g = record.guarded;
  if (timeout) {
    g.state.record_copy_timeout(observation.sequence);
  } else {
    // The copy's RTT is its receive instant minus its send instant.
    g.state.record_copy_reply(observation.sequence, millis_of(reply->received - reply->sent));
  }
  g.update_count = saturating_inc(g.update_count);
  g.last_update = record.clock->now();
  g.last_update_ms = unix_ms(*record.clock);
}

std::shared_ptr<const RouteOutcomeRecorder> activate_route_records(std::vector<RouteProbeRecordRef> records) {
  for (const auto& record : records) {
    // Each record is marked active under its own lock before the recorder that shares those
    // records is built.
    std::lock_guard hold(record->lock);
    record->guarded.active = true;
  }
  return std::make_shared<const RouteOutcomeRecorder>(std::move(records));
}

}  // namespace tolv::probe_runners::active_route_quality
