#include "packet_analysis/packet_analysis_recorder.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace tolv::packet_analysis {

namespace {

constexpr std::uint64_t kMaxOffsetNs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::uint64_t since_base(Instant base, Instant instant) {
  if (instant <= base) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(instant - base).count();
  return std::min(static_cast<std::uint64_t>(ns), kMaxOffsetNs);
}

// Whether the weak handle was made from a recorder at all (a default one was not).
template <class T>
bool ever_pointed(const std::weak_ptr<T>& handle) {
  const std::weak_ptr<T> none;
  return handle.owner_before(none) || none.owner_before(handle);
}

template <class T>
bool same_owner(const std::weak_ptr<T>& a, const std::weak_ptr<T>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// Gives back a start-up entry that was not ours; an entry it displaces counts
// as discarded on its own writer.
void put_back(StartupHistory& history, StartupEntry entry) {
  history.force_push(std::move(entry), [](StartupEntry&& displaced) {
    if (auto writer = displaced.tag.lock()) writer->discarded_total.fetch_add(1);
  });
}

}  // namespace

std::shared_ptr<PacketAnalysisRecorder> PacketAnalysisRecorder::create(Instant base_instant,
                                                                       std::shared_ptr<StartupHistory> startup_history) {
  auto recorder = std::make_shared<PacketAnalysisRecorder>(Private{}, base_instant, std::move(startup_history));
  recorder->history_tag_ = recorder;
  return recorder;
}

PacketAnalysisRecorder::PacketAnalysisRecorder(Private, Instant base_instant,
                                               std::shared_ptr<StartupHistory> startup_history)
    : base_instant_(base_instant), startup_history_(std::move(startup_history)) {}

void PacketAnalysisRecorder::switch_to_own_queue() {
  if (own_queue_.load(std::memory_order_acquire) != nullptr) return;
  own_queue_storage_ = std::make_unique<rt::MpmcRing<RecordedEntry>>(kOwnQueueCapacity);
  own_queue_.store(own_queue_storage_.get(), std::memory_order_release);
  startup_mode.store(0);
}

std::pair<bool, std::uint64_t> record_packet(PacketAnalysisRecorder& recorder, bool has_sequence,
                                             std::uint64_t sequence, Instant instant,
                                             const PacketObservation& observation) {
  if (recorder.recording_state.load() == kRecordingDisabled) return {false, 0};
  const std::uint64_t index = recorder.observations_total.fetch_add(1) + 1;
  const std::uint64_t seq = has_sequence ? sequence : index;
  if (instant < recorder.base_instant_) {
    recorder.discarded_total.fetch_add(1);
    return {false, seq};
  }
  RecordedEntry entry{observation, seq, index, since_base(recorder.base_instant_, instant)};
  if (recorder.startup_mode.load() != 0) {
    if (!recorder.startup_history_) throw RecorderInvariantViolation("startup history");
    put_back(*recorder.startup_history_, StartupEntry{entry, recorder.history_tag_});
  } else if (auto* own = recorder.own_queue_.load(std::memory_order_acquire); own == nullptr || own->push(entry)) {
    recorder.discarded_total.fetch_add(1);
  }
  return {true, seq};
}

std::shared_ptr<PacketAnalysisRecorder> claim_waiting_recorder(WaitingRecorders& queue, Instant instant) {
  for (std::size_t i = 0; i < kClaimBudget; ++i) {
    std::optional<std::weak_ptr<PacketAnalysisRecorder>> handle = queue.pop();
    if (!handle) return nullptr;
    if (!ever_pointed(*handle)) continue;
    std::shared_ptr<PacketAnalysisRecorder> recorder = handle->lock();
    handle.reset();
    if (!recorder || recorder->closed.load() != 0 || recorder->identity_changed.load() != 0 ||
        recorder->recording_state.load() == kRecordingDisabled) {
      continue;
    }
    std::int64_t unclaimed = -1;
    const auto elapsed = static_cast<std::int64_t>(since_base(recorder->base_instant(), instant));
    if (recorder->first_packet_offset_ns.compare_exchange_strong(unclaimed, elapsed)) return recorder;
  }
  return nullptr;
}

std::pair<bool, std::uint64_t> record_packet_unsequenced(PacketAnalysisRecorder& recorder, Instant instant,
                                                         PacketObservation& observation) {
  if (recorder.closed.load() != 0 || recorder.identity_changed.load() != 0) return {false, 0};
  observation.sequence_is_index = 1;
  return record_packet(recorder, false, 0, instant, observation);
}

namespace {
bool recorder_open(const PacketAnalysisRecorder& recorder) {
  return recorder.closed.load() == 0 && recorder.identity_changed.load() == 0;
}
}  // namespace

std::pair<bool, std::uint64_t> record_packet_if_enabled(PacketAnalysisRecorder& recorder, std::uint64_t sequence,
                                                        Instant instant, PacketObservation observation) {
  if (!recorder_open(recorder)) return {false, 0};
  return record_packet(recorder, true, sequence, instant, observation);
}

std::pair<bool, std::uint64_t> record_packet_with_verdict(PacketAnalysisRecorder& recorder, std::uint64_t sequence,
                                                          Instant instant, PacketObservation observation, bool sent) {
  observation.outcome = sent ? kOutcomeAccepted : kOutcomeFailed;
  return record_packet_if_enabled(recorder, sequence, instant, observation);
}

InFlightPacketRecord::InFlightPacketRecord(std::shared_ptr<PacketAnalysisRecorder> recorder, std::uint64_t sequence,
                                           const PacketObservation& observation)
    : recorder_(std::move(recorder)), sequence_(sequence), observation_(observation) {
  recorder_->in_flight.fetch_add(1);
}

InFlightPacketRecord::InFlightPacketRecord(InFlightPacketRecord&& other) noexcept
    : recorder_(std::move(other.recorder_)), sequence_(other.sequence_), observation_(other.observation_) {}

InFlightPacketRecord& InFlightPacketRecord::operator=(InFlightPacketRecord&& other) noexcept {
  if (this != &other) {
    leave(true);
    recorder_ = std::move(other.recorder_);
    sequence_ = other.sequence_;
    observation_ = other.observation_;
  }
  return *this;
}

InFlightPacketRecord::~InFlightPacketRecord() { leave(true); }

void InFlightPacketRecord::leave(bool discarded) noexcept {
  if (!recorder_) return;
  if (discarded && recorder_->recording_state.load() != kRecordingDisabled) recorder_->discarded_total.fetch_add(1);
  recorder_->in_flight.fetch_sub(1);
  recorder_.reset();
}

std::optional<InFlightPacketRecord> begin_packet_record(std::shared_ptr<PacketAnalysisRecorder> recorder,
                                                        std::uint64_t sequence, const PacketObservation& observation) {
  if (!recorder || !recorder_open(*recorder)) return std::nullopt;
  return InFlightPacketRecord(std::move(recorder), sequence, observation);
}

std::pair<bool, std::uint64_t> finish_packet_record(InFlightPacketRecord& record, bool delivered, Instant instant) {
  if (!record.recorder_) return {false, 0};
  record.observation_.outcome = delivered ? kOutcomeAccepted : kOutcomeFailed;
  const auto result = record_packet(*record.recorder_, true, record.sequence_, instant, record.observation_);
  record.leave(false);
  return result;
}

std::uint8_t count_unobserved_packets(PacketAnalysisRecorder& recorder, std::uint64_t n) {
  if (const std::uint8_t closed = recorder.closed.load(); closed != 0) return closed;
  if (const std::uint8_t changed = recorder.identity_changed.load(); changed != 0) return changed;
  const std::uint8_t state = recorder.recording_state.load();
  if (state == kRecordingDisabled) return kRecordingDisabled;
  recorder.unobserved_total.fetch_add(n);
  recorder.observations_total.fetch_add(n);
  recorder.discarded_total.fetch_add(n);
  return state;
}

rt::PoisonLock<AdoptedHistory>::Guard lock_recorder_history(PacketAnalysisRecorder& recorder) {
  auto guard = recorder.history_.lock();
  if (!guard->has_value() && recorder.startup_history_) {
    StartupHistory& shared = *recorder.startup_history_;
    std::vector<RecordedEntry> kept;
    const std::size_t n = shared.size();
    for (std::size_t i = 0; i < n; ++i) {
      std::optional<StartupEntry> item = shared.pop();
      if (!item) break;
      if (same_owner(item->tag, recorder.history_tag_)) {
        kept.push_back(item->entry);
      } else {
        put_back(shared, std::move(*item));
      }
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const RecordedEntry& a, const RecordedEntry& b) { return a.index < b.index; });
    guard->emplace(kept.begin(), kept.end());
  }
  return guard;
}

std::uint64_t pending_observation_count(PacketAnalysisRecorder& recorder) {
  if (recorder.startup_mode.load() != 0) {
    const auto self = recorder.history_tag_.lock();
    if (!self) return 0;
    const std::uint64_t total = self->observations_total.load();
    const std::uint64_t discarded = self->discarded_total.load();
    return total > discarded ? total - discarded : 0;
  }
  auto history = lock_recorder_history(recorder);
  std::uint64_t pending = history->has_value() ? (*history)->size() : 0;
  if (const auto* own = recorder.own_queue_.load(std::memory_order_acquire)) pending += own->size();
  return pending;
}

}  // namespace tolv::packet_analysis
