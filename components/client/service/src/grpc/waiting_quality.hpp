#pragma once
// The waiting measurement as WatchWaitingMeasurementQuality streams it: one
// target's status as a quality reply, and the replies each published snapshot
// gives a stream that remembers what it sent last.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "corvan_client_control_v1.pb.h"
#include "probe_runners/waiting_measurement/mod.hpp"

namespace tolv::grpc {

::corvan::client::control::v1::WaitingMeasurementQuality waiting_measurement_quality(
    const probe_runners::WaitingTargetStatus& status);

// Turns successive snapshots into replies. The first gives a quality reply per
// status, then an unavailable reply per pending id; each later one first the
// unavailable replies (the sorted ids that lost their status, plus the pending
// ids when the revision moved), then a quality reply per status.
class WaitingQualityReplies {
 public:
  std::vector<::corvan::client::control::v1::WatchWaitingMeasurementQualityResponse> operator()(
      const probe_runners::WaitingQualityRef& snapshot);

 private:
  bool first_ = true;
  std::uint64_t revision_ = 0;
  std::set<std::string> ids_;
};

}  // namespace tolv::grpc
