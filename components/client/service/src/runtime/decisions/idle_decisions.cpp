/*
 * Removes flows whose two directions have both been quiet for `idle_ms` and clears a destination's
 * forwarding decision only when no other flow to the same host is still active.
 * partition_idle_flows splits the table in one pass into idle addresses and a set of active hosts
 * with the port set to 0; clear_idle_forwarding_decision first checks, without allocating, whether
 * any flow is idle at all. A decision is cleared by its id, so one replaced since is left alone.
 */
#include "runtime/decisions/idle_decisions.hpp"

#include <algorithm>

#include "logging/log.hpp"
#include "state/client_core_state.hpp"
#include "state/route_lookups.hpp"

namespace tolv::runtime {

namespace {

// Zeroing the port lets flows that differ only by port map to the same host, while IPv4 stays
// IPv4.
util::SocketAddress host_of(const util::SocketAddress& flow) {
  if (const auto v4 = flow.v4_bits()) return util::SocketAddress::v4(*v4, 0);
  return util::SocketAddress::v6(flow.v6_octets(), 0);
}

// An empty optional compares below any stamp, so max picks the later direction and is empty only
// when neither moved. Example: 40 s quiet against 30000 ms is idle.
bool flow_idle(const FlowStats& flow, Instant now, std::uint64_t idle_ms) {
  const std::optional<Instant> last = std::max(flow.last_outbound_at, flow.last_return_at);
  return !last || whole_millis(now - *last) >= idle_ms;
}

}  // namespace

bool IdleFlowPartition::host_active(const util::SocketAddress& flow) const {
  return active_hosts.contains(host_of(flow));
}

IdleFlowPartition partition_idle_flows(const SocketAddressMap<FlowStats>& flows, Instant now,
                                       std::uint64_t idle_ms) {
  // The table's own seeded hash: hosts are chosen by the outside as much as flows are.
  IdleFlowPartition out{{}, decltype(IdleFlowPartition::active_hosts)(0, flows.hash_function())};
  // An empty table returns the partition unchanged, with nothing reserved.
  if (flows.empty()) return out;
  // Both containers reserve the table size, since every flow may fall on one side.
  out.idle.reserve(flows.size());
  out.active_hosts.reserve(flows.size());
  for (const auto& [destination, flow] : flows) {
    if (flow_idle(flow, now, idle_ms)) {
      out.idle.push_back(destination);
    } else {
      out.active_hosts.insert(host_of(destination));
    }
  }
  return out;
}

void clear_idle_forwarding_decision(state::ClientCoreState& state, RuntimeContext& ctx, Instant now,
                                    std::uint64_t idle_ms) {
  // Most sweeps find every flow active: the partition, which allocates, is built only
  // when one is idle.
  if (std::none_of(ctx.flows.begin(), ctx.flows.end(),
                   [&](const auto& entry) { return flow_idle(entry.second, now, idle_ms); })) {
    return;
  }
  const IdleFlowPartition flows = partition_idle_flows(ctx.flows, now, idle_ms);
  for (const auto& destination : flows.idle) {
    ctx.flows.erase(destination);
    // The flow is erased regardless; only the decision survives when its host still has an active
    // flow.
    if (flows.host_active(destination)) continue;
    const auto decision = state::destination_decision_id(state, destination);
    // The id read just before is the one cleared, and the log is written only when the clear
    // succeeds.
    if (decision && state.routes().clear_forwarding_decision(destination, *decision)) {
      TOLV_INFO("tolv_service::runtime", "idle forwarding decision cleared", {{"dest", destination.to_string()}});
    }
  }
}

}  // namespace tolv::runtime
