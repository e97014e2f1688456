#pragma once

// The packet-analysis registry, kept in the store behind its own
// `packet_analysis` mutex. For now it holds the queue of recorders waiting
// for traffic; the storage side fills it and completes the registry.
// Lock order: released before the traffic-session registry mutex is taken.

#include <memory>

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

struct PacketAnalysisRegistry {
  std::shared_ptr<WaitingRecorderQueue> waiting_recorders =
      std::make_shared<WaitingRecorderQueue>(kWaitingRecordersCapacity);
};

// A new shared handle of `waiting_recorders`, taken under the registry's
// mutex (a poisoned mutex is used anyway); the data-plane loop pops from it
// without the mutex.
std::shared_ptr<WaitingRecorderQueue> share_waiting_recorders(ClientCoreState& state);

}  // namespace tolv::state
