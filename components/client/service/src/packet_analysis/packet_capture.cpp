/*
 * Implements recording into a capture and exporting from it. Data-path calls count each
 * observation in atomic counters. Each observation then goes into the capture's own queue once one
 * is installed, or else into the shared start-up history, tagged with a weak handle to its
 * capture. The first export-side read after the queue is installed moves that capture's start-up
 * entries into a locked pending deque in index order. take_observation drains that deque before
 * the queue. export_capture groups up to 512 taken observations into series by their key fields,
 * rebases their times to the claim offset and builds one analytics event.
 */
#include "packet_analysis/packet_capture.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <vector>

#include "tolv_api_v1.pb.h"
#include "util/uuid.hpp"

namespace tolv::packet_analysis {

namespace {

// The largest int64 held as uint64: capping offsets and times here lets them be cast back to
// signed proto fields.
constexpr std::uint64_t kMaxNs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Nanoseconds from `base` to `instant`: 0 before it, at most 2^63 - 1.
std::uint64_t since(Instant base, Instant instant) {
  // The early return comes before the cast, so a negative duration never wraps to a huge unsigned
  // value.
  if (instant <= base) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(instant - base).count();
  return std::min(static_cast<std::uint64_t>(ns), kMaxNs);
}

// Splits wall time into seconds and leftover nanoseconds, e.g. 1,500,000,000 ns gives {1,
// 500000000}. Instants before the epoch give {0, 0}, so nanos are never negative.
std::pair<std::int64_t, std::int32_t> epoch_parts(WallInstant at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  if (ns < 0) return {0, 0};
  return {ns / 1'000'000'000, static_cast<std::int32_t>(ns % 1'000'000'000)};
}

void set_timestamp(google::protobuf::Timestamp& out, std::int64_t seconds, std::int32_t nanos) {
  out.set_seconds(seconds);
  out.set_nanos(nanos);
}

// Whether the weak handle was made from a capture at all (a default one was not).
bool ever_pointed(const std::weak_ptr<PacketCapture>& handle) {
  const std::weak_ptr<PacketCapture> none;
  return handle.owner_before(none) || none.owner_before(handle);
}

// Compares ownership, not pointers, so neither handle has to be locked.
bool same_owner(const std::weak_ptr<PacketCapture>& a, const std::weak_ptr<PacketCapture>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// Pushes a start-up entry, displacing the oldest when full; a displaced entry
// is lost on its own capture.
void push_startup(StartupHistory& history, StartupEntry entry) {
  // The displaced entry's own capture is charged, not the writer's, and only while that capture is
  // still alive.
  history.force_push(std::move(entry), [](StartupEntry&& displaced) {
    if (auto owner = displaced.capture.lock()) owner->dropped.fetch_add(1);
  });
}

// Discarded state is not checked here; record_packet checks it itself.
bool open_for_recording(const PacketCapture& capture) {
  return capture.closed.load(std::memory_order_acquire) == 0 && capture.abandoned.load(std::memory_order_acquire) == 0;
}

}  // namespace

// The UTC anchor is split once here. The fresh random capture id later serves as capture, clock
// and observer id.
PacketCapture::PacketCapture(Private, CaptureOrigin origin, std::shared_ptr<StartupHistory> startup_history)
    : origin_(std::move(origin)),
      utc_anchor_(epoch_parts(origin_.utc_anchor)),
      capture_id_(util::new_uuid_v4()),
      startup_history_(std::move(startup_history)) {}

std::shared_ptr<PacketCapture> new_packet_capture(CaptureOrigin origin, std::shared_ptr<StartupHistory> startup_history) {
  // Only this friend can build the Private tag, so self_ is set before any caller sees the
  // capture; start-up entries are tagged and matched through self_.
  auto capture = std::make_shared<PacketCapture>(PacketCapture::Private{}, std::move(origin), std::move(startup_history));
  capture->self_ = capture;
  return capture;
}

bool PacketCapture::install_queue(std::unique_ptr<ObservationQueue>& spare) {
  // A second call or an empty spare changes nothing and leaves spare with the caller. The release
  // store publishes the built queue to data-path acquire loads.
  if (queue_.load(std::memory_order_acquire) != nullptr || !spare) return false;
  queue_storage_ = std::move(spare);
  queue_.store(queue_storage_.get(), std::memory_order_release);
  return true;
}

bool PacketCapture::install_traffic_session_id(std::string id) {
  // The id is written before the release store of bound_, so any reader that sees bound through an
  // acquire load also sees the id.
  if (bound_.load(std::memory_order_acquire)) return false;
  traffic_session_id_ = std::move(id);
  bound_.store(true, std::memory_order_release);
  return true;
}

bool PacketCapture::claim(std::uint64_t offset_ns) {
  std::uint64_t unclaimed = kUnclaimed;
  // Only a compare-exchange from kUnclaimed succeeds, so the first claim's offset stands. The cap
  // keeps any offset from equalling kUnclaimed.
  return start_offset_ns.compare_exchange_strong(unclaimed, std::min(offset_ns, kMaxNs), std::memory_order_acq_rel);
}

std::pair<bool, std::uint64_t> record_packet(PacketCapture& capture, bool use_given, std::uint64_t sequence,
                                             Instant instant, const PacketObservation& observation) {
  // A discarded capture takes no index. Closed and abandoned are left to callers, which lets
  // finish_packet_record still record after a close.
  if (capture.state.load(std::memory_order_acquire) == kCaptureDiscarded) return {false, 0};
  // fetch_add returns the old total, so the first observation gets index 1.
  const std::uint64_t index = capture.total.fetch_add(1) + 1;
  const std::uint64_t used = use_given ? sequence : index;
  // An instant before the anchor spends its index and counts as dropped, yet still reports the
  // sequence it would have used.
  if (instant < capture.origin_.monotonic_anchor) {
    capture.dropped.fetch_add(1);
    return {false, used};
  }
  RecordedObservation entry{observation, used, index,
                            static_cast<std::int64_t>(since(capture.origin_.monotonic_anchor, instant))};
  if (ObservationQueue* queue = capture.queue_.load(std::memory_order_acquire)) {
    // A true answer from push counts one dropped, the header's full-queue case, but the call still
    // answers recorded.
    if (queue->push(entry)) capture.dropped.fetch_add(1);
  } else {
    // Without a queue, the start-up history is the only place an observation can go, so its
    // absence is an invariant failure.
    if (!capture.startup_history_) throw CaptureInvariantViolation("startup history");
    push_startup(*capture.startup_history_, StartupEntry{entry, capture.self_});
  }
  return {true, used};
}

std::shared_ptr<PacketCapture> claim_capture(CaptureReadyQueue& queue, Instant instant) {
  // Every pop consumes its item, usable or not; after kClaimBudget pops the call gives up even if
  // usable handles remain.
  for (std::size_t i = 0; i < kClaimBudget; ++i) {
    std::optional<std::weak_ptr<PacketCapture>> handle = queue.pop();
    if (!handle) return nullptr;
    if (!ever_pointed(*handle)) continue;
    std::shared_ptr<PacketCapture> capture = handle->lock();
    // The popped handle is released at once; only the locked pointer keeps the capture alive now.
    handle.reset();
    if (!capture || capture->stopped()) continue;
    // The offset is measured from the capture's own anchor. Losing the race to another claimer
    // moves on to the next item.
    if (capture->claim(since(capture->monotonic_anchor(), instant))) return capture;
  }
  return nullptr;
}

std::pair<bool, std::uint64_t> record_local_packet(PacketCapture& capture, Instant instant,
                                                   PacketObservation& observation) {
  if (!open_for_recording(capture)) return {false, 0};
  // The caller's observation stays marked local, and since use_given is false, its index becomes
  // its sequence.
  observation.local_origin = 1;
  return record_packet(capture, false, 0, instant, observation);
}

std::pair<bool, std::uint64_t> record_packet_if_enabled(PacketCapture& capture, std::uint64_t sequence, Instant instant,
                                                        PacketObservation observation) {
  if (!open_for_recording(capture)) return {false, 0};
  return record_packet(capture, true, sequence, instant, observation);
}

std::pair<bool, std::uint64_t> record_packet_with_verdict(PacketCapture& capture, std::uint64_t sequence,
                                                          Instant instant, PacketObservation observation, bool sent) {
  // The observation is taken by value, so the caller's outcome is left untouched.
  observation.outcome = sent ? kOutcomeAccepted : kOutcomeFailed;
  return record_packet_if_enabled(capture, sequence, instant, observation);
}

InFlightPacketRecord::InFlightPacketRecord(std::shared_ptr<PacketCapture> capture, std::uint64_t sequence,
                                           const PacketObservation& observation)
    : capture_(std::move(capture)), sequence_(sequence), observation_(observation) {
  // Counted in flight from construction; only leave() takes it back off.
  capture_->in_flight.fetch_add(1);
}

// The moved-from record ends with a null capture_, so its destructor's leave does nothing and the
// in-flight count is not lowered twice.
InFlightPacketRecord::InFlightPacketRecord(InFlightPacketRecord&& other) noexcept
    : capture_(std::move(other.capture_)), sequence_(other.sequence_), observation_(other.observation_) {}

InFlightPacketRecord& InFlightPacketRecord::operator=(InFlightPacketRecord&& other) noexcept {
  if (this != &other) {
    // Settles this record's own capture as unfinished before taking over the other's.
    leave(false);
    capture_ = std::move(other.capture_);
    sequence_ = other.sequence_;
    observation_ = other.observation_;
  }
  return *this;
}

InFlightPacketRecord::~InFlightPacketRecord() { leave(false); }

void InFlightPacketRecord::leave(bool completed) noexcept {
  if (!capture_) return;
  // An unfinished record still takes a slot in total and counts as dropped, unless the capture was
  // discarded.
  if (!completed && capture_->state.load(std::memory_order_acquire) != kCaptureDiscarded) {
    capture_->total.fetch_add(1);
    capture_->dropped.fetch_add(1);
  }
  capture_->in_flight.fetch_sub(1);
  capture_.reset();
}

std::optional<InFlightPacketRecord> begin_packet_record(std::shared_ptr<PacketCapture> capture, std::uint64_t sequence,
                                                        const PacketObservation& observation) {
  if (!capture || !open_for_recording(*capture)) return std::nullopt;
  return InFlightPacketRecord(std::move(capture), sequence, observation);
}

std::pair<bool, std::uint64_t> finish_packet_record(InFlightPacketRecord& record, bool delivered, Instant instant) {
  // capture_ is null after an earlier finish or a move, which makes a second call do nothing.
  if (!record.capture_) return {false, 0};
  record.observation_.outcome = delivered ? kOutcomeAccepted : kOutcomeFailed;
  // Closed or abandoned is not checked again, so an observation held before a close is still kept.
  const auto result = record_packet(*record.capture_, true, record.sequence_, instant, record.observation_);
  // completed skips the unfinished accounting, because record_packet has already counted this
  // observation.
  record.leave(true);
  return result;
}

void count_unrecorded_packets(PacketCapture& capture, std::uint64_t n) {
  if (capture.stopped()) return;
  // Each packet adds to total, dropped and identity_unavailable alike, so total minus dropped does
  // not change.
  capture.total.fetch_add(n);
  capture.dropped.fetch_add(n);
  capture.identity_unavailable.fetch_add(n);
}

rt::PoisonLock<PendingObservations>::Guard adopt_startup_history(PacketCapture& capture) {
  auto guard = capture.pending_.lock();
  // Adoption happens once: afterwards the slot holds a deque, possibly empty, and later calls
  // return it as it is.
  if (!guard->has_value() && capture.startup_history_) {
    StartupHistory& shared = *capture.startup_history_;
    std::vector<RecordedObservation> kept;
    // Bounded by the size seen on entry, because other captures' entries are pushed back into the
    // same ring and would otherwise be popped again.
    const std::size_t n = shared.size();
    for (std::size_t i = 0; i < n; ++i) {
      std::optional<StartupEntry> item = shared.pop();
      if (!item) break;
      if (same_owner(item->capture, capture.self_)) {
        kept.push_back(item->entry);
      } else {
        // Pushing back another capture's entry can displace the oldest entry and charge that
        // entry's owner.
        push_startup(shared, std::move(*item));
      }
    }
    // Concurrent writers can interleave entries out of index order; the stable sort by index
    // restores recording order.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const RecordedObservation& a, const RecordedObservation& b) { return a.index < b.index; });
    guard->emplace(kept.begin(), kept.end());
  }
  return guard;
}

std::uint64_t pending_observation_count(PacketCapture& capture) {
  ObservationQueue* queue = capture.queue_.load(std::memory_order_acquire);
  // Before a queue exists, everything sits in the start-up history, so the count comes from the
  // counters, e.g. 10 total and 2 dropped give 8.
  if (queue == nullptr) {
    const std::uint64_t total = capture.total.load();
    const std::uint64_t dropped = capture.dropped.load();
    return total > dropped ? total - dropped : 0;
  }
  auto pending = adopt_startup_history(capture);
  return (pending->has_value() ? (*pending)->size() : 0) + queue->size();
}

// The next observation to export: adopted ones first, then the queue's.
std::optional<RecordedObservation> take_observation(PacketCapture& capture) {
  ObservationQueue* queue = capture.queue_.load(std::memory_order_acquire);
  // Nothing is exported until a queue is installed.
  if (queue == nullptr) return std::nullopt;
  {
    auto pending = adopt_startup_history(capture);
    if (pending->has_value() && !(*pending)->empty()) {
      RecordedObservation first = (*pending)->front();
      (*pending)->pop_front();
      return first;
    }
  }
  return queue->pop();
}

namespace {

struct SeriesKey {
  std::uint32_t direction;
  std::uint32_t stage;
  std::uint32_t outcome;
  std::optional<std::uint64_t> route_id;
  util::SocketAddress game_server;
  std::optional<util::SocketAddress> peer;
  bool local_origin;
  friend bool operator==(const SeriesKey&, const SeriesKey&) = default;
};

SeriesKey key_of(const PacketObservation& o) {
  return SeriesKey{o.direction, o.stage, o.outcome, o.route_id, o.game_server, o.peer, o.local_origin != 0};
}

}  // namespace

ExportedBatch export_capture(PacketCapture& capture, std::uint64_t batch_index, bool final,
                             std::optional<WallInstant> now) {
  const std::string* session_id = capture.traffic_session_id();
  if (session_id == nullptr) throw CaptureInvariantViolation("capture identity installed before export");
  std::optional<std::pair<std::int64_t, std::int32_t>> collected;
  // A wall clock before the epoch leaves collected_at and occurred_at unset.
  if (now && *now >= WallInstant{}) collected = epoch_parts(*now);

  auto event = std::make_unique<api::v1::AnalyticsEvent>();
  api::v1::GameSessionPacketSequenceBatch& batch = *event->mutable_game_session_packet_sequence_batch();
  // The capture id plus "-3" for batch 3; it also becomes the event id.
  const std::string batch_id = capture.capture_id() + "-" + std::to_string(batch_index);

  // An unclaimed capture clamps to kMaxNs here, so all of its record times come out 0.
  const std::uint64_t offset = std::min(capture.start_offset_ns.load(std::memory_order_acquire), kMaxNs);
  std::uint64_t taken = 0;
  // A final batch takes no observations and reports only the counters.
  if (!final) {
    std::vector<SeriesKey> keys;
    while (taken < kBatchObservations) {
      std::optional<RecordedObservation> next = take_observation(capture);
      if (!next) break;
      ++taken;
      const PacketObservation& o = next->observation;
      const SeriesKey key = key_of(o);
      // Linear search: a key seen for the first time opens a new series, and each later match
      // appends to that series at the same index.
      std::size_t at = std::find(keys.begin(), keys.end(), key) - keys.begin();
      if (at == keys.size()) {
        keys.push_back(key);
        api::v1::PacketSequenceSeries& series = *batch.add_series();
        series.set_direction(static_cast<api::v1::PacketAccountingDirection>(o.direction));
        series.set_stage(static_cast<api::v1::PacketAccountingStage>(o.stage));
        series.set_outcome(static_cast<api::v1::PacketSequenceOutcome>(o.outcome));
        if (o.route_id) series.set_route_id(*o.route_id);
        series.set_game_server_addr(o.game_server.to_string());
        if (o.peer) series.set_peer_addr(o.peer->to_string());
        // Locally numbered observations get an origin tied to this capture, because their
        // sequences are its own indices.
        if (o.local_origin != 0) series.set_sequence_origin_id("local-" + capture.capture_id());
      }
      api::v1::PacketSequenceRecord& record = *batch.mutable_series(static_cast<int>(at))->add_records();
      record.set_sequence(next->sequence);
      record.set_observation_index(next->index);
      const auto time = static_cast<std::uint64_t>(std::max<std::int64_t>(next->time_ns, 0));
      // Times are rebased to the claim, e.g. 2000 ns with an offset of 1500 gives 500; times
      // before the claim give 0.
      record.set_monotonic_time_ns(time > offset ? static_cast<std::int64_t>(time - offset) : 0);
      if (o.has_copy_index != 0) record.set_copy_index(o.copy_index);
      record.set_run_length(0);
      record.set_sequence_step(0);
      record.set_observation_index_step(0);
    }
  }

  batch.set_batch_id(batch_id);
  batch.set_traffic_session_id(*session_id);
  batch.set_producer_kind(api::v1::PACKET_ACCOUNTING_PRODUCER_KIND_CLIENT);
  batch.set_producer_id(capture.producer_id());
  batch.set_observer_id(capture.capture_id());
  if (collected) set_timestamp(*batch.mutable_collected_at(), collected->first, collected->second);
  batch.set_capture_dropped_total(0);
  batch.set_identity_unavailable_total(capture.identity_unavailable.load());

  api::v1::PacketSequenceClock& clock = *batch.mutable_clock();
  clock.set_clock_id(capture.capture_id());
  const auto [anchor_seconds, anchor_nanos] = capture.utc_anchor();
  // Moves the UTC anchor forward by the claim offset so it matches monotonic time 0, e.g. {100 s,
  // 900,000,000 ns} plus 200,000,000 ns carries to {101 s, 100,000,000 ns}.
  const std::uint64_t carried = static_cast<std::uint64_t>(anchor_nanos) + offset;
  set_timestamp(*clock.mutable_utc_anchor(), anchor_seconds + static_cast<std::int64_t>(carried / 1'000'000'000),
                static_cast<std::int32_t>(carried % 1'000'000'000));
  // Record times are already relative to the shifted anchor, so the monotonic anchor is 0.
  clock.set_monotonic_anchor_ns(0);

  api::v1::PacketSequenceCapture& summary = *batch.mutable_capture();
  summary.set_capture_id(capture.capture_id());
  summary.set_policy_revision(capture.policy_revision());
  summary.set_batch_index(batch_index);
  summary.set_final(final);
  summary.set_observations_total(capture.total.load());
  summary.set_discarded_total(capture.dropped.load());

  event->set_event_id(batch_id);
  if (collected) set_timestamp(*event->mutable_occurred_at(), collected->first, collected->second);
  // taken tells the caller how many observations left the capture in this batch.
  return ExportedBatch{std::move(event), taken};
}

}  // namespace tolv::packet_analysis
