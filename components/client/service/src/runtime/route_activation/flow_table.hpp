#pragma once

// Counting operations of the flow table. Each creates the destination's
// record on first use; none fails. They run on the data-plane loop's task.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "runtime/roads/overlay_send_outcome.hpp"
#include "runtime/data_plane/runtime_context.hpp"

namespace tolv::runtime {

// The destination's record, created with the next flow id when missing.
FlowStats& flow_entry(RuntimeContext& ctx, const util::SocketAddress& destination);
// The record or null, without creating one.
FlowStats* find_flow(RuntimeContext& ctx, const util::SocketAddress& destination);
const FlowStats* find_flow(const RuntimeContext& ctx, const util::SocketAddress& destination);

// A captured game packet (at most 2048 bytes). The first packet of an
// accounting period takes the baseline and claims a waiting session handle.
// Answers the flow's live session handle.
// Offers a reply of the game server to its flow's wire-statistics capture, if any.
void observe_inbound_gns_wire_stats(RuntimeContext& ctx, const util::SocketAddress& game_server,
                                    std::span<const std::uint8_t> payload);
std::shared_ptr<SessionHandle> mark_flow_routed(RuntimeContext& ctx, const util::SocketAddress& destination,
                                                std::span<const std::uint8_t> packet, Instant captured_at);

// A direct send; route-request and route-provider fallback reasons (12-17)
// count as fallbacks.
void count_flow_event(RuntimeContext& ctx, const util::SocketAddress& destination, std::uint64_t length,
                      std::optional<std::uint8_t> reason);
void count_flow_drop(RuntimeContext& ctx, const util::SocketAddress& destination, std::uint64_t length);
std::shared_ptr<SessionHandle> count_flow_return(RuntimeContext& ctx, const util::SocketAddress& destination,
                                                 std::uint64_t sequence, std::uint64_t length);
// count_flow_return, then the observation of a return frame dropped on arrival.
void record_flow_return(RuntimeContext& ctx, const util::SocketAddress& destination, const util::SocketAddress& peer,
                        std::uint64_t sequence, std::uint64_t length, Instant received_at,
                        std::uint8_t copy_index);
void count_flow_injected(RuntimeContext& ctx, const util::SocketAddress& destination,
                         std::optional<std::uint64_t> sequence, std::uint64_t length);
// A game packet taken onto the overlay path.
void count_overlay_game_packet(RuntimeContext& ctx, const util::SocketAddress& destination, std::uint64_t sequence,
                               std::uint64_t length);
void add_overlay_send_counts(RuntimeContext& ctx, const util::SocketAddress& destination,
                             const OverlaySendOutcome& outcome);
void record_flow_return_injected(RuntimeContext& ctx, const util::SocketAddress& destination,
                                 std::optional<std::uint64_t> sequence, std::uint64_t length);

// The live session handle that accounts for the destination's packets.
std::shared_ptr<SessionHandle> session_metrics_for_flow(RuntimeContext& ctx, const util::SocketAddress& destination);

// A session handle is in use while its recording has not ended.
bool session_handle_active(const SessionHandle& handle);
// Whether some flow still holds a live handle in use.
bool any_flow_session_handle_active(const RuntimeContext& ctx);

}  // namespace tolv::runtime
