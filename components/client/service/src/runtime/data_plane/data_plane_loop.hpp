#pragma once
// Inside the data-plane task: the state one run of the loop owns and the
// handlers that share it. Only the loop's task touches any of it.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "client/measurement/event_rate_limiter.hpp"
#include "interceptor/captured_packet.hpp"
#include "interceptor/io_error.hpp"
#include "runtime/data_plane/data_plane.hpp"
#include "runtime/roads/overlay_copy_plan.hpp"
#include "runtime/roads/return_road.hpp"
#include "transport/outbound_wake.hpp"
#include "transport/overlay_data.hpp"

namespace tolv::runtime {

struct OutboundCopyCounters {
  std::uint32_t sent_now = 0;
  std::uint32_t sent_ok = 0;
  std::uint32_t scheduled = 0;
  std::uint32_t chaos_dropped = 0;
  std::uint32_t not_sent = 0;
};

// The overlay datagram in the receive buffer, or the receive error.
struct OverlayReceive {
  std::size_t length = 0;
  util::SocketAddress source;
  std::error_code error;
};

struct LoopState {
  explicit LoopState(DataPlaneInputs& inputs);
  LoopState(DataPlaneInputs& inputs, std::pair<DecisionSender, DecisionReceiver> decisions);

  DataPlaneInputs& in;
  state::ClientCoreState& state;
  RuntimeContext& ctx;
  interceptor::Interceptor& interceptor;
  overlay_socket::OverlaySocket& socket;
  std::unique_ptr<DataPlaneSchedulers> schedulers;
  std::unique_ptr<transport::OutboundWake> wake;
  perf::HotPathLatencyStats histograms;
  // Room for the largest frame, so no return payload is cut short.
  std::array<std::uint8_t, transport::kMaxOverlayFrameLength> receive_buffer{};
  // The second datagram of a read that took two, handed on by the next call.
  std::array<std::uint8_t, transport::kMaxOverlayFrameLength> held_buffer{};
  std::optional<overlay_socket::ReceivedSlot> held_datagram;
  RefusalThrottle throttle = new_refusal_throttle();
  ReceiveErrorCounters receive_errors;
  UnstampedReturnGuard unstamped;
  measurement::EventRateLimiter direct_reply_unknown_limiter;
  DecisionSender decision_tx;
  DecisionReceiver decision_rx;

  // The current event's payloads.
  std::optional<ForwardingDecision> decision;
  std::optional<std::expected<interceptor::CapturedPacket, interceptor::IoError>> packet;
  OverlayReceive datagram;
  Instant event_start{};

  // Per-packet scratch.
  ForwardingPlan plan;
  OutboundCopyCounters copies;
  std::array<std::uint8_t, transport::kMaxOverlayFrameLength> frame{};
  Instant send_start{};
};

std::uint64_t now_unix_ms(const state::ClientCoreState& state);
// With --record-flow-stats: the flow summary when ten seconds have passed.
void check_flow_stats(LoopState& loop);

// Observations of one flow's packets, when its recorder is open. The
// packet's own observation without a sequence of its own: (recorded, the
// number given to it).
std::pair<bool, std::uint64_t> record_route_packet_observation(const std::shared_ptr<SessionHandle>& flow_recorder,
                                                               Instant captured_at,
                                                               const util::SocketAddress& destination);
packet_analysis::PacketObservation packet_observation(const util::SocketAddress& game_server, std::uint32_t direction,
                                                      std::uint32_t stage, std::uint32_t outcome);

// Outbound road.
boost::asio::awaitable<void> handle_packet(LoopState& loop, const interceptor::CapturedPacket& packet);
boost::asio::awaitable<void> send_overlay_copies(LoopState& loop, const interceptor::CapturedPacket& packet,
                                                 std::shared_ptr<SessionHandle> flow_recorder,
                                                 const std::shared_ptr<const state::OverlayRouteRecord>& route,
                                                 std::uint64_t sequence);
boost::asio::awaitable<void> handle_outbound_due(LoopState& loop);
// The current traffic session's lateness recorder when it measures
// `destination` (every part of the address equal), else none.
state::LatenessRecorderRef send_lateness_recorder_for(const state::ClientCoreState& state,
                                                      const util::SocketAddress& destination);

// Return road. An error ends the loop.
boost::asio::awaitable<std::expected<void, DataPlaneError>> handle_overlay_datagram(LoopState& loop);
boost::asio::awaitable<void> handle_return_due(LoopState& loop);

}  // namespace tolv::runtime
