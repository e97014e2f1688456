#pragma once

// One traffic session's packet capture, as the data path reaches it: the flags
// that stop recording, the counters, the shared start-up history a capture
// writes into until it gets a queue of its own, and the hooks the data-plane
// loop calls per packet. The per-packet operations take no lock and allocate
// nothing: atomic counters and pre-built lock-free queues only. Only the
// adopted start-up entries sit behind a lock.
//
// Unbound captures wait by weak handle in the recorder's ready queue; the
// first routed packet of a flow takes one with claim_capture.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "rt/mpmc_ring.hpp"
#include "rt/poison_lock.hpp"
#include "util/socket_address.hpp"

namespace tolv::api::v1 {
class AnalyticsEvent;
}  // namespace tolv::api::v1

namespace tolv::packet_analysis {

using Instant = std::chrono::steady_clock::time_point;
using WallInstant = std::chrono::system_clock::time_point;

inline constexpr std::size_t kReadyQueueCapacity = 256;
inline constexpr std::size_t kStartupHistoryCapacity = 8192;
inline constexpr std::size_t kObservationQueueCapacity = 8192;
// A claim looks at no more queue items than this.
inline constexpr std::size_t kClaimBudget = 256;
// Observations in one non-final batch at most.
inline constexpr std::size_t kBatchObservations = 512;

// PacketCapture::state
inline constexpr std::uint8_t kCaptureRecording = 0;
inline constexpr std::uint8_t kCaptureExport = 1;
inline constexpr std::uint8_t kCaptureDiscarded = 2;
// start_offset_ns of a capture no flow or session has claimed.
inline constexpr std::uint64_t kUnclaimed = ~std::uint64_t{0};

// PACKET_ACCOUNTING_DIRECTION_*
inline constexpr std::uint32_t kDirectionForward = 1;
inline constexpr std::uint32_t kDirectionReturn = 2;
// PACKET_ACCOUNTING_STAGE_*
inline constexpr std::uint32_t kStageEndpointSource = 1;
inline constexpr std::uint32_t kStageOverlayReceive = 2;
inline constexpr std::uint32_t kStageOverlaySend = 3;
inline constexpr std::uint32_t kStageEndpointDelivery = 4;
// PACKET_SEQUENCE_OUTCOME_*
inline constexpr std::uint32_t kOutcomeObserved = 1;
inline constexpr std::uint32_t kOutcomeAccepted = 2;
inline constexpr std::uint32_t kOutcomeFailed = 3;
inline constexpr std::uint32_t kOutcomeDuplicate = 4;
inline constexpr std::uint32_t kOutcomeObsolete = 5;
inline constexpr std::uint32_t kOutcomeBuffered = 6;
inline constexpr std::uint32_t kOutcomeOtherDrop = 7;

// Whose packets a capture holds: the API base URL and the access token's subject.
struct PacketAnalysisIdentity {
  std::string base_url;
  std::string user_id;
  friend bool operator==(const PacketAnalysisIdentity&, const PacketAnalysisIdentity&) = default;
};

// One packet event as the caller builds it.
struct PacketObservation {
  std::optional<std::uint64_t> route_id;
  util::SocketAddress game_server;
  std::optional<util::SocketAddress> peer;
  std::uint32_t direction = 0;
  std::uint32_t stage = 0;
  std::uint32_t outcome = 0;
  std::uint8_t copy_index = 0;
  std::uint8_t has_copy_index = 0;
  // The client numbered the packet itself (its sequence is an observation index).
  std::uint8_t local_origin = 0;
};

struct RecordedObservation {
  PacketObservation observation;
  std::uint64_t sequence = 0;
  std::uint64_t index = 0;
  std::int64_t time_ns = 0;  // since the monotonic anchor, saturated
};

class PacketCapture;

// An entry of the shared start-up history, tagged with its capture.
struct StartupEntry {
  RecordedObservation entry;
  std::weak_ptr<PacketCapture> capture;
};

using StartupHistory = rt::MpmcRing<StartupEntry>;
using ObservationQueue = rt::MpmcRing<RecordedObservation>;
using CaptureReadyQueue = rt::MpmcRing<std::weak_ptr<PacketCapture>>;
using PendingObservations = std::optional<std::deque<RecordedObservation>>;

// A broken invariant of a capture; it stops the calling task.
class CaptureInvariantViolation : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// What a capture is made with (new_packet_capture).
struct CaptureOrigin {
  PacketAnalysisIdentity identity{};
  std::string producer_id{};
  std::uint64_t policy_revision = 0;
  Instant monotonic_anchor{};
  WallInstant utc_anchor{};
};

class PacketCapture {
  struct Private {};

 public:
  PacketCapture(Private, CaptureOrigin origin, std::shared_ptr<StartupHistory> startup_history);
  PacketCapture(const PacketCapture&) = delete;
  PacketCapture& operator=(const PacketCapture&) = delete;

  const std::string& capture_id() const { return capture_id_; }
  const std::string& producer_id() const { return origin_.producer_id; }
  const PacketAnalysisIdentity& identity() const { return origin_.identity; }
  std::uint64_t policy_revision() const { return origin_.policy_revision; }
  Instant monotonic_anchor() const { return origin_.monotonic_anchor; }
  // Seconds and nanoseconds since the Unix epoch; zero before it.
  std::pair<std::int64_t, std::int32_t> utc_anchor() const { return utc_anchor_; }

  bool has_queue() const { return queue_.load(std::memory_order_acquire) != nullptr; }
  // Takes `spare` as the observation queue unless one is installed already
  // (then `spare` stays with the caller). Under the recorder lock only.
  bool install_queue(std::unique_ptr<ObservationQueue>& spare);
  // Once; later calls change nothing. Under the recorder lock only.
  bool install_traffic_session_id(std::string id);
  // None until installed.
  const std::string* traffic_session_id() const {
    return bound_.load(std::memory_order_acquire) ? &traffic_session_id_ : nullptr;
  }
  bool bound() const { return bound_.load(std::memory_order_acquire); }
  bool claimed() const { return start_offset_ns.load(std::memory_order_acquire) != kUnclaimed; }
  // Sets the start offset from unclaimed; false when another claim won.
  bool claim(std::uint64_t offset_ns);
  // Closed, abandoned or discarded.
  bool stopped() const {
    return closed.load(std::memory_order_acquire) != 0 || abandoned.load(std::memory_order_acquire) != 0 ||
           state.load(std::memory_order_acquire) == kCaptureDiscarded;
  }

  std::atomic<std::uint8_t> closed{0};
  std::atomic<std::uint8_t> abandoned{0};
  std::atomic<std::uint8_t> state{kCaptureRecording};
  std::atomic<std::uint64_t> start_offset_ns{kUnclaimed};
  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> identity_unavailable{0};

 private:
  friend std::shared_ptr<PacketCapture> new_packet_capture(CaptureOrigin, std::shared_ptr<StartupHistory>);
  friend std::pair<bool, std::uint64_t> record_packet(PacketCapture&, bool, std::uint64_t, Instant,
                                                      const PacketObservation&);
  friend rt::PoisonLock<PendingObservations>::Guard adopt_startup_history(PacketCapture&);
  friend std::uint64_t pending_observation_count(PacketCapture&);
  friend std::optional<RecordedObservation> take_observation(PacketCapture&);

  CaptureOrigin origin_;
  std::pair<std::int64_t, std::int32_t> utc_anchor_;
  std::string capture_id_;
  std::shared_ptr<StartupHistory> startup_history_;
  std::weak_ptr<PacketCapture> self_;
  std::unique_ptr<ObservationQueue> queue_storage_;
  std::atomic<ObservationQueue*> queue_{nullptr};
  std::string traffic_session_id_;
  std::atomic<bool> bound_{false};
  rt::PoisonLock<PendingObservations> pending_;
};

// An unbound, unclaimed capture with a fresh capture id.
std::shared_ptr<PacketCapture> new_packet_capture(CaptureOrigin origin, std::shared_ptr<StartupHistory> startup_history);

// Records one observation: nothing for a discarded capture; otherwise it takes
// the next observation index (also its sequence unless `use_given`) and keeps
// the observation unless the instant lies before the anchor. A full queue or a
// displaced start-up entry counts as dropped but still answers recorded.
// (recorded, sequence used).
std::pair<bool, std::uint64_t> record_packet(PacketCapture& capture, bool use_given, std::uint64_t sequence,
                                             Instant instant, const PacketObservation& observation);

// ---- the data path's hooks ----------------------------------------------

// Pops at most 256 items; the first capture that exists, is open and whose
// start offset this call sets (from unclaimed). Items popped on the way are gone.
std::shared_ptr<PacketCapture> claim_capture(CaptureReadyQueue& queue, Instant instant);

// An observation the client numbers itself: its index becomes its sequence
// (and `observation` is marked local). Skipped when closed or abandoned.
std::pair<bool, std::uint64_t> record_local_packet(PacketCapture& capture, Instant instant,
                                                   PacketObservation& observation);

// Records with the given sequence unless closed or abandoned.
std::pair<bool, std::uint64_t> record_packet_if_enabled(PacketCapture& capture, std::uint64_t sequence, Instant instant,
                                                        PacketObservation observation);
// The same with the outcome of a send or injection: accepted or failed.
std::pair<bool, std::uint64_t> record_packet_with_verdict(PacketCapture& capture, std::uint64_t sequence,
                                                          Instant instant, PacketObservation observation, bool sent);

// An observation held back until its packet's delayed send or injection is
// done. It keeps the capture alive and counted in flight, so that the final
// batch waits for it. Dropped unfinished (the scheduler was cleared), it
// counts in total and dropped, and leaves the flight.
class InFlightPacketRecord {
 public:
  InFlightPacketRecord(std::shared_ptr<PacketCapture> capture, std::uint64_t sequence,
                       const PacketObservation& observation);
  InFlightPacketRecord(InFlightPacketRecord&& other) noexcept;
  InFlightPacketRecord& operator=(InFlightPacketRecord&& other) noexcept;
  ~InFlightPacketRecord();

 private:
  friend std::pair<bool, std::uint64_t> finish_packet_record(InFlightPacketRecord&, bool, Instant);
  void leave(bool completed) noexcept;

  std::shared_ptr<PacketCapture> capture_;
  std::uint64_t sequence_ = 0;
  PacketObservation observation_;
};

// None when the capture is closed or abandoned.
std::optional<InFlightPacketRecord> begin_packet_record(std::shared_ptr<PacketCapture> capture, std::uint64_t sequence,
                                                        const PacketObservation& observation);
// Records the held observation as accepted or failed, even when the capture
// was closed meanwhile; a second call does nothing.
std::pair<bool, std::uint64_t> finish_packet_record(InFlightPacketRecord& record, bool delivered, Instant instant);

// Counts n packets handed on without an observation, unless the capture is
// closed, abandoned or discarded.
void count_unrecorded_packets(PacketCapture& capture, std::uint64_t n);

// ---- export ---------------------------------------------------------------

// Observations waiting for export (adopting the start-up entries first once
// the queue is installed).
std::uint64_t pending_observation_count(PacketCapture& capture);

// The capture's adopted observations, locked; the first call after the queue
// is installed takes this capture's entries out of the start-up history.
rt::PoisonLock<PendingObservations>::Guard adopt_startup_history(PacketCapture& capture);

struct ExportedBatch {
  std::unique_ptr<api::v1::AnalyticsEvent> event;
  std::uint64_t observations = 0;
};

// One `gameSessionPacketSequenceBatch` event: up to 512 observations (none in
// a final batch), adopted ones first. `now` is the wall clock, none before the
// epoch. Exporting a capture without a traffic session id breaks an invariant.
ExportedBatch export_capture(PacketCapture& capture, std::uint64_t batch_index, bool final,
                             std::optional<WallInstant> now);

}  // namespace tolv::packet_analysis
