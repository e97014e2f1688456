#pragma once
// Forwarding decisions of destinations that went quiet are dropped, so that
// the next packet decides anew.

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "runtime/data_plane/runtime_context.hpp"

namespace tolv::state {
class ClientCoreState;
}

namespace tolv::runtime {

// The flow table split for one idle sweep.
struct IdleFlowPartition {
  // Every idle flow's full socket address, in the table's order.
  std::vector<util::SocketAddress> idle;
  // The hosts with at least one active flow, as addresses with port, flow
  // information and scope id 0. An IPv4 address and its IPv4-mapped IPv6
  // form are different hosts.
  std::unordered_set<util::SocketAddress, state::SeededSocketAddressHash> active_hosts;

  // Whether the host of `flow` still has an active flow.
  bool host_active(const util::SocketAddress& flow) const;
};

// One pass over the flow table. A flow is idle when neither direction moved
// for `idle_ms` (monotonic ages as the table holds them; a flow that never
// moved is idle, one stamped after `now` has age 0). Reads no clock and
// changes nothing.
IdleFlowPartition partition_idle_flows(const SocketAddressMap<FlowStats>& flows, Instant now,
                                       std::uint64_t idle_ms);

// Drops the idle flows; a destination keeps its decision while any flow to
// its host is active. A decision replaced meanwhile stays.
void clear_idle_forwarding_decision(state::ClientCoreState& state, RuntimeContext& ctx, Instant now,
                                    std::uint64_t idle_ms);

}  // namespace tolv::runtime
