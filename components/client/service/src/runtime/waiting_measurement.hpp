#pragma once
// How the waiting measurement runner measures through the current run: the run's
// pieces lent to it (the binding, in a cell the controller fills and empties), the
// source through which the runner starts one target's measurement, the commands that
// keep the runner in step with the runs, and the normalisation of a target list.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "overlay_socket/overlay_socket.hpp"
#include "rt/cancellation.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "rt/poison_lock.hpp"
#include "rt/spawn.hpp"
#include "runtime/forwarding_decision.hpp"

namespace tolv::state {
class ClientCoreState;
}

namespace tolv::runtime {

using overlay_socket::OverlaySocket;
using overlay_socket::SharedOverlaySocket;

struct WaitingMeasurementTarget {
  std::string destination_pop_id;
  std::string provider;
  std::string game_id;
  friend bool operator==(const WaitingMeasurementTarget&, const WaitingMeasurementTarget&) = default;
};

inline constexpr std::size_t kMaxWaitingMeasurementTargets = 4;

// The run as the waiting runner measures through it.
struct WaitingMeasurementRuntime {
  std::shared_ptr<state::ClientCoreState> state;
  SharedOverlaySocket overlay_socket;
  DirectVsOverlaySettings settings;
};

// Written only by holders of the controller's runtime slot; never held across a wait.
using WaitingMeasurementCell = rt::PoisonRwLock<std::optional<WaitingMeasurementRuntime>>;

// Callable from the waiting runner's task: starts one target's measurement through
// the bound run. A measurement keeps the binding it started with.
class WaitingMeasurementRuntimeSource {
 public:
  using Measure = std::function<boost::asio::awaitable<void>(WaitingMeasurementRuntime, WaitingMeasurementTarget,
                                                             rt::CancellationToken)>;

  WaitingMeasurementRuntimeSource(std::shared_ptr<WaitingMeasurementCell> cell, Measure measure);

  // Without a binding: a measurement that logs WARN "waiting measurement runtime
  // unavailable" when it first runs and completes. A broken cell lock ends the
  // calling task ("waiting measurement runtime lock poisoned").
  boost::asio::awaitable<void> operator()(WaitingMeasurementTarget target, rt::CancellationToken token) const;

 private:
  std::shared_ptr<WaitingMeasurementCell> cell_;
  Measure measure_;
};

// The acknowledgement carries no value.
using WaitingMeasurementAck = rt::oneshot::Sender<std::monostate>;

struct SetTargets {
  std::vector<WaitingMeasurementTarget> targets;
  std::uint64_t generation = 0;  // 0: no run
  WaitingMeasurementAck ack;
};

struct RuntimeRebound {
  std::uint64_t generation = 0;
  WaitingMeasurementAck ack;
};

using WaitingMeasurementCommand = std::variant<SetTargets, RuntimeRebound>;
using WaitingMeasurementSender = rt::mpsc::Sender<WaitingMeasurementCommand>;
inline constexpr std::size_t kWaitingMeasurementCommandCapacity = 8;

inline constexpr std::string_view kWaitingRunnerStopped = "waiting measurement runner stopped";

// Trimmed (Unicode white space), first of each destination kept, at most four.
std::expected<std::vector<WaitingMeasurementTarget>, std::string> validate_measurement_targets(
    std::vector<WaitingMeasurementTarget> targets);

// Sends SetTargets with the normalised list and waits for the acknowledgement.
boost::asio::awaitable<std::expected<void, std::string>> send_waiting_measurement_targets(
    WaitingMeasurementSender sender, std::vector<WaitingMeasurementTarget> targets, std::uint64_t generation);

// Sends RuntimeRebound and waits for the acknowledgement.
boost::asio::awaitable<std::expected<void, std::string>> send_runtime_rebound(WaitingMeasurementSender sender,
                                                                              std::uint64_t generation);

// What the waiting runner knows of the runs, until the measurement runners take
// over: the last targets and generations it acknowledged.
struct WaitingRunnerView {
  std::vector<WaitingMeasurementTarget> targets;
  std::uint64_t targets_generation = 0;
  std::uint64_t bound_generation = 0;
  std::uint64_t commands = 0;
};

// The waiting runner's task: takes each command into account and acknowledges it.
// Ends with `token` or when every sender is gone.
rt::JoinHandle<void> spawn_waiting_measurement_runner(const boost::asio::any_io_executor& ex,
                                                      rt::mpsc::Receiver<WaitingMeasurementCommand> commands,
                                                      rt::CancellationToken token,
                                                      std::shared_ptr<rt::PoisonLock<WaitingRunnerView>> view);

}  // namespace tolv::runtime
