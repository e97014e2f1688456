/*
 * Records one probe run per sequence. Entries are indexed by sequence - 1 and grown when a send
 * arrives; sequence 0 has a separate state; all counters saturate. An attempt moves from
 * NotRecorded to Sent and then to Replied or TimedOut. Events that arrive in the wrong state are
 * counted as duplicate or late instead of changing it. record_outcome maps transport events onto
 * these transitions. The free functions read the finished store: nearest-rank RTT percentiles from
 * the table's replies, counters with sequence-order jitter, and quality features built from expiry
 * runs and virtual arrival gaps.
 */
#include "client/measurement/probe_measurement_store.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <variant>

#include "util/number_text.hpp"

namespace tolv::measurement {

namespace {

using probe_runtime::FlowEvent;
using probe_runtime::FlowNoReply;
using probe_runtime::FlowReply;
using probe_runtime::FlowReport;
using probe_runtime::ReportSubkind;
using State = ProbeMeasurementStore::AttemptState;
using Entry = ProbeMeasurementStore::Entry;

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Stops at the 32-bit maximum instead of wrapping to zero.
void bump(std::uint32_t& counter) {
  if (counter != kU32Max) ++counter;
}

std::uint32_t saturating_u32(std::uint64_t value) { return value > kU32Max ? kU32Max : static_cast<std::uint32_t>(value); }

double percent_of_sent(std::uint32_t count, std::uint32_t sent) {
  return sent == 0 ? 0.0 : static_cast<double>(count) * 100.0 / static_cast<double>(sent);
}

double millis(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Only table entries are read, so a reply to sequence 0 never becomes a sample.
std::vector<double> replied_rtts(const ProbeMeasurementStore& store) {
  std::vector<double> rtts;
  rtts.reserve(store.entries().size());
  for (const auto& e : store.entries()) {
    if (e.replied) rtts.push_back(e.rtt_ms);
  }
  return rtts;
}

}  // namespace

// Folds RTTs with weights 7 old to 3 new out of 10; the first sample is taken as is.
ProbeMeasurementStore::ProbeMeasurementStore() : averages_(ewma_new(7, 3, 10)) {}

// Only reserves room and leaves the table empty. The table grows when sends are recorded. reserve
// throws length_error when the size is beyond max_size, and that becomes the "capacity overflow"
// error.
std::expected<ProbeMeasurementStore, std::string> new_probe_measurement_store(std::size_t attempts) {
  try {
    ProbeMeasurementStore store;
    store.entries_.reserve(attempts);
    return store;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("memory allocation failed"));
  } catch (const std::length_error&) {
    return std::unexpected(std::string("capacity overflow"));
  }
}

// Returns nullptr for a sequence past the table's end. Callers treat that like a never-recorded
// attempt that also has no entry to write.
ProbeMeasurementStore::AttemptState* ProbeMeasurementStore::state_of(std::uint64_t sequence) {
  if (sequence == 0) return &zero_state_;
  return sequence <= entries_.size() ? &entries_[sequence - 1].state : nullptr;
}

// Resizing creates NotRecorded entries for every skipped sequence. On failure the table keeps its
// old size.
bool ProbeMeasurementStore::grow_to(std::uint64_t sequence) {
  if (entries_.size() >= sequence) return true;
  try {
    entries_.resize(sequence);
    return true;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return false;
}

void ProbeMeasurementStore::record_attempt_sent(std::uint64_t sequence, std::chrono::nanoseconds send_offset) {
  AttemptState* state = state_of(sequence);
  // A repeated send counts only as a duplicate. It changes neither the sent count nor the recorded
  // send offset.
  if (state != nullptr && *state != State::NotRecorded) {
    bump(duplicates_);
    return;
  }
  bump(sent_);
  if (sequence == 0) {
    zero_state_ = State::Sent;
    return;
  }
  // A sequence far beyond any plan may find no room; it still counts as sent.
  if (!grow_to(sequence)) return;
  entries_[sequence - 1].state = State::Sent;
  entries_[sequence - 1].send_offset = send_offset;
}

void ProbeMeasurementStore::record_reply(std::uint64_t sequence, double rtt_ms, bool reordered) {
  AttemptState* state = state_of(sequence);
  // A reply with no Sent attempt behind it counts as late. This covers sequences past the table,
  // sequences never sent, and sequences already expired.
  if (state == nullptr || *state == State::NotRecorded || *state == State::TimedOut) {
    bump(late_);
    return;
  }
  if (*state == State::Replied) {
    bump(duplicates_);
    return;
  }
  *state = State::Replied;
  bump(replied_count_);
  if (reordered) bump(reordered_);
  highest_replied_ = highest_replied_ ? std::max(*highest_replied_, sequence) : sequence;
  // Only accepted replies reach the average, so its sample count includes sequence 0 but no late
  // or duplicate replies.
  averages_.fold(rtt_ms);
  // Sequence 0 has no entry, so its RTT is kept only in the average.
  if (sequence >= 1) {
    entries_[sequence - 1].replied = true;
    entries_[sequence - 1].rtt_ms = rtt_ms;
  }
}

void ProbeMeasurementStore::record_timeout(std::uint64_t sequence, std::chrono::nanoseconds expiry_offset) {
  AttemptState* state = state_of(sequence);
  // Only a Sent attempt can expire. Unknown, pending-free or already resolved sequences are
  // ignored without any counter.
  if (state == nullptr || *state != State::Sent) return;
  *state = State::TimedOut;
  bump(timeouts_);
  if (sequence == 0) return;
  Entry& e = entries_[sequence - 1];
  // Stores the time from send to expiry: a send at 10 ms and an expiry at 210 ms give 200 ms. It
  // stays empty when the expiry comes before the send.
  if (e.send_offset && expiry_offset >= *e.send_offset) e.expiry_time = expiry_offset - *e.send_offset;
}

void ProbeMeasurementStore::record_outcome(const FlowEvent& event, std::chrono::nanoseconds now_offset) {
  const std::uint64_t s = event.sequence;
  if (const auto* reply = std::get_if<FlowReply>(&event.kind)) {
    record_reply(s, reply->rtt.as_millis_f64(), reply->reordered);
    // Updated whenever the sequence is above the stored one, whether or not record_reply accepted
    // the reply.
    if (!latest_reply_ || s > latest_reply_->sequence) latest_reply_ = LatestReplyDetails{s, reply->terminal};
  } else if (std::holds_alternative<FlowNoReply>(event.kind)) {
    record_timeout(s, now_offset);
  } else if (const auto* report = std::get_if<FlowReport>(&event.kind)) {
    // Only reports with code 0 are handled; any other code is dropped here.
    if (report->code != 0) return;
    if (report->subkind == ReportSubkind::SendFailure) {
      if (outcome_counter_) outcome_counter_->fetch_add(1);
      return;
    }
    // Other report kinds become a 0 ms reply. This makes a pending sequence replied, an already
    // replied one a duplicate and an expired one late. The reply is flagged reordered when it
    // comes below the highest replied sequence.
    record_reply(s, 0.0, highest_replied_ && s < *highest_replied_);
  }
}

RttPercentiles rtt_percentiles(const ProbeMeasurementStore& store) {
  const std::vector<double> rtts = replied_rtts(store);
  RttPercentiles out;
  out.p50_ms = util::percentile_nearest_rank(std::span<const double>(rtts), 50);
  out.p95_ms = util::percentile_nearest_rank(std::span<const double>(rtts), 95);
  out.p99_ms = util::percentile_nearest_rank(std::span<const double>(rtts), 99);
  out.sample_count = saturating_u32(rtts.size());
  // The spread is set only when both percentiles exist; otherwise it stays 0.
  if (out.p50_ms && out.p99_ms) out.spread_ms = std::max(*out.p99_ms - *out.p50_ms, 0.0);
  out.replied = store.replied_count();
  out.expired = store.timeouts();
  // The sum is taken in 64 bits so it saturates instead of wrapping.
  out.resolved = saturating_u32(std::uint64_t{out.replied} + out.expired);
  if (out.resolved > 0) out.loss_fraction = static_cast<double>(out.expired) / static_cast<double>(out.resolved);
  return out;
}

ProbeCounterSummary summarize_counters(const ProbeMeasurementStore& store) {
  ProbeCounterSummary out;
  // Jitter in sequence order: only pairs of replied neighbours count.
  const auto& entries = store.entries();
  for (std::size_t i = 1; i < entries.size(); ++i) {
    // For example, replies of 10, 20 and 40 ms in sequence order give 10, then 0.3 * 20 + 0.7 * 10
    // = 13.
    if (!entries[i].replied || !entries[i - 1].replied) continue;
    const double d = std::fabs(entries[i].rtt_ms - entries[i - 1].rtt_ms);
    out.jitter_ewma_ms = out.jitter_ewma_ms ? (3.0 * d + 7.0 * *out.jitter_ewma_ms) / 10.0 : d;
  }
  out.rtt_ewma_ms = store.moving_averages().value;
  out.sent = store.sent();
  // Comes from the average's sample count, so it counts accepted replies, including sequence 0.
  out.received = store.moving_averages().sample_count;
  out.timeouts = store.timeouts();
  out.duplicates = store.duplicates();
  out.late = store.late();
  out.reordered = store.reordered();
  out.anomalies = saturating_u32(std::uint64_t{out.duplicates} + out.late + out.reordered);
  out.round_trip_loss_pct = percent_of_sent(out.timeouts, out.sent);
  out.weird_event_pct = percent_of_sent(out.anomalies, out.sent);
  return out;
}

LegQualityFeatures leg_quality_features(const ProbeMeasurementStore& store, double cadence_ms) {
  LegQualityFeatures out;
  const std::vector<double> rtts = replied_rtts(store);
  out.rtt_p50_ms = util::percentile_nearest_rank(std::span<const double>(rtts), 50);
  out.rtt_p95_ms = util::percentile_nearest_rank(std::span<const double>(rtts), 95);
  out.rtt_p99_ms = util::percentile_nearest_rank(std::span<const double>(rtts), 99);
  // The divisor here is sent, unlike rtt_percentiles, which divides by replied plus expired.
  if (store.sent() > 0) out.loss_fraction = static_cast<double>(store.timeouts()) / static_cast<double>(store.sent());

  const auto& entries = store.entries();
  std::uint64_t run = 0;
  for (const auto& e : entries) {
    // Counts expiries in a row across the whole table; any other state ends the run.
    run = e.state == State::TimedOut ? run + 1 : 0;
    out.max_consecutive_missing = std::max(out.max_consecutive_missing, run);
  }

  // Runs end at every pending sequence and at the first never recorded one.
  // Each reply arrives, virtually, at its position in the run x cadence + RTT.
  std::vector<double> arrivals;
  arrivals.reserve(entries.size());
  // Index of the first reply in the current run; arrival offsets are measured from it.
  std::size_t run_first_replied = 0;
  bool run_has_reply = false;
  const auto close_run = [&] {
    // A gap needs two arrivals. They are sorted because a later sequence with a shorter RTT can
    // arrive before an earlier one.
    if (arrivals.size() >= 2) {
      std::sort(arrivals.begin(), arrivals.end());
      double widest = 0.0;
      for (std::size_t i = 1; i < arrivals.size(); ++i) widest = std::max(widest, arrivals[i] - arrivals[i - 1]);
      out.max_packet_gap_ms = std::max(out.max_packet_gap_ms.value_or(0.0), widest);
    }
    arrivals.clear();
    run_has_reply = false;
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    // Entries after the first NotRecorded one are not walked at all.
    if (e.state == State::NotRecorded) break;
    if (e.state == State::Sent) {
      close_run();
    } else if (e.state == State::Replied) {
      if (!run_has_reply) {
        run_first_replied = i;
        run_has_reply = true;
      }
      // For example, with a 10 ms cadence, replies of 5 ms at indexes 0, 1 and 3 (index 2 expired)
      // arrive at 5, 15 and 35. That makes the widest gap 20.
      arrivals.push_back(static_cast<double>(i - run_first_replied) * cadence_ms + e.rtt_ms);
    }
  }
  close_run();

  // How long the path has been silent since its last reply, as of the last
  // sequence's expiry.
  if (!entries.empty()) {
    // The table only grows with sends, so this is the highest sequence sent.
    const std::size_t f = entries.size() - 1;  // index of the highest recorded sequence
    const Entry& last = entries[f];
    if (last.state == State::Replied) {
      out.ongoing_packet_gap_ms = 0.0;
    } else if (last.state == State::TimedOut && last.expiry_time && f > 0) {
      // Steps back over expiries. It stops at index 0 even when that entry also expired, and then
      // no reply is found.
      std::size_t r = f - 1;
      while (r > 0 && entries[r].state == State::TimedOut) --r;
      if (entries[r].state == State::Replied) {
        // For example, a 30 ms reply at index 0 followed by expiries at 200 ms at indexes 1 and 2
        // gives 200 + 10 * 2 - 30 = 190. A negative result is clamped to 0. The gap stays empty
        // when the last sequence is pending or has no earlier reply.
        const double gap = millis(*last.expiry_time) + cadence_ms * static_cast<double>(f - r) - entries[r].rtt_ms;
        out.ongoing_packet_gap_ms = std::max(gap, 0.0);
      }
    }
  }
  return out;
}

}  // namespace tolv::measurement
