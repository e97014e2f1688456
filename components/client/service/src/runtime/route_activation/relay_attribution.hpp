#pragma once
// Which relay route carries a flow: copied into the flow's record after each
// overlay send and logged once per flow, and the one-line summary of all
// relay flows.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/data_plane/runtime_context.hpp"

namespace tolv::runtime {

// Copies the route's attribution into the flow's record (skipped when it is
// the route object copied last time) and, the first time for the flow, logs
// DEBUG "cs2 relay route available" and INFO "cs2 packet routed". The flow's
// `route_label` is then the route's session id, one shared text per distinct
// id in the run, so that the route statistics count by object.
void note_flow_relay_route(RuntimeContext& ctx, const util::SocketAddress& destination,
                           const std::shared_ptr<const state::OverlayRouteRecord>& route);

// DEBUG "sdr demo status" over the flows that have a relay POP.
void log_sdr_demo_status(const RuntimeContext& ctx, std::string_view reason);

// Two decimals, or "none".
std::string format_optional_ms(const std::optional<double>& value);
// The first five texts in byte order.
std::vector<std::string> sample_texts(const std::set<std::string>& texts);

}  // namespace tolv::runtime
