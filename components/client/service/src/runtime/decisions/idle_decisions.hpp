#pragma once
// Forwarding decisions of destinations that went quiet are dropped, so that
// the next packet decides anew.

#include <cstdint>

#include "runtime/data_plane/runtime_context.hpp"

namespace tolv::state {
class ClientCoreState;
}

namespace tolv::runtime {

// A flow is idle when neither direction moved for `idle_ms` (monotonic ages;
// a flow that never moved is idle); a destination keeps its decision while
// any of its flows is active. A decision replaced meanwhile stays.
void clear_idle_forwarding_decision(state::ClientCoreState& state, RuntimeContext& ctx, Instant now,
                                    std::uint64_t idle_ms);

}  // namespace tolv::runtime
