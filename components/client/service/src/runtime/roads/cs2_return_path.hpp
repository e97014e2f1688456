#pragma once
// Whether a Counter-Strike 2 relay flow works both ways, inferred from the
// flow's own counters: its first forwarded packets, the first reply back over
// the overlay, the first reply handed to the game, and enough traffic to call
// the relay active. Each milestone is logged once; the loop calls these only
// with --record-flow-stats. A destination without a relay route is left alone.

#include "runtime/data_plane/runtime_context.hpp"

namespace tolv::runtime {

// After a game packet went out over the overlay: INFO "cs2 relay packet
// forwarded" for the run's first relay flow with 4 packets, then DEBUG lines
// every 128 packets or 5 seconds.
void forward_cs2_relay_packet(RuntimeContext& ctx, const util::SocketAddress& destination);
// After an overlay reply was counted.
void log_cs2_return_observed(RuntimeContext& ctx, const util::SocketAddress& destination);
// After a reply was injected into the game; also infers the active relay
// (32 packets out, 16 replies in).
void observe_cs2_return(RuntimeContext& ctx, const util::SocketAddress& destination);
// Once per run: a reply came back over the overlay and one reached the game.
void note_cs2_return_path_ready(RuntimeContext& ctx, const util::SocketAddress& destination);

}  // namespace tolv::runtime
