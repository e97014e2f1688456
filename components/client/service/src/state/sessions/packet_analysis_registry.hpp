#pragma once

// The packet-analysis registry, kept in the store behind its own
// `packet_analysis` mutex: the queue of recorders waiting for traffic, and the
// slot the control plane drives - whose desktop user owns packet analysis,
// the policy installed for that owner, the process-wide recorder (when the
// telemetry database has brought one) and the capture of the current traffic
// session. Its change notification (TrafficSessionStore::
// packet_analysis_changed) wakes one waiter per signal, or stays pending.
// Lock order: taken after the desktop-user lock, released before the
// traffic-session registry mutex is taken.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/mpmc_ring.hpp"
#include "state/api_session/api_session.hpp"
#include "state/sync.hpp"

namespace tolv::packet_analysis {
class PacketAnalysisRecorder;
class PacketCaptureHandle;
}  // namespace tolv::packet_analysis

namespace tolv::state {

class ClientCoreState;
struct PacketAnalysisRegistry;

inline constexpr std::size_t kWaitingRecordersCapacity = 256;

// Weak handles of recorders waiting for a flow to claim them.
using WaitingRecorderQueue = rt::MpmcRing<std::weak_ptr<packet_analysis::PacketAnalysisRecorder>>;

// The owner of packet analysis: API base URL and access-token subject.
using PacketAnalysisOwner = DesktopUserIdentity;

struct StoredPacketAnalysisPolicy {
  std::uint64_t revision = 0;
  std::uint64_t global_revision = 0;
  bool enabled = false;
  friend bool operator==(const StoredPacketAnalysisPolicy&, const StoredPacketAnalysisPolicy&) = default;
};

// The capture of the current traffic session.
struct CurrentPacketCapture {
  std::optional<std::string> traffic_session_id;
  std::optional<PacketAnalysisOwner> owner;  // whom it was opened for
  std::shared_ptr<packet_analysis::PacketCaptureHandle> handle;
};

// The process-wide recorder as the policy install drives it.
class PacketCaptureRecorder {
 public:
  virtual ~PacketCaptureRecorder() = default;
  // Brings the captures in line with the slot's owner and stored policy; called
  // with the slot locked. `producer_id` is the client instance id in hex.
  virtual void refresh_packet_captures(const PacketAnalysisRegistry& slot, std::string_view producer_id) = 0;
};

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
  std::optional<PacketAnalysisOwner> owner;
  // Absent until the first install for the owner.
  std::optional<StoredPacketAnalysisPolicy> policy;
  std::shared_ptr<PacketCaptureRecorder> recorder;
  std::optional<CurrentPacketCapture> capture;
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
