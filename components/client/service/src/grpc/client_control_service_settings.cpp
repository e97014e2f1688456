// The data-plane settings: thin checks in front of one state-store operation each. The
// settings live in the store's memory only; a refused request changes nothing.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "corvan_client_control_v1.pb.h"
#include "corvan_client_session_telemetry_v1.pb.h"
#include "grpc/client_control_service.hpp"
#include "logging/log.hpp"
#include "state/client_core_state.hpp"

namespace tolv::grpc {

namespace {

constexpr std::string_view kTarget = "tolv_service::grpc";

constexpr std::uint32_t kMaxJitterDelayMs = 50;
constexpr std::uint32_t kMaxManualLossDelayMs = 30;
// Bit 0 (always set) and bits 1-5 (manual delay + 1) of the loss-mitigation word;
// bit 6 belongs to the routing test overrides.
constexpr std::uint8_t kLossMitigationPreferenceBits = 0x3f;

// Read without the lock: a reply shows at least the caller's own change.
pb::GetLossMitigationResponse loss_mitigation_status(const state::ClientCoreState& store) {
  const state::LossMitigationView view = store.sessions().loss_mitigation_settings();
  pb::GetLossMitigationResponse reply;
  pb::LossMitigationPreferences* preferences = reply.mutable_preferences();
  preferences->set_enabled(true);
  if (view.manual_delay_ms) preferences->set_manual_delay_ms(*view.manual_delay_ms);
  reply.set_automatic_delay_ms(state::kDefaultCopyDelayMs);
  reply.set_effective_delay_ms(view.effective_delay_ms);
  return reply;
}

pb::GetForwardingSelectionModeResponse forwarding_selection_mode_reply(const state::ClientCoreState& store) {
  pb::GetForwardingSelectionModeResponse reply;
  reply.set_mode(store.routes().forwarding_selection_mode() == state::ForwardingSelectionMode::OverlayPreferred
                     ? pb::FORWARDING_SELECTION_MODE_OVERLAY_PREFERRED
                     : pb::FORWARDING_SELECTION_MODE_AUTOMATIC);
  return reply;
}

pb::GetRoutingTestOverridesResponse routing_test_overrides_reply(const state::ClientCoreState& store) {
  const state::RoutingTestOverrides overrides = store.routes().routing_test_overrides();
  pb::GetRoutingTestOverridesResponse reply;
  reply.set_require_single_hop(overrides.require_single_hop);
  reply.set_force_one_overlay_path(overrides.force_one_overlay_path);
  reply.set_require_three_or_four_hops(overrides.require_three_or_four_hops);
  reply.set_exact_route_hops(overrides.exact_route_hops);
  reply.set_disable_delayed_copy(overrides.disable_delayed_copy);
  return reply;
}

std::unexpected<Status> developer_controls_missing() {
  return status_error(StatusCode::kUnimplemented, "developer controls were not compiled into this service");
}

}  // namespace

boost::asio::awaitable<UnaryResult<pb::ForwardJitterBufferSettings>> ClientControlService::get_forward_jitter_buffer(
    Request<pb::GetForwardJitterBufferRequest> /*request*/) {
  const std::uint16_t word = parts_.state->packet_path().send_stamp_setting();
  pb::ForwardJitterBufferSettings reply;
  reply.set_enabled((word & 0x200u) != 0);
  reply.set_delay_ms(word & 0xffu);
  co_return reply;
}

boost::asio::awaitable<UnaryResult<pb::ForwardJitterBufferSettings>> ClientControlService::set_forward_jitter_buffer(
    Request<pb::ForwardJitterBufferSettings> request) {
  const pb::ForwardJitterBufferSettings& wanted = request.message;
  if (wanted.delay_ms() > kMaxJitterDelayMs) {
    co_return status_error(StatusCode::kInvalidArgument, "forward jitter buffer delay must be between 0 and 50 ms");
  }
  parts_.state->packet_path().update_forward_jitter_buffer(wanted.enabled(),
                                                           static_cast<std::uint8_t>(wanted.delay_ms()));
  pb::ForwardJitterBufferSettings reply;
  reply.set_enabled(wanted.enabled());
  reply.set_delay_ms(wanted.delay_ms());
  co_return reply;
}

boost::asio::awaitable<UnaryResult<pb::GetLossMitigationResponse>> ClientControlService::get_loss_mitigation(
    Request<pb::GetLossMitigationRequest> /*request*/) {
  co_return loss_mitigation_status(*parts_.state);
}

boost::asio::awaitable<UnaryResult<pb::GetLossMitigationResponse>> ClientControlService::set_loss_mitigation_rpc(
    Request<pb::LossMitigationPreferences> request) {
  // Only the manual delay is the app's to choose; `enabled` is not consulted.
  const pb::LossMitigationPreferences& wanted = request.message;
  if (wanted.has_manual_delay_ms() && wanted.manual_delay_ms() > kMaxManualLossDelayMs) {
    co_return status_error(StatusCode::kInvalidArgument, "loss mitigation delay must be between 0 and 30 ms");
  }
  std::uint8_t bits = 1;
  if (wanted.has_manual_delay_ms()) bits |= static_cast<std::uint8_t>((wanted.manual_delay_ms() + 1) << 1);
  if (auto changed = parts_.state->sessions().set_loss_mitigation(kLossMitigationPreferenceBits, bits); !changed) {
    co_return status_error(StatusCode::kInvalidArgument, std::move(changed.error()));
  }
  co_return loss_mitigation_status(*parts_.state);
}

boost::asio::awaitable<UnaryResult<pb::GetForwardingSelectionModeResponse>>
ClientControlService::get_forwarding_selection_mode(Request<pb::GetForwardingSelectionModeRequest> /*request*/) {
  co_return forwarding_selection_mode_reply(*parts_.state);
}

boost::asio::awaitable<UnaryResult<pb::GetForwardingSelectionModeResponse>>
ClientControlService::set_forwarding_selection_mode_rpc(Request<pb::SetForwardingSelectionModeRequest> request) {
  // An open enum: any number may arrive, 0 included.
  const int mode = static_cast<int>(request.message.mode());
  if (mode != pb::FORWARDING_SELECTION_MODE_AUTOMATIC && mode != pb::FORWARDING_SELECTION_MODE_OVERLAY_PREFERRED) {
    co_return status_error(StatusCode::kInvalidArgument,
                           "forwarding selection mode must be automatic or overlay_preferred");
  }
  parts_.state->routes().set_forwarding_selection_mode(mode == pb::FORWARDING_SELECTION_MODE_OVERLAY_PREFERRED
                                                           ? state::ForwardingSelectionMode::OverlayPreferred
                                                           : state::ForwardingSelectionMode::Automatic);
  co_return forwarding_selection_mode_reply(*parts_.state);
}

boost::asio::awaitable<UnaryResult<pb::GetForwardingSelectionModeResponse>>
ClientControlService::reset_forwarding_selection_mode(Request<pb::ResetForwardingSelectionModeRequest> /*request*/) {
  parts_.state->routes().set_forwarding_selection_mode(state::ForwardingSelectionMode::Automatic);
  co_return forwarding_selection_mode_reply(*parts_.state);
}

boost::asio::awaitable<UnaryResult<pb::GetRoutingTestOverridesResponse>>
ClientControlService::get_routing_test_overrides(Request<pb::GetRoutingTestOverridesRequest> /*request*/) {
  co_return routing_test_overrides_reply(*parts_.state);
}

boost::asio::awaitable<UnaryResult<pb::GetRoutingTestOverridesResponse>>
ClientControlService::set_routing_test_overrides_rpc(Request<pb::SetRoutingTestOverridesRequest> request) {
  const pb::SetRoutingTestOverridesRequest& wanted = request.message;
  const std::uint32_t hops = wanted.exact_route_hops();
  const bool single = wanted.require_single_hop();
  const bool three_or_four = wanted.require_three_or_four_hops();
  if ((hops != 0 && hops != 3 && hops != 4) || (hops != 0 && (single || three_or_four))) {
    co_return status_error(StatusCode::kInvalidArgument,
                           "exact hop count must be 0, 3, or 4 and cannot be combined with legacy hop filters");
  }
  if (single && three_or_four) {
    co_return status_error(StatusCode::kInvalidArgument,
                           "single-hop and three-/four-hop overrides are mutually exclusive");
  }
  state::RoutingTestOverrides overrides;
  overrides.exact_route_hops = hops;
  overrides.require_single_hop = single;
  overrides.force_one_overlay_path = wanted.force_one_overlay_path();
  overrides.require_three_or_four_hops = three_or_four;
  overrides.disable_delayed_copy = wanted.disable_delayed_copy();
  parts_.state->routes().set_routing_test_overrides(overrides);
  co_return routing_test_overrides_reply(*parts_.state);
}

boost::asio::awaitable<UnaryResult<pb::GetRoutingTestOverridesResponse>>
ClientControlService::reset_routing_test_overrides(Request<pb::ResetRoutingTestOverridesRequest> /*request*/) {
  parts_.state->routes().set_routing_test_overrides(state::RoutingTestOverrides{});
  co_return routing_test_overrides_reply(*parts_.state);
}

boost::asio::awaitable<UnaryResult<pb::GetActiveRouteProbeConfigResponse>>
ClientControlService::get_active_route_probe_config(Request<pb::GetActiveRouteProbeConfigRequest> /*request*/) {
  co_return developer_controls_missing();
}

boost::asio::awaitable<UnaryResult<pb::GetActiveRouteProbeConfigResponse>>
ClientControlService::set_active_route_probe_config(Request<pb::SetActiveRouteProbeConfigRequest> /*request*/) {
  co_return developer_controls_missing();
}

boost::asio::awaitable<UnaryResult<pb::GetAlternativeRouteProbeConfigResponse>>
ClientControlService::get_alternative_route_probe_config(
    Request<pb::GetAlternativeRouteProbeConfigRequest> /*request*/) {
  pb::GetAlternativeRouteProbeConfigResponse reply;
  reply.set_enabled((parts_.state->sessions().alternative_route_probe_revision() & 1u) != 0);
  co_return reply;
}

boost::asio::awaitable<UnaryResult<pb::GetAlternativeRouteProbeConfigResponse>>
ClientControlService::set_alternative_route_probe_config_rpc(
    Request<pb::SetAlternativeRouteProbeConfigRequest> request) {
  const bool enabled = request.message.enabled();
  if (parts_.state->sessions().set_alternative_route_probe_config(enabled)) {
    TOLV_INFO(kTarget, "alternative route probe config updated", {{"enabled", enabled}});
  }
  pb::GetAlternativeRouteProbeConfigResponse reply;
  reply.set_enabled((parts_.state->sessions().alternative_route_probe_revision() & 1u) != 0);
  co_return reply;
}

}  // namespace tolv::grpc
