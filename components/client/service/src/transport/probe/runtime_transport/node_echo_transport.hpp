#pragma once

// The node-echo flavour of the runtime probe transport: its own UDP socket
// sends one 64-byte node-echo request per logical probe straight to one node
// and reads the node's replies. Attempts are records of a fixed table, reply
// correlation is the node-echo correlation table's, and with the late flag
// answered and expired attempts are kept so that duplicate and late replies
// can be told. Owned by one task; everything is sized when it opens.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "networking/probe-runtime/correlation.hpp"
#include "networking/probe-runtime/flow_frame.hpp"
#include "networking/probe-runtime/probe_transport.hpp"
#include "rt/alarm_hub.hpp"
#include "rt/clock.hpp"
#include "rt/select.hpp"
#include "transport/probe/runtime_transport/drive_forms.hpp"
#include "transport/probe/runtime_transport/probe_target.hpp"
#include "transport/probe/runtime_transport/socket_readiness.hpp"

namespace tolv::runtime_transport {

using probe_runtime::CopyOutcome;
using probe_runtime::Instant;
using probe_runtime::LogicalSequence;
using probe_runtime::ProbeFlowError;
using probe_runtime::ProbeTransportError;

struct NodeEchoOpening {
  util::Duration cadence;
  util::Duration response_timeout;
  std::uint64_t rate_limit = 0;
  std::uint64_t attempt_limit = 0;  // 0: none
  util::SocketAddress target;
  bool track_late = false;
};

struct NodeEchoAttempt {
  enum class Occupancy : std::uint8_t { Vacant, Present, Registered };
  enum class State : std::uint8_t { PendingSend, Sent, Answered, Expired };
  Occupancy occupancy = Occupancy::Vacant;
  std::size_t entry_index = 0;
  std::uint64_t generation = 0;
  State state = State::PendingSend;
  std::optional<Instant> deadline;
  util::SocketAddress target;
  LogicalSequence sequence = 0;
  std::optional<probe_runtime::SendPermit> permit;
  bool send_attempted = false;

  bool pending() const {
    return occupancy != Occupancy::Vacant && (state == State::PendingSend || state == State::Sent);
  }
};

class NodeEchoTransport final : public probe_runtime::ProbeTransport {
 public:
  ~NodeEchoTransport() override;

  // ProbeTransport
  probe_runtime::KeptFlowTiming flow_timing() const override { return frame_.timing(); }
  bool probe_transport_idle() const override;
  probe_runtime::DriveStep drive_probe_transport() override;
  boost::asio::awaitable<probe_runtime::StreamingDriveStep> drive_probe_transport_streaming() override;
  boost::asio::awaitable<probe_runtime::ProbeStart> start_probe_fanout(LogicalSequence sequence) override;

  probe_runtime::ProbeStart start_logical_probe(LogicalSequence sequence);
  // Attempts waiting to be sent or waiting for their reply.
  std::size_t pending_attempt_count() const;
  // Attempts whose first send was tried (saturating).
  std::uint64_t attempted_sends() const { return attempted_sends_; }
  std::size_t attempt_capacity() const { return attempts_.size(); }
  std::size_t correlation_capacity() const { return table_.capacity(); }
  util::SocketAddress local_address() const;
  // From now on the attempts' deadlines wake through this hub (one timer for
  // many flows) instead of a timer of the transport's own. Before the first
  // drive step.
  void wake_deadlines_through(std::shared_ptr<rt::AlarmHub> hub);
  // Test seam: the correlation table, to exhaust its wire sequences.
  probe_runtime::CorrelationTable& correlation_table_for_test() { return table_; }

 private:
  friend boost::asio::awaitable<std::expected<std::unique_ptr<NodeEchoTransport>, ProbeFlowError>>
  open_node_echo_transport(NodeEchoOpening, std::shared_ptr<const rt::Clock>);

  NodeEchoTransport(boost::asio::ip::udp::socket socket, probe_runtime::ProbeFlowFrame frame, std::size_t slots,
                    probe_runtime::CorrelationTable table, NodeEchoOpening opening,
                    std::shared_ptr<const rt::Clock> clock);

  DriveTurn step();
  std::expected<std::optional<CopyOutcome>, ProbeTransportError> send_node_echo_attempt();
  std::optional<CopyOutcome> receive_and_match(bool& failed);
  std::optional<CopyOutcome> reap_expired_node_echo(std::size_t index);
  void send_started_attempt();
  bool release_node_echo_attempt(std::size_t index);
  void make_vacant(NodeEchoAttempt& record);
  void forget_kept(std::size_t index);
  std::expected<std::optional<probe_runtime::SendPermit>, ProbeTransportError> reserve_fanout_permits(
      std::uint16_t count);

  boost::asio::ip::udp::socket socket_;
  probe_runtime::ProbeFlowFrame frame_;
  std::vector<NodeEchoAttempt> attempts_;
  std::unique_ptr<probe_runtime::ProbeSlotCell[]> cells_;
  std::atomic<std::uint64_t> high_water_{0};
  std::vector<std::size_t> kept_;
  std::shared_ptr<probe_runtime::SendBudget> budget_;
  probe_runtime::CorrelationTable table_;
  util::Duration response_timeout_;
  std::array<std::uint8_t, 64> request_{};
  bool track_late_;
  std::uint64_t attempted_sends_ = 0;
  util::SocketAddress target_;
  std::shared_ptr<const rt::Clock> clock_;

  SocketReadiness writable_{boost::asio::socket_base::wait_write};
  SocketReadiness readable_{boost::asio::socket_base::wait_read};
  std::optional<rt::WakeAlarm> alarm_;  // a source of select_, so declared before it
  DrivePlan plan_;  // a source of select_, so declared before it
  rt::Select select_;
  std::size_t write_branch_ = 0;
  std::size_t read_branch_ = 0;
  std::size_t deadline_branch_ = 0;
  std::size_t replan_branch_ = 0;
  // A send failure of a start, reported by the next drive step.
  std::optional<ProbeTransportError> held_failure_;
};

// Binds "0.0.0.0:0" or "[::]:0" by the target's family (no socket option is
// changed) and sizes every table for the flow's correlation capacity. Timers
// and instants follow `clock`, which must be the monotonic clock the
// run-time's timers use.
boost::asio::awaitable<std::expected<std::unique_ptr<NodeEchoTransport>, ProbeFlowError>> open_node_echo_transport(
    NodeEchoOpening opening, std::shared_ptr<const rt::Clock> clock);
// The entry the direct legs use.
boost::asio::awaitable<std::expected<std::unique_ptr<NodeEchoTransport>, ProbeFlowError>>
connect_node_echo_transport(NodeEchoOpening opening, std::shared_ptr<const rt::Clock> clock);

}  // namespace tolv::runtime_transport
