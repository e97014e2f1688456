#pragma once
// The operations of the runtime controller (runtime/controller/runtime_control.hpp). A stop of a
// runtime that is not running succeeds without effect.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rt/watch.hpp"
#include "runtime/controller/runtime_control.hpp"

namespace tolv::probe_runners {
struct WaitingMeasurementTarget;
struct WaitingTargetsReply;
struct WaitingTargetsFailure;
struct WaitingQualitySnapshot;
}  // namespace tolv::probe_runners

namespace tolv::runtime {

using WaitingTargetsResult = std::expected<probe_runners::WaitingTargetsReply, probe_runners::WaitingTargetsFailure>;
using WaitingQualityWatch = rt::watch::Receiver<std::shared_ptr<const probe_runners::WaitingQualitySnapshot>>;

class RuntimeControl {
 public:
  virtual ~RuntimeControl() = default;
  virtual boost::asio::awaitable<RuntimeResult> start_runtime() = 0;
  virtual boost::asio::awaitable<RuntimeResult> stop_runtime() = 0;

  // The legacy route test never runs; this answers why. Under the controller's lock:
  // kRouteTestDisabled while a started runtime is held, also one whose supervisor task
  // has ended, else kRuntimeNotStarted. The request is neither checked nor used. Never
  // fails and changes nothing; the lock is released before the answer.
  virtual boost::asio::awaitable<std::string> runtime_route_test(RouteTestRequest request) = 0;

  // Hands the waiting measurement a new target list (SetWaitingMeasurementTargets).
  // This base keeps no waiting measurement: it answers "waiting measurement runner
  // stopped" as unavailable.
  virtual boost::asio::awaitable<WaitingTargetsResult> runtime_set_waiting_measurement_targets(
      std::vector<probe_runners::WaitingMeasurementTarget> targets);
  // The waiting measurement's published quality; none in this base.
  virtual std::optional<WaitingQualityWatch> waiting_measurement_quality() const;
};

}  // namespace tolv::runtime
