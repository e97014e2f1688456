#pragma once

// The packet-analysis registry, kept in the store behind its own
// `packet_analysis` mutex. For now it holds the queue of recorders waiting
// for traffic; the storage side fills it and completes the registry.
// Lock order: released before the traffic-session registry mutex is taken.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rt/mpmc_ring.hpp"
#include "state/sync.hpp"

namespace tolv::packet_analysis {
class PacketAnalysisRecorder;
}  // namespace tolv::packet_analysis

namespace tolv::state {

class ClientCoreState;

inline constexpr std::size_t kWaitingRecordersCapacity = 256;

// Weak handles of recorders waiting for a flow to claim them.
using WaitingRecorderQueue = rt::MpmcRing<std::weak_ptr<packet_analysis::PacketAnalysisRecorder>>;

// The registry keeps the traffic sessions' handles alive; flows and the
// runtime hold them weakly.
inline constexpr std::size_t kMaxSessionHandles = 64;

struct SessionHandleRecord {
  std::string traffic_session_id;
  std::shared_ptr<packet_analysis::PacketAnalysisRecorder> handle;
  std::uint64_t packets_since_last_close = 0;   // the flow's packets before the session opened
  std::uint64_t packets_before_first_seen = 0;  // of those, the ones before its accounting period
};

struct PacketAnalysisRegistry {
  std::shared_ptr<WaitingRecorderQueue> waiting_recorders =
      std::make_shared<WaitingRecorderQueue>(kWaitingRecordersCapacity);
  std::vector<SessionHandleRecord> session_handles;  // oldest first
};

// A new shared handle of `waiting_recorders`, taken under the registry's
// mutex (a poisoned mutex is used anyway); the data-plane loop pops from it
// without the mutex.
std::shared_ptr<WaitingRecorderQueue> share_waiting_recorders(ClientCoreState& state);

// Registers a new session handle for a traffic session that opens. The
// previous handle of the flow, when given, stops recording: the new one takes
// over. Handles whose recording ended are forgotten, and the oldest beyond
// kMaxSessionHandles too.
std::shared_ptr<packet_analysis::PacketAnalysisRecorder> begin_traffic_session_metrics(
    ClientCoreState& state, std::string traffic_session_id, std::uint64_t packets_since_last_close,
    const std::shared_ptr<packet_analysis::PacketAnalysisRecorder>& previous,
    std::uint64_t packets_before_first_seen);

}  // namespace tolv::state
