#pragma once

// What the route-activation tests share: a context on a manual clock, game
// addresses and waiting session handles.

#include <chrono>
#include <memory>

#include "packet_analysis/packet_analysis_recorder.hpp"
#include "packet_analysis/packet_capture.hpp"
#include "state/client_core_state.hpp"
#include "runtime/data_plane/runtime_context.hpp"
#include "state/clock.hpp"

namespace tolv::runtime::testing {

inline util::SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return util::SocketAddress::v4({a, b, c, d}, port);
}

inline util::SocketAddress v6_destination(std::uint16_t port) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = 0x20;
  bytes[1] = 0x01;
  bytes[15] = 1;
  return util::SocketAddress::v6(bytes, port);
}

struct ContextFixture {
  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  RuntimeContext ctx = new_runtime_context(clock);

  void advance(std::chrono::nanoseconds step) { clock->advance(step); }
  Instant now() const { return clock->now(); }
};

// A recorder waiting in the context's pending queue (which it creates).
inline std::shared_ptr<SessionHandle> queue_session_handle(RuntimeContext& ctx, Instant base) {
  if (!ctx.pending_session_handles) {
    ctx.pending_session_handles = std::make_shared<packet_analysis::CaptureReadyQueue>(packet_analysis::kReadyQueueCapacity);
  }
  auto handle = packet_analysis::new_packet_capture(packet_analysis::CaptureOrigin{.monotonic_anchor = base}, std::make_shared<packet_analysis::StartupHistory>(packet_analysis::kStartupHistoryCapacity));
  ctx.pending_session_handles->push(std::weak_ptr<SessionHandle>(handle));
  return handle;
}

// Packet analysis on for a signed-in user, as an accepted enabled policy leaves it:
// new traffic sessions get captures.
inline void enable_packet_analysis(state::ClientCoreState& state) {
  auto recorder = state.sessions().packet_analysis().lock();
  recorder->identity = packet_analysis::PacketAnalysisIdentity{"https://api", "user-1"};
  recorder->mode = packet_analysis::kModeEnabled;
  packet_analysis::reconcile_captures(*recorder, state.clock());
}

}  // namespace tolv::runtime::testing
