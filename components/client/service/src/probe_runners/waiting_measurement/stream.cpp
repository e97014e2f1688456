#include "probe_runners/waiting_measurement/stream.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <stdexcept>
#include <vector>

#include "logging/log.hpp"
#include "networking/connection-quality/profile.hpp"
#include "networking/connection-quality/score.hpp"
#include "probe_observability/probe_outcome_counters.hpp"
#include "session_report/probe_cqs.hpp"

namespace tolv::probe_runners {

namespace {

constexpr std::string_view kTarget = "tolv_service::probe_runners::waiting_measurement::stream";
constexpr double kTickMs = connection_quality::kQualityTickIntervalMs;

std::uint32_t saturating_add(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }

double millis(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = d - secs;
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

probe_observability::ProbeSurface surface(const WaitingQualityWindows& w) {
  return static_cast<probe_observability::ProbeSurface>(w.counter_slot);
}

void record_outcome(WaitingQualityWindows& w, WaitingOutcomeRecord record) {
  w.outcomes[w.next_outcome] = record;
  w.next_outcome = (w.next_outcome + 1) % kWaitingWindowSize;
}

void mark_weird(WaitingQualityWindows& w, std::uint64_t sequence) {
  for (std::size_t i = 0; i < w.samples.filled; ++i) {
    if (w.samples.entries[i].value == sequence) {
      w.samples.entries[i].second_flag = true;
      return;
    }
  }
}

void apply_reply(WaitingQualityWindows& w, const WaitingProbeReply& reply, std::uint64_t now_unix_ms) {
  const overlay_protocol::SequenceCheck check =
      overlay_protocol::sequence_window_check_detailed(w.sequence_window, reply.sequence, now_unix_ms);
  if (check.verdict == overlay_protocol::SequenceVerdict::Duplicate) return;
  if (check.verdict == overlay_protocol::SequenceVerdict::TooOld) {
    mark_weird(w, reply.sequence);
    return;
  }
  if (w.pending.erase(reply.sequence) == 0) {
    mark_weird(w, reply.sequence);  // it had already timed out
    return;
  }
  const double rtt_ms = millis(reply.rtt);
  w.rtt.fold(rtt_ms);
  record_outcome(w, {.rtt_ms = rtt_ms, .timed_out_after_ms = std::nullopt, .sequence = reply.sequence, .received = true});
  if (!w.latest_reply || reply.sequence >= w.latest_reply->sequence) {
    w.latest_reply = WaitingLatestReply{reply.sequence, reply.terminal};
  }
  if (w.counters) w.counters->add_replies(surface(w), 1);
  sample_window_push(w.samples, reply.sequence, true, check.reordered);
  w.since_last_report = saturating_add(w.since_last_report);
}

// Nearest rank: ceiling(n x p / 100), 1-based; none without samples.
std::optional<double> percentile(const std::vector<double>& sorted, std::uint32_t p) {
  const std::size_t n = sorted.size();
  const std::size_t rank = (n * p + 99) / 100;
  if (rank == 0) return std::nullopt;
  return sorted[rank - 1];
}

// The features of a window of at least 20 samples, and its score.
void score_waiting_window(const WaitingQualityWindows& w, std::string_view game_id, double offset,
                          WaitingWindowReport& report) {
  if (report.samples < kWaitingScoredMinimum) return;
  if (!connection_quality::quality_profile_for_process(game_id).profile) return;

  std::vector<WaitingOutcomeRecord> records;
  for (const auto& slot : w.outcomes) {
    if (slot) records.push_back(*slot);
  }
  std::sort(records.begin(), records.end(),
            [](const WaitingOutcomeRecord& a, const WaitingOutcomeRecord& b) { return a.sequence < b.sequence; });
  std::vector<double> rtts;
  for (const auto& r : records) {
    if (r.rtt_ms) rtts.push_back(*r.rtt_ms);
  }
  std::sort(rtts.begin(), rtts.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });

  ::corvan::client::session_telemetry::v1::ProbeCqsInputs features;
  if (auto v = percentile(rtts, 50)) features.set_rtt_p50_ms(*v + offset);
  if (auto v = percentile(rtts, 95)) features.set_rtt_p95_ms(*v + offset);
  if (auto v = percentile(rtts, 99)) features.set_rtt_p99_ms(*v + offset);
  features.set_logical_round_trip_loss_fraction(
      records.empty() ? 0.0
                      : static_cast<double>(records.size() - rtts.size()) / static_cast<double>(records.size()));

  std::uint32_t run = 0;
  std::uint32_t longest = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].received) {
      run = 0;
    } else if (i > 0 && records[i].sequence == records[i - 1].sequence + 1) {
      run = saturating_add(run);
    } else {
      run = 1;
    }
    longest = std::max(longest, run);
  }
  features.set_max_consecutive_missing_probes(longest);

  std::optional<double> max_gap;
  for (std::size_t start = 0; start < records.size();) {
    std::size_t end = start + 1;
    while (end < records.size() && records[end].sequence == records[end - 1].sequence + 1) ++end;
    std::vector<double> arrivals;
    for (std::size_t i = start; i < end; ++i) {
      if (records[i].rtt_ms) {
        arrivals.push_back(static_cast<double>(records[i].sequence - records[start].sequence) * kTickMs +
                           *records[i].rtt_ms);
      }
    }
    if (arrivals.size() >= 2) {
      std::sort(arrivals.begin(), arrivals.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
      double gap = 0.0;
      for (std::size_t i = 1; i < arrivals.size(); ++i) gap = std::max(gap, std::max(0.0, arrivals[i] - arrivals[i - 1]));
      max_gap = max_gap ? std::max(*max_gap, gap) : gap;
    }
    start = end;
  }
  if (max_gap) features.set_max_completed_delivery_gap_ms(*max_gap);

  if (!records.empty()) {
    const WaitingOutcomeRecord& z = records.back();
    if (z.received) {
      features.set_ongoing_delivery_gap_ms(0.0);
    } else if (z.timed_out_after_ms && records.size() > 1) {
      for (std::size_t i = records.size() - 1; i > 0; --i) {
        if (records[i - 1].sequence + 1 != records[i].sequence) break;
        const WaitingOutcomeRecord& r = records[i - 1];
        if (r.received && r.rtt_ms) {
          features.set_ongoing_delivery_gap_ms(std::max(
              0.0, *z.timed_out_after_ms + static_cast<double>(z.sequence - r.sequence) * kTickMs - *r.rtt_ms));
          break;
        }
      }
    }
  }
  features.set_reference_interval_ms(kTickMs);

  auto scored = session_report::score_probe_features(game_id, session_report::quality_features_of(features));
  report.features = features;
  if (!scored) {
    std::string text;
    connection_quality::fmt_quality_error(scored.error(), text);
    TOLV_WARN(kTarget, "waiting measurement cqs scoring failed", {{"error", text}, {"game_id", game_id}});
    return;
  }
  report.score = std::move(*scored);
}

}  // namespace

std::size_t waiting_counter_slot(WaitingArm arm) { return 6 - static_cast<std::size_t>(arm); }

WaitingQualityWindows new_waiting_quality_windows(std::shared_ptr<probe_observability::ProbeOutcomeCounters> counters,
                                                  std::size_t counter_slot) {
  WaitingQualityWindows w;
  w.rtt = measurement::ewma_new(7, 3, 10);
  w.counter_slot = counter_slot;
  w.counters = std::move(counters);
  return w;
}

std::optional<state::MonotonicInstant> first_pending_deadline(const WaitingQualityWindows& windows) {
  if (windows.pending.empty()) return std::nullopt;
  return windows.pending.begin()->second.deadline;
}

void apply_waiting_probe_event(WaitingQualityWindows& w, const WaitingProbeEvent& event, std::uint64_t now_unix_ms) {
  if (const auto* sent = std::get_if<WaitingProbeSent>(&event)) {
    w.pending.insert_or_assign(sent->sequence, PendingWaitingProbe{sent->sent_at, sent->sent_at + kWaitingProbeTimeout});
  } else if (const auto* reply = std::get_if<WaitingProbeReply>(&event)) {
    apply_reply(w, *reply, now_unix_ms);
  } else if (const auto* report = std::get_if<WaitingSendReport>(&event)) {
    if (report->kind == 0) {
      mark_weird(w, report->sequence);
    } else if (report->kind == 2 && report->flag == 0 && w.counters) {
      w.counters->add_send_failures(surface(w), 1);
    }
  }
}

void expire_waiting_probes(WaitingQualityWindows& w, state::MonotonicInstant now) {
  while (!w.pending.empty()) {
    const auto first = w.pending.begin();
    if (first->second.deadline > now) return;
    const std::uint64_t sequence = first->first;
    const double after = millis(now - first->second.sent_at);
    w.pending.erase(first);
    record_outcome(w, {.rtt_ms = std::nullopt, .timed_out_after_ms = after, .sequence = sequence, .received = false});
    if (w.counters) w.counters->add_timeouts(surface(w), 1);
    sample_window_push(w.samples, sequence, false, false);
    w.since_last_report = saturating_add(w.since_last_report);
  }
}

bool waiting_report_due(const WaitingQualityWindows& w) {
  if (w.since_last_report == 0) return false;
  return !w.reported || (w.rtt.value && !w.rtt_at_report) || w.since_last_report >= kWaitingScoredMinimum ||
         (w.rtt.jitter && !w.jitter_at_report);
}

WaitingWindowReport build_waiting_window_report(WaitingQualityWindows& w, std::uint64_t now_unix_ms,
                                                std::string_view game_id, WaitingArm arm,
                                                std::uint32_t destination_kind, state::MonotonicInstant now) {
  std::optional<double> offset;
  if (destination_kind == kDestinationKindPendra || destination_kind == kDestinationKindGeneric) {
    offset = 0.0;
  } else if (destination_kind != 0 && arm == WaitingArm::Overlay && w.latest_reply && w.latest_reply->terminal &&
             w.latest_reply->terminal->valid_until > now) {
    offset = static_cast<double>(w.latest_reply->terminal->rtt_tenths_ms) / 10.0;
  }

  WaitingWindowReport report;
  std::uint32_t received = 0;
  std::uint32_t weird = 0;
  for (std::size_t i = 0; i < w.samples.filled; ++i) {
    if (w.samples.entries[i].first_flag) received = saturating_add(received);
    if (w.samples.entries[i].second_flag) weird = saturating_add(weird);
  }
  report.samples = static_cast<std::uint32_t>(w.samples.filled);
  report.received = received;
  report.weird = weird;
  report.lost = report.samples > received ? report.samples - received : 0;
  if (report.samples > 0) {
    report.loss_pct = static_cast<double>(report.lost) / report.samples * 100.0;
    report.weird_pct = static_cast<double>(weird) / report.samples * 100.0;
  }
  report.rtt_ewma_ms = w.rtt.value;
  report.jitter_ewma_ms = w.rtt.jitter;
  report.sampled_at_unix_ms = now_unix_ms;
  if (offset) score_waiting_window(w, game_id, *offset, report);

  w.since_last_report = 0;
  w.reported = true;
  w.rtt_at_report = w.rtt.value.has_value();
  w.jitter_at_report = w.rtt.jitter.has_value();
  return report;
}

}  // namespace tolv::probe_runners
