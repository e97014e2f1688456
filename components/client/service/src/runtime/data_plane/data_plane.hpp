#pragma once
// The data-plane task of one runtime run: waits for the start-up phase,
// starts the companion tasks, opens the interceptor, then hands every event
// of one select (captured packets, overlay datagrams, decisions, timers,
// configuration changes) to its handler until the run is cancelled or a
// fatal error ends it. On cancellation it writes the run's hot-path latency
// report.
//
//   auto result = co_await run_data_plane(std::move(inputs));

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "interceptor/interceptor.hpp"
#include "networking/overlay-protocol/chaos_link.hpp"
#include "overlay_socket/overlay_socket.hpp"
#include "perf/perf.hpp"
#include "platform/hires_timer.hpp"
#include "rt/cancellation.hpp"
#include "runtime/data_plane/data_plane_schedulers.hpp"
#include "runtime/decisions/forwarding_decision.hpp"
#include "runtime/data_plane/runtime_context.hpp"
#include "state/capture/capture_state.hpp"
#include "state/control/control_store.hpp"
#include "state/sync.hpp"
#include "transport/chaos_emulation.hpp"
#include "util/backoff.hpp"

namespace tolv::state {
class ClientCoreState;
}

namespace tolv::runtime {

// The runtime options the loop reads.
struct RuntimeSettings {
  interceptor::InterceptorSettings interceptor;
  bool sdr_mode = false;
  bool record_flow_stats = false;
  std::uint32_t target_kind = 0;  // the session directory's label
  std::array<std::uint8_t, 48> decision_tunables{};
  std::uint64_t idle_reevaluation_ms = 172'800'000;
  ForwardingDecisionSettings decisions;  // handed to each decision task
};

// The build's identity for the session report; the supervisor passes the
// compiled-in values.
struct BuildValues {
  std::string version = "0.1.0";
  std::string git_sha;
  std::string git_branch;
  bool git_dirty = false;
};

struct DataPlaneError {
  DataPlaneError() = default;
  explicit DataPlaneError(std::string text) : message(std::move(text)) {}

  std::string message;
  // A lifecycle step the state store refused (the run may be stopping).
  std::optional<state::ClientCoreError> refusal;
  // An error that ends the run with its own lifecycle error type and code.
  std::optional<state::TerminalLifecycleError> terminal;
  const std::string& display() const { return message; }
  const DataPlaneError* cause() const { return nullptr; }

  static DataPlaneError refused(const state::ClientCoreError& error) {
    DataPlaneError e(error.message());
    e.refusal = error;
    return e;
  }
};

// What the supervisor provides around the loop.
class DataPlaneServices {
 public:
  virtual ~DataPlaneServices() = default;
  // Bypass ranges, relay catalogue priming, initial route request.
  virtual boost::asio::awaitable<std::expected<void, DataPlaneError>> run_startup_phase() = 0;
  // The active-route quality prober and the configuration watch tasks, each
  // under a child of `run_token`.
  virtual void spawn_companions(const rt::CancellationToken& run_token, bool sdr_mode) = 0;
  virtual void spawn_forwarding_decision(ForwardingDecisionRequest request) = 0;
  // Awaited once when the run stops, with the written report.
  virtual boost::asio::awaitable<void> report_session(std::uint64_t client_instance_id,
                                                      const perf::HotPathReport& report) = 0;
  virtual std::optional<std::filesystem::path> telemetry_dir() = 0;
};

// Branch order of the loop's select.
enum class DataPlaneEvent : std::uint8_t {
  Cancelled = 0,
  Tick = 1,
  ForwardingPolicyChanged = 2,
  FeatureFlagsChanged = 3,
  DecisionReady = 4,
  Packet = 5,
  OverlayDatagram = 6,
  OutboundDue = 7,
  ReturnDue = 8,
  ProbeReplyDue = 9,
  CaptureSettingChanged = 10,
};
inline constexpr std::size_t kDataPlaneBranches = 11;

// Read-only view after each handled event, for tests and the benchmark.
struct DataPlaneObservation {
  DataPlaneEvent event;
  const DataPlaneSchedulers& schedulers;
  Instant last_send_start;
};

struct DataPlaneInputs {
  DataPlaneInputs(state::WatchReceiver<state::TargetProcessCapture> capture_rx,
                  state::WatchReceiver<std::uint64_t> forwarding_policy_rx,
                  state::WatchReceiver<state::GnsWireStatsFeature> feature_flags_rx)
      : capture(std::move(capture_rx)),
        forwarding_policy(std::move(forwarding_policy_rx)),
        feature_flags(std::move(feature_flags_rx)) {}

  std::shared_ptr<state::ClientCoreState> state;
  rt::CancellationToken token;
  RuntimeSettings settings;
  interceptor::Interceptor* interceptor = nullptr;  // kept by the supervisor
  RuntimeContext* context = nullptr;
  overlay_socket::SharedOverlaySocket overlay_socket;
  transport::OverlayProbeReplyHandler* probes = nullptr;
  interceptor::CaptureHooks* capture_hooks = nullptr;
  DataPlaneServices* services = nullptr;
  state::WatchReceiver<state::TargetProcessCapture> capture;
  state::WatchReceiver<std::uint64_t> forwarding_policy;
  state::WatchReceiver<state::GnsWireStatsFeature> feature_flags;
  std::uint64_t* capture_changes = nullptr;  // kept by the supervisor
  BuildValues build;
  platform::HiresTimerFactory* hires_timers = nullptr;
  std::function<void(const DataPlaneObservation&)> observe;
};

boost::asio::awaitable<std::expected<void, DataPlaneError>> run_data_plane(DataPlaneInputs inputs);

// ---- back-off between start-up attempts ---------------------------------

using Backoff = util::BackoffState;

// True when the token was cancelled before the delay elapsed.
boost::asio::awaitable<bool> backoff_sleep(Backoff& backoff, const rt::CancellationToken& token);

}  // namespace tolv::runtime
