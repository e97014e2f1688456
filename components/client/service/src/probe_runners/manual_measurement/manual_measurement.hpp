#pragma once

// The manual measurement runner: one task that owns the job cache and serves
// the local API's Start, Get and Watch commands one at a time; each job runs
// as a task of its own and publishes its record into its cell. The cache keeps
// one job per destination POP, reuses running and fresh jobs, refuses a
// differing request while a job runs, expires finished results lazily on the
// wall clock and forgets unfinished jobs started under an older forwarding
// policy. At most kMaxRunningMeasurementJobs jobs run and at most
// kMaxMeasurementJobEntries entries are kept, so that local callers cannot
// make the service probe without bound.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "probe_runners/destination_prediction/transport_prediction.hpp"
#include "probe_runners/manual_measurement/job_record.hpp"
#include "rt/cancellation.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "rt/spawn.hpp"
#include "rt/watch.hpp"
#include "state/control/measurement_request.hpp"
#include "state/routes/route_store.hpp"

namespace tolv::probe_runners {

using MeasurementRequest = state::ValidatedMeasurementRequest;

inline constexpr std::size_t kManualMeasurementCommandCapacity = 64;
inline constexpr std::size_t kMaxRunningMeasurementJobs = 8;
inline constexpr std::size_t kMaxMeasurementJobEntries = 64;

inline constexpr std::string_view kPolicyChanged = "forwarding policy changed; retry measurement";
inline constexpr std::string_view kRuntimeNotStarted = "runtime is not started; control plane is not connected";
inline constexpr std::string_view kTooManyJobs = "too many measurement jobs running: at most 8 are allowed";

// What a job needs of the running client-core runtime.
struct MeasurementRuntimeContext {
  std::shared_ptr<state::ClientCoreState> state;
  std::shared_ptr<MeasurementRouteSource> routes;
  std::shared_ptr<OverlayDestinationProbe> overlay;
  std::uint64_t runtime_identity = 0;  // the run whose answers the state store accepts
  RouteDescriber describe_route = nullptr;  // null: the prediction describes no route
};

using JobSubscription = rt::watch::Receiver<MeasurementJobSnapshot>;
using StartReply = std::expected<MeasurementJobSnapshot, std::string>;

struct StartMeasurementCommand {
  MeasurementRequest request;
  state::ForwardingPolicySnapshot policy;
  std::optional<MeasurementRuntimeContext> runtime;
  bool bypass_cache = false;
  rt::oneshot::Sender<StartReply> reply;
};
struct GetMeasurementCommand {
  std::string destination_pop_id;
  rt::oneshot::Sender<std::optional<MeasurementJobSnapshot>> reply;
};
struct WatchMeasurementCommand {
  std::string destination_pop_id;
  rt::oneshot::Sender<std::optional<JobSubscription>> reply;
};
using ManualMeasurementCommand = std::variant<StartMeasurementCommand, GetMeasurementCommand, WatchMeasurementCommand>;
using ManualMeasurementSender = rt::mpsc::Sender<ManualMeasurementCommand>;

bool requests_equal(const MeasurementRequest& a, const MeasurementRequest& b);

// What a job task runs with.
struct MeasurementJobInputs {
  MeasurementRequest request;
  state::ForwardingPolicySnapshot policy;
  JobHandle job;
  MeasurementRuntimeContext runtime;
};
using MeasurementJobBody = std::function<boost::asio::awaitable<void>(MeasurementJobInputs)>;

// The job of one destination (run_measurement_job in measurement_job.cpp).
boost::asio::awaitable<void> run_measurement_job(MeasurementJobInputs inputs);

struct MeasurementJobEntry {
  std::string key;
  MeasurementRequest request;
  JobHandle publisher;
  rt::CancellationToken job_token;
  rt::JoinHandle<void> task;
  std::uint64_t revision = 0;
};

class MeasurementJobCache {
 public:
  MeasurementJobCache(boost::asio::any_io_executor ex, std::shared_ptr<const rt::Clock> clock,
                      MeasurementJobBody body = run_measurement_job);
  ~MeasurementJobCache();
  MeasurementJobCache(const MeasurementJobCache&) = delete;
  MeasurementJobCache& operator=(const MeasurementJobCache&) = delete;

  StartReply create_measurement_job(const MeasurementRequest& request, std::optional<MeasurementRuntimeContext> runtime,
                                    bool bypass_cache, const state::ForwardingPolicySnapshot& policy,
                                    const rt::CancellationToken& runner_token);
  // Reuse (a snapshot), none, or a refusal text.
  std::optional<StartReply> find_reusable_measurement_job(const MeasurementRequest& request, bool bypass_cache,
                                                          std::uint64_t revision);
  std::optional<MeasurementJobSnapshot> get_measurement_job_snapshot(const std::string& destination_pop_id);
  std::optional<JobSubscription> subscribe_measurement_job(const std::string& destination_pop_id);
  void evict_stale_measurement_jobs(std::uint64_t revision);
  void remove_measurement_job(const std::string& destination_pop_id);
  void cancel_all_measurement_jobs();

  std::size_t size() const { return entries_.size(); }

 private:
  void expire(const std::string& destination_pop_id, const MeasurementJobSnapshot& current, std::uint64_t now);
  bool expired(const MeasurementJobSnapshot& snapshot, std::uint64_t now) const {
    return snapshot.state == MeasurementJobState::CompleteFresh && snapshot.expires_at_ms <= now;
  }
  // Room for one more job; a refusal text when none is left.
  std::optional<std::string> make_room(const std::string& destination_pop_id);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<const rt::Clock> clock_;
  MeasurementJobBody body_;
  std::unordered_map<std::string, MeasurementJobEntry> entries_;
};

struct NamedTask {
  std::string name;
  rt::CancellationToken token;
  rt::JoinHandle<void> handle;
};

// Starts the runner ("manual_measurement"); its token is a child of `token`.
NamedTask spawn_manual_measurement_runner(boost::asio::any_io_executor ex,
                                          rt::mpsc::Receiver<ManualMeasurementCommand> commands,
                                          std::shared_ptr<state::ClientCoreState> state,
                                          const rt::CancellationToken& token,
                                          MeasurementJobBody body = run_measurement_job);

// What the local API holds of the measurement runner: its command channel and
// the running runtime's context, read under the runtime controller's lock
// (none while no runtime runs).
struct ManualMeasurementAccess {
  ManualMeasurementSender commands;
  std::function<boost::asio::awaitable<std::optional<MeasurementRuntimeContext>>()> runtime_context;
};

// The local API's side of the commands.
inline constexpr std::string_view kRunnerNotRunning = "manual measurement runner is not running";
inline constexpr std::string_view kRunnerStoppedBeforeReplying = "manual measurement runner stopped before replying";

// Reads the forwarding policy under its lock and sends Start; a refusal or a
// channel failure is the error text.
boost::asio::awaitable<StartReply> start_measurement_job(ManualMeasurementSender commands,
                                                         const state::ClientCoreState& state,
                                                         MeasurementRequest request, bool bypass_cache,
                                                         std::optional<MeasurementRuntimeContext> runtime);
// None also when the runner is gone or dropped the reply.
boost::asio::awaitable<std::optional<MeasurementJobSnapshot>> find_measurement_job(
    ManualMeasurementSender commands, std::string destination_pop_id);
boost::asio::awaitable<std::optional<JobSubscription>> watch_measurement_job(ManualMeasurementSender commands,
                                                                              std::string destination_pop_id);

}  // namespace tolv::probe_runners
