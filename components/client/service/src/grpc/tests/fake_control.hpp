#pragma once
// A ClientControl for driving the server from outside (the test server, the benchmark):
// a few operations with fixed, checkable behaviour, and counters a test can read back
// through GetSessionInfo. Every other method keeps its default answer (status 12).
//
//   GetCoreInfo            fixed identity
//   SetLossMitigation      status 3 for a delay above 30, else the preferences echoed
//   SetEnabledGameModes    the modes echoed
//   GetDestinationGeo      location.ip = the values of the metadata field named by
//                          server_addr, joined by ","
//   GetSessionInfo         client_instance_id = operations called so far (itself not
//                          counted), session_kind = operations waiting in Start,
//                          profile_id = Watch streams alive,
//                          target_process_id = stream items built
//   Start                  waits for the shutdown token (a call that only a reset ends)
//   Shutdown               answers, then cancels the shutdown token 25 ms later
//   WatchCoreLifetime      alive true, then alive false once the token is cancelled
//   WatchKvCounts          chaos_entry_count = the churn counter, latest value per poll
//   WatchLifecycle         two items, then status 9 "lifecycle stream failed"
//   WatchActiveRoute       status 14 "route unavailable" as its first element
//   WatchPacketMetrics     ends before any item
//   WatchMeasurement       "" -> status 3, "missing" -> status 5, else two items at once
//                          and then nothing until the token is cancelled
//   GetUserGeo             throws (an operation that breaks its invariants)
//   WatchDiscoveredNodes   a stream whose poll throws

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "grpc/client_control.hpp"
#include "rt/cancellation.hpp"
#include "rt/watch.hpp"

namespace tolv::grpc::testing {

class FakeControl final : public ClientControl {
 public:
  explicit FakeControl(boost::asio::any_io_executor executor);
  ~FakeControl() override;

  // Publishes a new churn value `hz` times a second until the token is cancelled.
  void start_churn(unsigned hz);
  const rt::CancellationToken& shutdown_token() const { return shutdown_; }

  std::uint64_t calls() const { return calls_.load(); }
  std::int64_t live_streams() const { return live_streams_->load(); }
  std::uint64_t items_built() const { return items_built_->load(); }
  std::int32_t waiting() const { return waiting_.load(); }

  boost::asio::awaitable<UnaryResult<pb::GetCoreInfoResponse>> get_core_info(
      Request<pb::GetCoreInfoRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::GetLossMitigationResponse>> set_loss_mitigation_rpc(
      Request<pb::LossMitigationPreferences> request) override;
  boost::asio::awaitable<UnaryResult<telemetry_pb::ClientPreferences>> set_enabled_game_modes_rpc(
      Request<pb::SetEnabledGameModesRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::GetDestinationGeoResponse>> get_destination_geo(
      Request<pb::GetDestinationGeoRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::GetSessionInfoResponse>> get_session_info(
      Request<pb::GetSessionInfoRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::StartResponse>> start(
      Request<pb::StartRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::ShutdownResponse>> shutdown(
      Request<pb::ShutdownRequest> request) override;
  boost::asio::awaitable<StreamResult<pb::WatchCoreLifetimeResponse>> watch_core_lifetime(
      Request<pb::WatchCoreLifetimeRequest> request) override;
  boost::asio::awaitable<StreamResult<pb::WatchKvCountsResponse>> watch_kv_counts(
      Request<pb::WatchKvCountsRequest> request) override;
  boost::asio::awaitable<StreamResult<pb::WatchLifecycleResponse>> watch_lifecycle(
      Request<pb::WatchLifecycleRequest> request) override;
  boost::asio::awaitable<StreamResult<telemetry_pb::ActiveRoute>> watch_active_route(
      Request<pb::WatchActiveRouteRequest> request) override;
  boost::asio::awaitable<StreamResult<telemetry_pb::PacketMetrics>> watch_packet_metrics(
      Request<pb::WatchPacketMetricsRequest> request) override;
  boost::asio::awaitable<StreamResult<pb::GetMeasurementResponse>> watch_measurement(
      Request<pb::WatchMeasurementRequest> request) override;
  boost::asio::awaitable<UnaryResult<pb::GetUserGeoResponse>> get_user_geo(
      Request<pb::GetUserGeoRequest> request) override;
  boost::asio::awaitable<StreamResult<pb::WatchDiscoveredNodesResponse>> watch_discovered_nodes(
      Request<pb::WatchDiscoveredNodesRequest> request) override;

 private:
  boost::asio::any_io_executor executor_;
  rt::CancellationToken shutdown_;
  std::atomic<std::uint64_t> calls_{0};
  // Shared with the streams, which may outlive this object.
  std::shared_ptr<std::atomic<std::int64_t>> live_streams_;
  std::shared_ptr<std::atomic<std::uint64_t>> items_built_;
  std::atomic<std::int32_t> waiting_{0};
  rt::watch::Sender<std::uint32_t> churn_tx_;
};

}  // namespace tolv::grpc::testing
