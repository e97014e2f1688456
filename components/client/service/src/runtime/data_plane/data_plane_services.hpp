#pragma once
// What a run lends its data-plane loop around the traffic: the start-up phase, the
// companion tasks, the forwarding-decision tasks, the session report sink and the
// telemetry directory. Each service the start-up and decision work fills in later has
// one slot in DataPlaneServiceSlots; an empty slot gives the plain behaviour named
// beside it.
//
//   parts.data_plane = runtime_data_plane(slots, build);

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "destination_route_store/destination_route_store.hpp"
#include "platform/known_folders.hpp"
#include "probe_runners/individual_paths/individual_paths.hpp"
#include "runtime/data_plane/data_plane.hpp"
#include "runtime/controller/supervisor.hpp"

namespace tolv::runtime {

struct DataPlaneServiceSlots {
  using StartupPhase = std::function<boost::asio::awaitable<std::expected<void, DataPlaneError>>(RunResources&)>;
  using Companions = std::function<void(RunResources&, const rt::CancellationToken& run_token, bool sdr_mode)>;
  using ForwardingDecisionTask = std::function<void(RunResources&, ForwardingDecisionRequest)>;
  using SessionReport = std::function<boost::asio::awaitable<void>(RunResources&, std::uint64_t client_instance_id,
                                                                   const perf::HotPathReport&)>;

  StartupPhase startup_phase;              // empty: succeeds at once
  Companions companions;                   // empty: nothing runs beside the loop
  ForwardingDecisionTask forwarding_decision;  // empty: every destination goes direct at once
  SessionReport session_report;            // empty: the report stays in its session directory
  // The bundle candidates the active-route quality prober takes its alternative routes
  // from; it outlives the runs. Empty: no alternatives are probed.
  probe_runners::active_route_quality::individual_paths::CandidateLookup active_route_candidates;
  // The same answers' route RTTs, which order the prober's copies. Empty: in route order.
  std::shared_ptr<const destination_route_store::DestinationRouteStore> active_route_store;
  // The thread the packet roads run on, which owns the interception and overlay
  // sockets. Empty: the loop runs on the supervisor's executor.
  std::optional<boost::asio::any_io_executor> packet_executor;
};

class RuntimeDataPlaneServices final : public DataPlaneServices {
 public:
  // `control` runs the companions and the session report, off the packet thread.
  RuntimeDataPlaneServices(RunResources& run, DataPlaneServiceSlots slots, boost::asio::any_io_executor control,
                           platform::EnvLookup env = platform::process_environment())
      : run_(run), slots_(std::move(slots)), control_(std::move(control)), env_(std::move(env)) {}

  boost::asio::awaitable<std::expected<void, DataPlaneError>> run_startup_phase() override;
  void spawn_companions(const rt::CancellationToken& run_token, bool sdr_mode) override;
  void spawn_forwarding_decision(ForwardingDecisionRequest request) override;
  boost::asio::awaitable<void> report_session(std::uint64_t client_instance_id,
                                              const perf::HotPathReport& report) override;
  std::optional<std::filesystem::path> telemetry_dir() override;

 private:
  RunResources& run_;
  DataPlaneServiceSlots slots_;
  boost::asio::any_io_executor control_;
  platform::EnvLookup env_;
};

// Decides the request's destination direct for `reason` in the state store and hands
// the decision to the loop over the request's channel. False when the destination's
// pending decision is no longer this one (nothing is sent then).
bool deliver_direct_decision(state::ClientCoreState& state, ForwardingDecisionRequest request,
                             state::ForwardingDecisionReason reason);

// The run's loop as the supervisor runs it: run_data_plane over the run's resources.
// `env` locates the telemetry directory.
DataPlaneLoop runtime_data_plane(DataPlaneServiceSlots slots = {}, BuildValues build = {},
                                 platform::EnvLookup env = platform::process_environment());

}  // namespace tolv::runtime
