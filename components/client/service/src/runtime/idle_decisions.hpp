#pragma once
// Forwarding decisions of destinations that went quiet are dropped, so that
// the next packet decides anew.

#include <cstdint>

#include "runtime/runtime_context.hpp"

namespace tolv::state {
class ClientCoreState;
}

namespace tolv::runtime {

// A flow is idle when neither direction moved for `idle_ms`; a destination
// keeps its decision while any of its flows is active.
void clear_idle_forwarding_decision(state::ClientCoreState& state, RuntimeContext& ctx, std::uint64_t now_unix_ms,
                                    std::uint64_t idle_ms);

}  // namespace tolv::runtime
