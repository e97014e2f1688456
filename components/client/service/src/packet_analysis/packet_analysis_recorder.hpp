#pragma once

// The packet-analysis recorder of one sampled game flow, as far as the data
// path reaches it: the flags that stop recording, the counters, the shared
// start-up history every recorder writes into until it gets a queue of its
// own, and the hooks the data-plane loop calls per packet. The per-packet
// operations take no lock: atomic counters and lock-free queues only. Only
// the adopted history sits behind a mutex.
//
// Recorders waiting for traffic are remembered by weak handle in the
// registry's `waiting_recorders` queue; the first routed packet of a flow
// claims one with claim_waiting_recorder.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "rt/mpmc_ring.hpp"
#include "rt/poison_lock.hpp"
#include "util/socket_address.hpp"

namespace tolv::packet_analysis {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kWaitingRecordersCapacity = 256;
inline constexpr std::size_t kStartupHistoryCapacity = 8192;
inline constexpr std::size_t kOwnQueueCapacity = 8192;
// A claim looks at no more queue items than this.
inline constexpr std::size_t kClaimBudget = 256;

// recording_state: recording switched off by the packet-analysis policy.
inline constexpr std::uint8_t kRecordingDisabled = 2;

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

// One packet event as the caller builds it; the storage side adds its series
// fields beside the game server address.
struct PacketObservation {
  util::SocketAddress game_server;
  std::uint32_t direction = 0;
  std::uint32_t stage = 0;
  std::uint32_t outcome = 0;
  std::uint8_t copy_index = 0;
  std::uint8_t has_copy_index = 0;
  std::uint8_t sequence_is_index = 0;
};

struct RecordedEntry {
  PacketObservation observation;
  std::uint64_t sequence = 0;
  std::uint64_t index = 0;
  std::uint64_t time_ns = 0;  // since base_instant, at most 2^63 - 1
};

class PacketAnalysisRecorder;

// An entry of the shared start-up history, tagged with its writer.
struct StartupEntry {
  RecordedEntry entry;
  std::weak_ptr<PacketAnalysisRecorder> tag;
};

using StartupHistory = rt::MpmcRing<StartupEntry>;
using WaitingRecorders = rt::MpmcRing<std::weak_ptr<PacketAnalysisRecorder>>;
using AdoptedHistory = std::optional<std::deque<RecordedEntry>>;

// A broken invariant of the recorder; it stops the calling task.
class RecorderInvariantViolation : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class PacketAnalysisRecorder : public std::enable_shared_from_this<PacketAnalysisRecorder> {
  struct Private {};

 public:
  // In start-up mode, unclaimed (offset -1), writing into `startup_history`.
  static std::shared_ptr<PacketAnalysisRecorder> create(Instant base_instant,
                                                        std::shared_ptr<StartupHistory> startup_history);
  PacketAnalysisRecorder(Private, Instant base_instant, std::shared_ptr<StartupHistory> startup_history);

  // Leaves start-up mode: from now on observations go to a queue of this
  // recorder's own (the registry does this when a route's session takes it).
  void switch_to_own_queue();

  Instant base_instant() const { return base_instant_; }

  std::atomic<std::uint8_t> closed{0};
  std::atomic<std::uint8_t> identity_changed{0};
  std::atomic<std::uint8_t> recording_state{0};
  std::atomic<std::int64_t> first_packet_offset_ns{-1};
  std::atomic<std::uint64_t> observations_total{0};
  std::atomic<std::uint64_t> discarded_total{0};
  std::atomic<std::uint64_t> unobserved_total{0};
  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<std::uint32_t> startup_mode{3};

 private:
  friend std::pair<bool, std::uint64_t> record_packet(PacketAnalysisRecorder&, bool, std::uint64_t, Instant,
                                                      const PacketObservation&);
  friend std::uint64_t pending_observation_count(PacketAnalysisRecorder&);
  friend rt::PoisonLock<AdoptedHistory>::Guard lock_recorder_history(PacketAnalysisRecorder&);

  Instant base_instant_;
  std::shared_ptr<StartupHistory> startup_history_;
  std::weak_ptr<PacketAnalysisRecorder> history_tag_;
  std::unique_ptr<rt::MpmcRing<RecordedEntry>> own_queue_storage_;
  std::atomic<rt::MpmcRing<RecordedEntry>*> own_queue_{nullptr};
  rt::PoisonLock<AdoptedHistory> history_;
};

// Records one observation (the storage side's primitive): with recording off
// nothing happens; otherwise it takes the next index (also its sequence when
// none is given), and keeps it unless the instant lies before the base.
// A full queue or a displaced start-up entry counts as discarded but the
// result is still recorded.
std::pair<bool, std::uint64_t> record_packet(PacketAnalysisRecorder& recorder, bool has_sequence,
                                             std::uint64_t sequence, Instant instant,
                                             const PacketObservation& observation);

// ---- the data path's hooks ----------------------------------------------

// Pops at most 256 items; returns the first recorder that exists, is open,
// records, and whose first-packet offset this call stamps (from -1). Items
// popped on the way are gone.
std::shared_ptr<PacketAnalysisRecorder> claim_waiting_recorder(WaitingRecorders& queue, Instant instant);

// An observation without a packet sequence of its own: its index becomes its
// sequence (and `observation` is marked so). (recorded, sequence).
std::pair<bool, std::uint64_t> record_packet_unsequenced(PacketAnalysisRecorder& recorder, Instant instant,
                                                         PacketObservation& observation);

// With the recorder open (neither closed nor its identity changed): records
// with the given sequence. (recorded, sequence).
std::pair<bool, std::uint64_t> record_packet_if_enabled(PacketAnalysisRecorder& recorder, std::uint64_t sequence,
                                                        Instant instant, PacketObservation observation);
// The same with the outcome of a send or injection: accepted or failed.
std::pair<bool, std::uint64_t> record_packet_with_verdict(PacketAnalysisRecorder& recorder, std::uint64_t sequence,
                                                          Instant instant, PacketObservation observation, bool sent);

// An observation held back until its packet's delayed send or injection is
// done. It keeps the recorder alive and counted in flight, so that the
// recorder's export does not finish before it. Dropped unfinished (the
// scheduler was cleared), it counts as discarded and leaves the flight.
class InFlightPacketRecord {
 public:
  InFlightPacketRecord(std::shared_ptr<PacketAnalysisRecorder> recorder, std::uint64_t sequence,
                       const PacketObservation& observation);
  InFlightPacketRecord(InFlightPacketRecord&& other) noexcept;
  InFlightPacketRecord& operator=(InFlightPacketRecord&& other) noexcept;
  ~InFlightPacketRecord();

 private:
  friend std::pair<bool, std::uint64_t> finish_packet_record(InFlightPacketRecord&, bool, Instant);
  void leave(bool discarded) noexcept;

  std::shared_ptr<PacketAnalysisRecorder> recorder_;
  std::uint64_t sequence_ = 0;
  PacketObservation observation_;
};

// None when the recorder is closed or its identity changed.
std::optional<InFlightPacketRecord> begin_packet_record(std::shared_ptr<PacketAnalysisRecorder> recorder,
                                                        std::uint64_t sequence, const PacketObservation& observation);
// Records the held observation as accepted or failed, even when the recorder
// was closed meanwhile; a second call does nothing.
std::pair<bool, std::uint64_t> finish_packet_record(InFlightPacketRecord& record, bool delivered, Instant instant);

// Counts n packets that pass without an observation. Answers the closed or
// identity flag (1) when set, 2 with recording off, else recording_state.
std::uint8_t count_unobserved_packets(PacketAnalysisRecorder& recorder, std::uint64_t n);

// Observations waiting for export.
std::uint64_t pending_observation_count(PacketAnalysisRecorder& recorder);

// The recorder's adopted history, locked; the first call adopts its entries
// from the start-up history (once per recorder).
rt::PoisonLock<AdoptedHistory>::Guard lock_recorder_history(PacketAnalysisRecorder& recorder);

}  // namespace tolv::packet_analysis
