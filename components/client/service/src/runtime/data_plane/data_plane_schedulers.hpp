#pragma once

// The three schedulers one run of the data-plane loop owns: delayed outbound
// overlay copies (in fixed packet slots), return packets held back by chaos,
// and overlay probe replies held back by chaos. All storage is allocated
// when the group is built; nothing grows or allocates per packet. Owned and
// touched only by the loop task.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "networking/overlay-protocol/delayed_packet.hpp"
#include "networking/overlay-protocol/scheduler.hpp"
#include "packet_analysis/packet_capture.hpp"
#include "state/sessions/active_route.hpp"
#include "transport/chaos_emulation.hpp"
#include "util/socket_address.hpp"

namespace tolv::state {
class ClientCoreState;
}

namespace tolv::runtime {

inline constexpr std::size_t kSchedulerCapacity = 4096;
inline constexpr std::size_t kOverlayHeaderLength = 32;
inline constexpr std::size_t kMaxGamePayload = 2048;
inline constexpr std::size_t kDelayedFrameCapacity = kOverlayHeaderLength + kMaxGamePayload;

// A scheduled overlay copy: the frame, where it goes and what to account.
struct DelayedPacket {
  std::array<std::uint8_t, kDelayedFrameCapacity> frame_buffer{};
  std::size_t length = 0;
  util::SocketAddress node;
  std::uint8_t copy_index = 0;
  std::uint64_t route_id = 0;
  std::uint64_t sequence = 0;
  overlay_protocol::Deadline deadline{};
  // The traffic session's recorder when it measures this destination.
  state::LatenessRecorderRef lateness;
  std::optional<packet_analysis::InFlightPacketRecord> observation;

  // The first `length` bytes; a longer length is a defect
  // (overlay_protocol::SchedulerInvariantViolation).
  std::span<const std::uint8_t> frame() const;
};

// A return packet waiting to be re-injected into the game.
struct DelayedReturn {
  util::SocketAddress game_server;
  util::SocketAddress local_game;
  std::uint64_t sequence = 0;
  std::uint32_t hold_ms = 0;
  bool ordered = false;
  std::array<std::uint8_t, kMaxGamePayload> payload{};
  std::size_t length = 0;
  std::optional<packet_analysis::InFlightPacketRecord> observation;
};

struct DataPlaneSchedulers {
  explicit DataPlaneSchedulers(std::shared_ptr<const state::ClientCoreState> state);

  overlay_protocol::DelayedPacketScheduler<DelayedPacket> outbound{kSchedulerCapacity};
  overlay_protocol::DeadlineScheduler<DelayedReturn> returns{kSchedulerCapacity};
  transport::ProbeReplyScheduler probe_replies{kSchedulerCapacity};
  // Read by the probe-reply path for the chaos state.
  std::shared_ptr<const state::ClientCoreState> state;

  // Hands every probe reply due at `now` to the probe transport as if it had
  // just arrived; stops at the first one not yet due.
  void release_due_probe_replies(overlay_protocol::Deadline now, transport::OverlayProbeReplyHandler& handler);
  overlay_protocol::Deadline probe_reply_next_deadline(overlay_protocol::Deadline now) const {
    return probe_replies.next_deadline(now);
  }
  // After a capture-setting change: nothing scheduled before it is sent.
  void clear();
};

// The loop builds it at the start of each run, right before its outbound
// delay timer.
std::unique_ptr<DataPlaneSchedulers> new_outbound_scheduler(std::shared_ptr<const state::ClientCoreState> state);

}  // namespace tolv::runtime
