#pragma once
// One waiting target's generations: the loop that keeps a route plan of the
// target with a direct and an overlay arm probing it, renews the plan every
// 300 s and on every new first-mile generation, commits the comparison of the
// plan into the state store, and sends the target's status to the waiting
// runner after every change. Also the count of its running arm tasks that a
// stop waits on.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "probe_runners/destination_prediction/transport_prediction.hpp"
#include "probe_runners/manual_measurement/route_plan.hpp"
#include "probe_runners/manual_measurement/selection.hpp"
#include "probe_runners/waiting_measurement/stream.hpp"
#include "probe_runners/waiting_measurement/window_report.hpp"
#include "rt/cancellation.hpp"
#include "rt/mpsc.hpp"
#include "rt/spawn.hpp"
#include "rt/watch.hpp"
#include "state/clock.hpp"
#include "state/routes/route_store.hpp"
#include "state/routes/routes.hpp"
#include "transport/probe/runtime_transport/overlay_transport.hpp"

namespace tolv::state {
class ClientCoreState;
}
namespace tolv::overlay_probe {
class OverlayProbeRegistry;
}

namespace tolv::probe_runners {

struct WaitingMeasurementTarget {
  std::string destination_pop_id;
  std::string provider;
  std::string game_id;
  friend bool operator==(const WaitingMeasurementTarget&, const WaitingMeasurementTarget&) = default;
};

// The latest state of one waiting target as its loop sends it; the coordinator
// fills in the explanation, the selected transport and the revision stamp.
struct WaitingTargetStatus {
  std::optional<WaitingWindowReport> direct;
  std::optional<WaitingWindowReport> overlay;
  std::optional<state::DecisionRecord> selection_explanation;
  std::string destination_pop_id;
  std::string route_fingerprint;
  std::vector<RouteSummary> route_entries;
  std::array<std::string, 5> plan_texts;
  std::string detail;
  std::string spare_text;
  std::optional<std::uint32_t> overlay_value;  // 10 while the overlay arm runs
  std::uint64_t revision = 0;
  std::uint64_t route_generation = 0;
  std::uint64_t updated_at_ms = 0;
  std::uint32_t selected_transport = 0;
  bool unsettled = true;
  std::uint8_t settle_state = 2;  // 1 settled, 2 not
};

struct WaitingStatusMessage {
  WaitingTargetStatus status;
  std::string destination_pop_id;
  std::uint64_t epoch = 0;
};

// One per run of a target's loop; the epoch tells the coordinator which run.
struct WaitingStatusSender {
  std::string destination_pop_id;
  rt::mpsc::Sender<WaitingStatusMessage> channel;
  std::uint64_t epoch = 0;
};

boost::asio::awaitable<std::expected<void, std::string>> send_waiting_status(const WaitingStatusSender& sender,
                                                                             WaitingTargetStatus status);

// How many arm tasks of one target still run. The stream tasks add and remove
// themselves; whoever stops the target waits until none is left.
class WaitingArmTracker {
 public:
  WaitingArmTracker() : drained_(rt::watch::channel<std::uint64_t>(0).first) {}

  void arm_started() { running_.fetch_add(1, std::memory_order_acq_rel); }
  // Wakes the waiters when the last one ends.
  void arm_ended() {
    if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      drained_.send_modify([](std::uint64_t& v) { ++v; });
    }
  }
  std::size_t running() const { return running_.load(std::memory_order_acquire); }

  // Ends once no arm task runs. Registers for the wake-up before each read of
  // the count, so an end between the read and the wait is not missed.
  boost::asio::awaitable<void> drained() const {
    for (;;) {
      rt::watch::Receiver<std::uint64_t> woken = drained_.subscribe();
      if (running() == 0) co_return;
      co_await woken.changed();
    }
  }

 private:
  std::atomic<std::size_t> running_{0};
  rt::watch::Sender<std::uint64_t> drained_;
};

// ---- arms -------------------------------------------------------------------

inline constexpr std::chrono::milliseconds kWaitingArmCadence{50};
inline constexpr std::chrono::milliseconds kWaitingArmResponseTimeout{200};
inline constexpr std::uint64_t kWaitingArmRatePps = 20;
inline constexpr std::chrono::seconds kWaitingRetryDelay{5};
inline constexpr std::chrono::seconds kWaitingRefreshInterval{300};
inline constexpr std::chrono::seconds kWaitingArmJoinLimit{1};

// "Direct" or "Overlay".
std::string_view waiting_arm_name(WaitingArm arm);

// The transport kinds an arm handle records.
inline constexpr std::uint64_t kWaitingTransportNodeEcho = 0;
inline constexpr std::uint64_t kWaitingTransportOverlay = 1;
inline constexpr std::uint64_t kWaitingTransportWithoutKind = 2;

using WaitingProbeTransport = std::unique_ptr<probe_runtime::ProbeTransport>;

// The opening of an arm's probe flow: the flow, no target, or an error text.
struct WaitingNoTarget {};
using WaitingArmOpening = std::variant<WaitingProbeTransport, WaitingNoTarget, std::string>;

// What the arm transport factory builds one arm's opening from: a copy of the plan.
using WaitingArmTransportFactory =
    std::function<boost::asio::awaitable<WaitingArmOpening>(MeasurementRoutePlan plan, WaitingArm arm)>;

// The run the waiting runner measures through.
struct WaitingRuntimeContext {
  std::shared_ptr<state::ClientCoreState> state;
  std::shared_ptr<MeasurementRouteSource> routes;
  std::shared_ptr<overlay_probe::OverlayProbeRegistry> registry;  // the run's
  runtime_transport::SharedUdpSocket overlay_socket;
  RouteDescriber describe_route = nullptr;  // null: the prediction describes no route
};

// The body of the arm transport factory: the overlay flow over the selected
// bundle or the node-echo flow to the direct target (50 ms, 200 ms, 20 pps).
WaitingArmTransportFactory make_arm_transport_factory(WaitingRuntimeContext runtime);

struct WaitingArmStart {
  struct Started {
    WaitingProbeTransport transport;
  };
  struct Unavailable {
    std::string text;
    std::optional<state::MonotonicInstant> retry_at;
  };
  struct Cancelled {};
  std::variant<Started, Unavailable, Cancelled> outcome;
};

// Opens one arm of the plan, raced against the target's cancellation
// (cancellation wins a tie). A plan error marked failed retries in 5 s.
boost::asio::awaitable<WaitingArmStart> start_waiting_arm(const rt::Clock& clock,
                                                          const WaitingArmTransportFactory& transports,
                                                          const rt::CancellationToken& token,
                                                          const MeasurementRoutePlan& plan, WaitingArm arm);

// Why a new generation has no arm: the starts' texts, else the plan's errors.
std::string waiting_unavailable_text(std::string_view direct_text, std::string_view overlay_text,
                                     const MeasurementRoutePlan& plan);

struct WaitingArmHandle {
  std::uint64_t transport_kind = kWaitingTransportWithoutKind;
  std::array<std::uint64_t, 5> transport_summary{};
  rt::CancellationToken token;
  rt::JoinHandle<void> task;
};

// The arm's task body: run_waiting_stream_task, or a fake in tests. It owns
// its inputs; dropping them releases the arm's place in the tracker.
using WaitingArmTaskBody = std::function<boost::asio::awaitable<void>(WaitingStreamTaskInputs)>;

// ---- the comparison plan ------------------------------------------------------

struct ComparisonPlanResult {
  ComparisonOutcome outcome;
  std::string route_fingerprint;
  std::uint64_t route_generation = 0;
  std::uint64_t policy_revision = 0;
};

// Builds the comparison evaluation of a plan copy; it cannot fail.
using ComparisonPlanFactory = std::function<boost::asio::awaitable<ComparisonOutcome>(
    MeasurementRoutePlan plan, state::ForwardingPolicySnapshot policy, std::string game_id)>;

// Measures only with a bundle, automatic mode and the representative node echo
// (background probing paused meanwhile); otherwise reasons 7, 8 or 9.
ComparisonPlanFactory make_comparison_plan_factory(WaitingRuntimeContext runtime);

// ---- the generation -------------------------------------------------------------

struct WaitingGeneration {
  MeasurementRoutePlan plan;
  std::optional<WaitingWindowReport> direct_quality;
  std::optional<WaitingWindowReport> overlay_quality;
  std::optional<WaitingArmHandle> direct_arm;
  std::optional<WaitingArmHandle> overlay_arm;
  std::string failure_text;
  std::string direct_text;
  std::string overlay_text;
  std::optional<state::MonotonicInstant> direct_retry_at;
  std::optional<state::MonotonicInstant> overlay_retry_at;
  std::optional<state::MonotonicInstant> plan_retry_at;
  std::uint64_t route_generation = 0;
  std::optional<rt::JoinHandle<void>> plan_task;
  bool failure_recorded = false;
};

// Everything the loop lends its steps.
struct WaitingGenerationInputs {
  WaitingRuntimeContext runtime;
  WaitingMeasurementTarget target;
  WaitingArmTransportFactory transports;
  ComparisonPlanFactory plans;
  WaitingArmTaskBody arm_task;
  rt::mpsc::Sender<WaitingArmEvent> arm_events;
  rt::mpsc::Sender<ComparisonPlanResult> plan_results;
  std::shared_ptr<WaitingArmTracker> arms;
  rt::CancellationToken token;
};

struct WaitingPrepareOutcome {
  enum class Kind : std::uint8_t { Cancelled, Running, Failed };
  Kind kind = Kind::Running;
  std::string text;  // Failed
};

boost::asio::awaitable<WaitingPrepareOutcome> prepare_waiting_generation(WaitingGenerationInputs& in,
                                                                         std::optional<WaitingGeneration>& slot,
                                                                         std::uint64_t& counter);

struct WaitingRefreshDecision {
  enum class Kind : std::uint8_t { Keep, Replace, Failed };
  Kind kind = Kind::Keep;
  std::string text;  // Failed
};
WaitingRefreshDecision check_waiting_route_refresh(const WaitingGeneration& current, const MeasurementRoutePlan& plan);

MeasurementRoutePlan clone_measurement_route_plan(const MeasurementRoutePlan& plan);
RouteSummary status_route_entry(const RouteSummary& entry);

// Starts the arm's stream task; counter slot 6 minus the arm.
WaitingArmHandle spawn_waiting_arm(const boost::asio::any_io_executor& ex, WaitingProbeTransport transport,
                                   WaitingArm arm, std::uint32_t destination_kind, const std::string& game_id,
                                   const WaitingGenerationInputs& in, std::uint64_t route_generation,
                                   state::MonotonicInstant start);

// Starts the plan task unless one runs, a plan retry waits, or the key already
// has a comparison selecting direct or overlay.
void start_waiting_plan_task(const boost::asio::any_io_executor& ex, WaitingGenerationInputs& in,
                             WaitingGeneration& generation, const state::ForwardingPolicySnapshot& policy);

// Commits a plan result of the running generation and its route: stored, or a
// plan retry in 5 s when the store refuses it. A result of another generation
// or another route is dropped (the generation counter saturates, so the
// number alone cannot tell a replaced route). True when committed.
boost::asio::awaitable<bool> take_waiting_plan_result(WaitingGenerationInputs& in,
                                                      std::optional<WaitingGeneration>& slot,
                                                      ComparisonPlanResult result);

// Each arm join ends after 1 s at the latest: a cancelled arm that does not end
// is left to end on its own.
boost::asio::awaitable<void> join_waiting_arm(const rt::Clock& clock, std::string_view destination_pop_id,
                                              WaitingArmHandle arm);
boost::asio::awaitable<void> join_waiting_plan_task(rt::JoinHandle<void> task);
boost::asio::awaitable<void> shutdown_waiting_generation(const rt::Clock& clock, std::string_view destination_pop_id,
                                                         WaitingGeneration generation);

// Stores the text, marks the failure and moves due arm retries to now + 5 s.
void record_waiting_failure(std::optional<WaitingGeneration>& slot, std::string_view text, state::MonotonicInstant now);

WaitingTargetStatus waiting_status_from_generation(const WaitingGeneration& generation,
                                                   std::string_view destination_pop_id, std::uint64_t now_unix_ms);

boost::asio::awaitable<bool> publish_waiting_status(const WaitingStatusSender& status, const rt::Clock& clock,
                                                    std::string_view destination_pop_id,
                                                    const std::optional<WaitingGeneration>& generation,
                                                    std::optional<std::string> failure);

// The loop's clocks: the refresh deadline and the retry deadline.
struct WaitingLoopDeadlines {
  state::MonotonicInstant refresh;
  std::optional<state::MonotonicInstant> retry;
};

// One refresh step; false when the loop must end (the generation is then shut down).
boost::asio::awaitable<bool> refresh_waiting_generation(WaitingGenerationInputs& in, const WaitingStatusSender& status,
                                                        std::optional<WaitingGeneration>& slot,
                                                        std::uint64_t& counter, WaitingLoopDeadlines& deadlines,
                                                        bool reset);

struct WaitingGenerationLoopInputs {
  WaitingRuntimeContext runtime;
  WaitingMeasurementTarget target;
  WaitingStatusSender status;
  rt::CancellationToken token;
  WaitingArmTransportFactory transports;
  ComparisonPlanFactory plans;
  WaitingArmTaskBody arm_task;
  std::shared_ptr<WaitingArmTracker> arms;
};

boost::asio::awaitable<void> run_waiting_generation(WaitingGenerationLoopInputs in);

// The loop over the run's own transports, plan evaluation and stream tasks.
boost::asio::awaitable<void> run_waiting_generation(WaitingRuntimeContext runtime, WaitingMeasurementTarget target,
                                                    WaitingStatusSender status, rt::CancellationToken token,
                                                    std::shared_ptr<WaitingArmTracker> arms);

}  // namespace tolv::probe_runners
