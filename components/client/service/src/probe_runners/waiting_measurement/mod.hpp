#pragma once
// The waiting measurement runner: one task, the coordinator, owns the waiting
// targets. Others reach it only through its command channel (target lists and
// rebinds, each answered with the coordinator's revision) and its status
// channel (the targets' generation loops); they see its results only in the
// published quality snapshot. Every running target has a generation task whose
// token is a child of the coordinator's; stopping targets cancels them all
// first and then waits for them together, each for a bounded time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "probe_runners/waiting_measurement/generation.hpp"
#include "rt/cancellation.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "rt/spawn.hpp"
#include "rt/watch.hpp"

namespace tolv::state {
class ClientCoreState;
}

namespace tolv::probe_runners {

inline constexpr std::size_t kMaxWaitingMeasurementTargets = 4;
inline constexpr std::size_t kWaitingMeasurementCommandCapacity = 8;
inline constexpr std::size_t kWaitingStatusCapacity = 64;

inline constexpr std::string_view kWaitingRunnerStopped = "waiting measurement runner stopped";

// Trimmed (Unicode white space), first of each destination kept, at most four.
std::expected<std::vector<WaitingMeasurementTarget>, std::string> validate_measurement_targets(
    std::vector<WaitingMeasurementTarget> targets);

// Every command is answered with the coordinator's revision once handled.
using WaitingRunnerReply = rt::oneshot::Sender<std::uint64_t>;

struct SetTargets {
  std::vector<WaitingMeasurementTarget> targets;
  std::uint64_t generation = 0;  // 0: no run
  WaitingRunnerReply reply;
};

struct RuntimeRebound {
  std::uint64_t generation = 0;
  WaitingRunnerReply reply;
};

using WaitingMeasurementCommand = std::variant<SetTargets, RuntimeRebound>;
using WaitingMeasurementSender = rt::mpsc::Sender<WaitingMeasurementCommand>;

// Validates the list, sends SetTargets and waits for the answer (the revision).
boost::asio::awaitable<std::expected<std::uint64_t, std::string>> stop_waiting_measurement_runner(
    WaitingMeasurementSender sender, std::vector<WaitingMeasurementTarget> targets, std::uint64_t generation);

// Sends RuntimeRebound and waits for the answer.
boost::asio::awaitable<std::expected<std::uint64_t, std::string>> send_runtime_rebound(
    WaitingMeasurementSender sender, std::uint64_t generation);

// ---- statuses ---------------------------------------------------------------

// WaitingStatusMessage, WaitingStatusSender and send_waiting_status: generation.hpp.

// What WatchWaitingMeasurementQuality streams: the kept statuses in key order
// stamped with the revision, and the stopped ids that have no status yet.
struct WaitingQualitySnapshot {
  std::vector<WaitingTargetStatus> statuses;
  std::vector<std::string> pending;
  std::uint64_t revision = 0;
};
using WaitingQualityRef = std::shared_ptr<const WaitingQualitySnapshot>;
using WaitingQualityReceiver = rt::watch::Receiver<WaitingQualityRef>;

// ---- generation tasks -------------------------------------------------------

struct WaitingGenerationStart {
  boost::asio::awaitable<void> loop;
  std::shared_ptr<WaitingArmTracker> arms;
};

// Builds one target's generation loop (and the tracker of its arms).
using WaitingGenerationFactory =
    std::function<WaitingGenerationStart(WaitingMeasurementTarget, WaitingStatusSender, rt::CancellationToken)>;

// Runs the loop; a loop that ends while not cancelled is warned about. Cancels
// the token at the end, so the target's arms stop too.
boost::asio::awaitable<void> run_waiting_generation_task(std::string destination_pop_id,
                                                         boost::asio::awaitable<void> loop,
                                                         rt::CancellationToken token);

// Warns about a generation task that failed; silent for one that ended or was aborted.
void report_waiting_generation_join(std::string_view destination_pop_id,
                                    const std::expected<void, rt::JoinError>& joined);

// ---- coordinator --------------------------------------------------------------

struct WaitingCoordinatorContext {
  std::shared_ptr<state::ClientCoreState> state;
  WaitingGenerationFactory generation_factory;
  rt::mpsc::Receiver<WaitingMeasurementCommand> commands;
  rt::mpsc::Receiver<WaitingStatusMessage> statuses;
  rt::mpsc::Sender<WaitingStatusMessage> status_sender;
  rt::watch::Sender<WaitingQualityRef> published;
  rt::CancellationToken token;
  boost::asio::any_io_executor executor;  // where target tasks are spawned
};

struct RunningWaitingTarget {
  WaitingMeasurementTarget target;
  rt::CancellationToken token;
  rt::JoinHandle<void> task;
  std::shared_ptr<WaitingArmTracker> arms;
  std::uint64_t epoch = 0;
  std::uint64_t runtime_generation = 0;
};

struct WaitingCoordinatorState {
  std::vector<std::string> target_ids;  // stopped by the last reconcile or stop-all
  std::uint64_t revision = 0;
  std::uint64_t start_counter = 0;
  std::map<std::string, WaitingMeasurementTarget> wanted;
  std::uint64_t runtime_generation = 0;
  std::map<std::string, RunningWaitingTarget> running;
  std::map<std::string, WaitingTargetStatus> statuses;
};

inline constexpr std::chrono::milliseconds kWaitingGenerationJoinLimit{100};
inline constexpr std::chrono::milliseconds kWaitingArmStopLimit{1'000};

// The state store's active route carries traffic (overlay or direct).
bool waiting_route_in_use(const state::ClientCoreState& state);

void apply_waiting_status(WaitingCoordinatorContext& ctx, WaitingCoordinatorState& st, WaitingStatusMessage message);
void refresh_waiting_explanations(WaitingCoordinatorContext& ctx, WaitingCoordinatorState& st);
WaitingQualityRef build_waiting_snapshot(const WaitingCoordinatorState& st);
void publish_waiting_snapshot(WaitingCoordinatorContext& ctx, WaitingCoordinatorState& st);
bool waiting_targets_changed(const WaitingCoordinatorContext& ctx, const WaitingCoordinatorState& st);

boost::asio::awaitable<void> reconcile_waiting_targets(WaitingCoordinatorContext& ctx, WaitingCoordinatorState& st);
boost::asio::awaitable<void> reconcile_waiting_targets_if_needed(WaitingCoordinatorContext& ctx,
                                                                 WaitingCoordinatorState& st);
boost::asio::awaitable<void> stop_all_waiting_targets(WaitingCoordinatorContext& ctx, WaitingCoordinatorState& st);
boost::asio::awaitable<void> stop_waiting_targets(WaitingCoordinatorContext& ctx,
                                                  std::vector<std::pair<std::string, RunningWaitingTarget>> stops);

boost::asio::awaitable<void> run_waiting_measurement_coordinator(WaitingCoordinatorContext ctx);

// The runner as the process keeps it: its task and the published snapshot.
struct WaitingMeasurementRunner {
  rt::JoinHandle<void> task;
  WaitingQualityReceiver quality;
};

// Creates the status channel and the published cell (an empty snapshot) and
// spawns the coordinator, task name "waiting_measurement", with a child of `token`.
WaitingMeasurementRunner spawn_waiting_measurement_runner(const boost::asio::any_io_executor& ex,
                                                          rt::mpsc::Receiver<WaitingMeasurementCommand> commands,
                                                          std::shared_ptr<state::ClientCoreState> state,
                                                          WaitingGenerationFactory factory,
                                                          const rt::CancellationToken& token);

// ---- the local API's target change ---------------------------------------

struct WaitingTargetsReply {
  std::vector<WaitingMeasurementTarget> targets;
  std::uint64_t generation = 0;  // the coordinator's revision
  friend bool operator==(const WaitingTargetsReply&, const WaitingTargetsReply&) = default;
};

struct WaitingTargetsFailure {
  enum class Kind { invalid_argument, not_running, unavailable };
  Kind kind = Kind::unavailable;
  std::string text;
  friend bool operator==(const WaitingTargetsFailure&, const WaitingTargetsFailure&) = default;
};

inline constexpr std::string_view kClientRuntimeNotRunning = "client runtime is not running";
inline constexpr std::string_view kWaitingRunnerNoReply = "waiting measurement runner did not reply";

}  // namespace tolv::probe_runners
