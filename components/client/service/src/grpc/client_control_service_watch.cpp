// The Watch methods: each subscribes to one change channel of the state store and
// streams an item built from the store whenever the channel moves; WatchCoreLifetime
// follows the shutdown token alone. None takes a lock of its own, logs or fails.

#include <cstdint>
#include <memory>
#include <utility>

#include "corvan_client_control_v1.pb.h"
#include "corvan_client_session_telemetry_v1.pb.h"
#include "grpc/client_control_service.hpp"
#include "grpc/control_replies.hpp"
#include "grpc/watch_streams.hpp"
#include "state/client_core_state.hpp"

namespace tolv::grpc {

namespace {

using state::ClientCoreState;
using StateRef = std::shared_ptr<ClientCoreState>;

// Wraps a stream in a StreamResponse with only the stream field set, leaving every other field
// default-constructed; every Watch method here returns through it.
template <class T>
StreamResponse<T> respond(std::unique_ptr<ItemStream<T>> stream) {
  StreamResponse<T> response;
  response.stream = std::move(stream);
  return response;
}

// A stream over one of the store's change counters; the counter's value means nothing,
// `build` reads the store when the item is due. The builder's handle keeps the store,
// and with it the channel's sending side, alive as long as the stream.
template <class Build>
auto counter_stream(const ClientControlServiceParts& parts, state::CounterWatch& channel, Build build) {
  // The lambda ignores the counter value it is given and builds each item fresh with
  // build(*state); the stream also receives parts.shutdown.
  return respond(watch_item_stream(
      subscribe(channel), [state = parts.state, build](std::uint64_t) { return build(*state); }, parts.shutdown));
}

// One snapshot supplies most fields, but target_process_id and launch_id come from separate calls
// made beside it rather than from the snapshot.
pb::WatchLifecycleResponse lifecycle_item(const ClientCoreState& state) {
  const state::ControlSnapshot snapshot = state.control().snapshot_control();
  pb::WatchLifecycleResponse item;
  item.set_state(client_lifecycle_state(snapshot.lifecycle));
  // Any non-zero control_plane_state counts as connected; only 0 reads as disconnected.
  item.set_control_plane_connected(snapshot.control_plane_state != 0);
  item.set_target_process_id(state.control().target_process_id());
  // When the snapshot holds no error message, the field is left at its default.
  if (snapshot.error_message) item.set_error_message(*snapshot.error_message);
  // capture_applied is simply the inverse of capture_disabled.
  item.set_capture_applied(!snapshot.capture_disabled);
  item.set_error_type(state::error_byte_api_value(snapshot.error_type));
  item.set_error_code(state::error_byte_api_value(snapshot.error_code));
  item.set_launch_id(state.launch_id());
  return item;
}

// Unlike the other builders, this one takes the store non-const. It reports two sizes from two
// tables loaded independently, the chaos path rules and the bypass prefixes.
pb::WatchKvCountsResponse kv_counts_item(ClientCoreState& state) {
  pb::WatchKvCountsResponse item;
  // The static_cast narrows a size_t to 32 bits, so a count beyond the uint32 range would be
  // truncated.
  item.set_chaos_entry_count(static_cast<std::uint32_t>(state.probing().chaos_config().load()->path_rules.size()));
  item.set_bypass_prefix_count(static_cast<std::uint32_t>(state.packet_path().bypass_ranges().load()->prefix_count()));
  return item;
}

// Copies every discovered node into the reply in stored order. All entries come from the single
// load below, so one item never mixes two tables.
pb::WatchDiscoveredNodesResponse discovered_nodes_item(const ClientCoreState& state) {
  const auto nodes = state.probing().discovered_nodes().load();
  pb::WatchDiscoveredNodesResponse item;
  // Reserve takes an int, hence the cast; it sizes the repeated field once for all entries.
  item.mutable_nodes()->Reserve(static_cast<int>(nodes->size()));
  for (const state::DiscoveredNodeEntry& entry : *nodes) {
    pb::DiscoveredNode* node = item.add_nodes();
    node->set_key_text(entry.node.node_id);
    node->set_addr(entry.addr_text);
    node->set_detail_1(entry.node.target_key);
    node->set_detail_2(entry.node.pop_id);
    node->set_detail_3(entry.node.city);
    node->set_kind(entry.kind);
    node->set_detail_4(entry.node.datacenter);
  }
  return item;
}

}  // namespace

// The request carries nothing that is used; this stream follows parts_.shutdown alone, with no
// store channel behind it.
boost::asio::awaitable<StreamResult<pb::WatchCoreLifetimeResponse>> ClientControlService::watch_core_lifetime(
    Request<pb::WatchCoreLifetimeRequest> /*request*/) {
  co_return respond(core_lifetime_stream(parts_.shutdown));
}

boost::asio::awaitable<StreamResult<pb::WatchLifecycleResponse>> ClientControlService::watch_lifecycle(
    Request<pb::WatchLifecycleRequest> /*request*/) {
  // watch_control_plane_status subscribes to this same lifecycle_generation channel, so a
  // lifecycle change wakes both streams.
  co_return counter_stream(parts_, parts_.state->control().lifecycle_generation(), lifecycle_item);
}

boost::asio::awaitable<StreamResult<telemetry_pb::PacketMetrics>> ClientControlService::watch_packet_metrics(
    Request<pb::WatchPacketMetricsRequest> /*request*/) {
  // Each item is a copy of the packet metrics the store holds when the item is built, not anything
  // the counter carries.
  co_return counter_stream(parts_, parts_.state->sessions().packet_metrics_generation(),
                           [](const ClientCoreState& state) { return *state.sessions().packet_metrics(); });
}

boost::asio::awaitable<StreamResult<telemetry_pb::ActiveRoute>> ClientControlService::watch_active_route(
    Request<pb::WatchActiveRouteRequest> /*request*/) {
  co_return counter_stream(parts_, parts_.state->sessions().active_route_generation(),
                           [](const ClientCoreState& state) { return *state.sessions().active_route().load(); });
}

boost::asio::awaitable<StreamResult<telemetry_pb::ActiveRouteQuality>> ClientControlService::watch_active_route_quality(
    Request<pb::WatchActiveRouteQualityRequest> /*request*/) {
  co_return counter_stream(parts_, parts_.state->sessions().active_route_quality_generation(),
                           [](const ClientCoreState& state) { return *state.sessions().active_route_quality(); });
}

boost::asio::awaitable<StreamResult<telemetry_pb::TrafficSessionSnapshot>>
ClientControlService::watch_traffic_session_ended(Request<pb::WatchTrafficSessionEndedRequest> /*request*/) {
  co_return counter_stream(parts_, parts_.state->sessions().traffic_session_ended_generation(),
                           [](const ClientCoreState& state) { return *state.sessions().last_ended_traffic_session(); });
}

boost::asio::awaitable<StreamResult<pb::WatchValveSdrReadinessResponse>> ClientControlService::watch_valve_sdr_readiness(
    Request<pb::WatchValveSdrReadinessRequest> /*request*/) {
  // The one channel whose value is the item; read again, under the channel's lock, when
  // the item is built.
  co_return counter_stream(parts_, parts_.state->routes().valve_sdr_route_generation(), [](ClientCoreState& state) {
    pb::WatchValveSdrReadinessResponse item;
    item.set_readiness_generation(state.routes().valve_sdr_route_generation().borrow());
    return item;
  });
}

boost::asio::awaitable<StreamResult<pb::WatchDiscoveredNodesResponse>> ClientControlService::watch_discovered_nodes(
    Request<pb::WatchDiscoveredNodesRequest> /*request*/) {
  co_return counter_stream(parts_, parts_.state->probing().discovered_nodes_generation(), discovered_nodes_item);
}

boost::asio::awaitable<StreamResult<pb::WatchKvCountsResponse>> ClientControlService::watch_kv_counts(
    Request<pb::WatchKvCountsRequest> /*request*/) {
  // This stream moves on routing_generation, not on any counter owned by the two tables that
  // kv_counts_item measures.
  co_return counter_stream(parts_, parts_.state->probing().routing_generation(), kv_counts_item);
}

boost::asio::awaitable<StreamResult<pb::GetControlPlaneHealthResponse>> ClientControlService::watch_control_plane_status(
    Request<pb::WatchControlPlaneStatusRequest> /*request*/) {
  // Each lifecycle change produces a fresh health reply from control_plane_health(state).
  co_return counter_stream(parts_, parts_.state->control().lifecycle_generation(),
                           [](const ClientCoreState& state) { return control_plane_health(state); });
}

}  // namespace tolv::grpc
