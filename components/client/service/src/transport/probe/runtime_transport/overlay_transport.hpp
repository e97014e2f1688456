#pragma once

// The overlay flavour of the runtime probe transport: every logical probe
// leaves as one or more 64-byte overlay probe requests over the data plane's
// overlay socket towards the entry nodes of overlay routes; the replies come
// back through the data plane and the overlay probe registry, which hands
// every copy's outcome to this transport through its result channel. In
// mitigated mode a probe imitates the data plane's loss mitigation (up to
// three copies, the last delayed, every copy timed from the probe's start).
// Every copy passes the chaos configuration's outbound loss and delay.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "networking/probe-runtime/flow_frame.hpp"
#include "networking/probe-runtime/probe_transport.hpp"
#include "rt/alarm_hub.hpp"
#include "rt/clock.hpp"
#include "rt/select.hpp"
#include "state/sessions/active_route.hpp"
#include "transport/probe/overlay/overlay_probe_registry.hpp"
#include "transport/probe/runtime_transport/drive_forms.hpp"
#include "transport/probe/runtime_transport/probe_target.hpp"
#include "transport/probe/runtime_transport/socket_readiness.hpp"

namespace tolv::state {
class ClientCoreState;
}

namespace tolv::runtime_transport {

using probe_runtime::Instant;
using probe_runtime::LogicalSequence;
using probe_runtime::ProbeFlowError;
using probe_runtime::ProbeTransportError;

struct OverlayCopyMode {
  enum class Mode : std::uint8_t { Plain, Mitigated };
  Mode mode = Mode::Plain;
  std::uint8_t active_index = 0;  // 0 or 1
  bool single_path = false;
  // Carried into the transport; not read here.
  std::uint64_t first_value = 0;
  std::uint64_t second_value = 0;
};

struct OverlayOpening {
  std::vector<ProbeTarget> targets;
  util::Duration cadence;
  util::Duration response_timeout;
  std::uint64_t rate_limit = 0;
  std::uint64_t attempt_limit = 0;  // 0: none
  bool track_late = false;
  OverlayCopyMode copy_mode{};
  bool stamp = false;
};

using SharedUdpSocket = std::shared_ptr<boost::asio::ip::udp::socket>;

class OverlayTransport final : public probe_runtime::ProbeTransport {
 public:
  struct CopyRecord;
  ~OverlayTransport() override;

  // ProbeTransport
  probe_runtime::KeptFlowTiming flow_timing() const override { return frame_.timing(); }
  bool probe_transport_idle() const override;
  probe_runtime::DriveStep drive_probe_transport() override;
  boost::asio::awaitable<probe_runtime::StreamingDriveStep> drive_probe_transport_streaming() override;
  boost::asio::awaitable<probe_runtime::ProbeStart> start_probe_fanout(LogicalSequence sequence) override;

  probe_runtime::ProbeStart start_logical_probe(LogicalSequence sequence);
  // Live copies plus completions queued for the drive step.
  std::size_t pending_attempt_count() const;
  // Sends every copy ready to send; only a full result channel is an error.
  std::expected<void, ProbeTransportError> send_overlay_probe_copies();
  // Acts on at most one copy whose deadline has passed.
  std::expected<bool, ProbeTransportError> expire_overlay_probe_copy(Instant now);

  std::size_t copy_capacity() const;
  std::size_t target_count() const { return frame_.target_count(); }
  std::uint64_t attempted_copies() const { return attempted_copies_; }
  const OverlayCopyMode& copy_mode() const { return copy_mode_; }
  // The copy delay of the last probe in milliseconds (0 with the delayed copy off).
  std::uint32_t last_copy_delay_ms() const { return last_copy_delay_ms_; }
  // Lateness of delayed copies goes to the recorder of this traffic session.
  void set_traffic_session_key(std::string key) { traffic_session_key_ = std::move(key); }
  // Sees every copy outcome before the flow folds it; replaces the one before.
  using CopyObserver = std::function<void(const probe_runtime::CopyOutcome&)>;
  void set_copy_observer(CopyObserver observer) { observer_ = std::move(observer); }
  // The logical sequence and instant of the last copy written to the socket.
  struct WireSend {
    LogicalSequence sequence = 0;
    Instant at{};
  };
  const std::optional<WireSend>& last_wire_send() const { return last_wire_send_; }
  // While held, replies wait in the result channel for the next drive step
  // that runs anyway instead of waking a waiting one each; their receive
  // instants are stamped on arrival, so only their delivery waits. Letting go
  // wakes a waiting step when replies are queued.
  void hold_replies(bool hold);
  // From now on the copies' deadlines wake through this hub (one timer for
  // many flows, on its task's executor) instead of a timer of the transport's
  // own on the socket's executor. Before the first drive step.
  void wake_deadlines_through(std::shared_ptr<rt::AlarmHub> hub);

 private:
  friend std::expected<std::unique_ptr<OverlayTransport>, ProbeFlowError> open_overlay_probe_transport(
      std::shared_ptr<overlay_probe::OverlayProbeRegistry>, SharedUdpSocket, std::shared_ptr<state::ClientCoreState>,
      OverlayOpening, std::shared_ptr<const rt::Clock>);
  struct PacketBuffer {
    std::array<std::uint8_t, 64> packet{};
    std::uint64_t copy_key = 0;
    std::optional<std::size_t> record;
  };

  OverlayTransport(std::shared_ptr<overlay_probe::OverlayProbeRegistry> registry,
                   overlay_probe::RegistryReservation reservation, SharedUdpSocket socket,
                   std::shared_ptr<state::ClientCoreState> state, probe_runtime::ProbeFlowFrame frame,
                   std::vector<ProbeTarget> targets, std::size_t copies, std::size_t slots, OverlayOpening opening,
                   std::shared_ptr<const rt::Clock> clock);

  DriveTurn step();
  std::expected<void, ProbeTransportError> start_copies(LogicalSequence s, probe_runtime::SendPermit& permit,
                                                        std::span<probe_runtime::FanoutStartEntry> entries);
  void release_record(std::size_t index);
  void release_overlay_copy(LogicalSequence s, std::uint16_t copy_index);
  std::expected<void, ProbeTransportError> fail_copy(std::size_t index, IoErrorParts parts, const char* message);
  std::optional<Instant> earliest_copy_deadline() const;
  void send_started_copies();

  std::shared_ptr<overlay_probe::OverlayProbeRegistry> registry_;
  overlay_probe::RegistryReservation reservation_;
  SharedUdpSocket socket_;
  std::shared_ptr<state::ClientCoreState> state_;
  probe_runtime::ProbeFlowFrame frame_;
  std::vector<ProbeTarget> targets_;
  OverlayCopyMode copy_mode_;
  util::Duration response_timeout_;
  std::vector<CopyRecord> records_;
  std::vector<std::size_t> free_;
  std::vector<PacketBuffer> buffers_;
  std::shared_ptr<overlay_probe::OverlayFlowShared> shared_;
  std::optional<overlay_probe::CompletionReceiver> results_;
  std::shared_ptr<probe_runtime::SendBudget> budget_;
  std::uint64_t attempted_copies_ = 0;
  bool stamp_;
  bool track_late_;
  std::optional<std::string> traffic_session_key_;
  LogicalSequence last_sequence_ = 0;
  std::uint64_t last_setting_word_ = 0;
  std::uint32_t last_copy_delay_ms_ = 0;
  std::shared_ptr<const rt::Clock> clock_;
  CopyObserver observer_;
  std::optional<WireSend> last_wire_send_;

  SocketReadiness writable_{boost::asio::socket_base::wait_write};
  std::optional<rt::WakeAlarm> alarm_;  // a source of select_, so declared before it
  DrivePlan plan_;  // a source of select_, so declared before it
  rt::Select select_;
  std::size_t result_branch_ = 0;
  std::size_t write_branch_ = 0;
  std::size_t timer_branch_ = 0;
  std::size_t replan_branch_ = 0;
  // A send failure of a start, reported by the next drive step.
  std::optional<ProbeTransportError> held_failure_;
  bool replies_held_ = false;
};

// Nothing stays registered after a failed opening.
std::expected<std::unique_ptr<OverlayTransport>, ProbeFlowError> open_overlay_probe_transport(
    std::shared_ptr<overlay_probe::OverlayProbeRegistry> registry, SharedUdpSocket overlay_socket,
    std::shared_ptr<state::ClientCoreState> state, OverlayOpening opening, std::shared_ptr<const rt::Clock> clock);

}  // namespace tolv::runtime_transport
