#pragma once
// Configuration arriving from the control plane, applied to the channels of one
// ConfigEvents: a WebSocket message (a snapshot replaces the three values, a change
// event only when its revision is newer) and a polled bootstrap (deduplicated by value).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "control_plane/config_events.hpp"
#include "state/api_session/api_session.hpp"

namespace tolv::api::v1 {
class ClientChaosConfigState;
}  // namespace tolv::api::v1

namespace tolv::control_plane {

inline constexpr std::string_view kConfigLogTarget = "tolv_service::control_plane::api";

// What the poll published last on each channel; an absent member was never published.
struct LastAppliedConfig {
  std::optional<BypassCidrs> bypass_cidrs;
  std::optional<RelayCatalogDocument> sdr_relay_catalog;
  std::optional<ChaosConfigUpdate> chaos;
};

// True for a change event (applied or ignored), false for a snapshot, or an error
// text that ends the connection. `session` is the connection's, for the
// packet-analysis policy.
[[nodiscard]] std::expected<bool, std::string> handle_config_websocket_message(ConfigEventsState& events,
                                                                               std::string_view text,
                                                                               const state::ApiSessionRef& session);

// Converts and publishes; none published on a conversion failure, whose text is returned.
[[nodiscard]] std::expected<void, std::string> apply_sdr_relay_catalog_change(
    ConfigEventsState& events, const tolv::api::v1::SdrRelayCatalog* catalog);
void apply_chaos_config_change(ConfigEventsState& events, std::uint64_t revision,
                               const corvan::admin::runtime::v1::ChaosConfig* config);

// Publishes what differs from `last`, then records it. A catalogue that cannot be
// converted keeps the last one (neither published nor recorded) and is returned as
// the error text; bypass ranges and chaos still go out.
[[nodiscard]] std::expected<void, std::string> apply_polled_config(
    ConfigEventsState& events, BypassCidrs bypass_cidrs,
    const tolv::api::v1::SdrRelayCatalog* catalog, const tolv::api::v1::ClientChaosConfigState* chaos,
    LastAppliedConfig& last);

}  // namespace tolv::control_plane
