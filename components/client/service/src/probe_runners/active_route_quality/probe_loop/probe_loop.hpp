#pragma once

// The continuous probe loop of one transport: one logical attempt per
// cadence tick while the token allows, every started attempt and every
// transport outcome forwarded to the owner over a bounded channel, then a
// drain of outstanding replies of at most 200 ms.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "networking/probe-runtime/probe_transport.hpp"
#include "probe_runners/active_route_quality/probe_loop/probe_path_state.hpp"
#include "rt/alarm_hub.hpp"
#include "rt/cancellation.hpp"
#include "rt/mpsc.hpp"
#include "rt/ready_flag.hpp"
#include "util/duration.hpp"

namespace tolv::runtime_transport {
class OverlayTransport;
class NodeEchoTransport;
}  // namespace tolv::runtime_transport

namespace tolv::probe_runners::active_route_quality {

inline constexpr std::size_t kProbeEventCapacity = 1024;
inline constexpr std::chrono::milliseconds kLoopDrain{200};
// The loops' owners take their events in batches this far apart, not one
// wake-up per event.
inline constexpr std::chrono::milliseconds kEventBatch{100};

using ProbeEventSender = rt::mpsc::Sender<ActiveProbeEvent>;
using ProbeEventReceiver = rt::mpsc::Receiver<ActiveProbeEvent>;

// What the loop needs of a transport, over either flavour.
class LoopTransport {
 public:
  virtual ~LoopTransport() = default;
  virtual boost::asio::awaitable<probe_runtime::StreamingDriveStep> drive() = 0;
  // Sends what it starts; a drive() waiting meanwhile is kept informed by the
  // transport itself.
  virtual boost::asio::awaitable<probe_runtime::ProbeStart> start(std::uint64_t seq) = 0;
  virtual bool has_pending() const = 0;
  // The instant of the transport's last wire send when it belongs to `seq`.
  virtual std::optional<Instant> last_send_of(std::uint64_t seq) const = 0;
  // Lateness of the transport's copies belongs to this traffic session.
  virtual void label_traffic_session(const std::string& traffic_session_id) = 0;
  // Between ticks the loop needs replies no sooner than its next tick: a
  // transport that can keep them queued with their arrival instants may hold
  // them until the loop takes them in with step_now() instead of waking the
  // loop for each.
  virtual void hold_replies(bool) {}
  // One drive step on the loop's own turn, without waking a waiting drive():
  // its result, or none once the step would wait (always none for a transport
  // that holds no replies).
  virtual std::optional<probe_runtime::StreamingDriveStep> step_now() { return std::nullopt; }
};

std::unique_ptr<LoopTransport> loop_transport(std::unique_ptr<runtime_transport::OverlayTransport> transport);
std::unique_ptr<LoopTransport> loop_transport(std::unique_ptr<runtime_transport::NodeEchoTransport> transport);

// The loops of a generation tick on one grid: sharing one hub, a tick costs
// one timer and one wake-up for all of them, not one per loop.
using rt::AlarmHub;
using rt::WakeAlarm;

struct ActiveProbeProfile {
  enum class Kind : std::uint8_t { FixedCadence, Other };
  Kind kind = Kind::FixedCadence;
  std::optional<util::Duration> cadence;
  std::uint64_t attempt_limit = 0;  // 0: none
  // After the first tick (at once), ticks fall on this instant's grid of the
  // cadence, so that the loops of one generation wake together; none: the
  // loop's own start anchors its grid.
  std::optional<Instant> tick_grid;
  // The hub of the loops on that grid; none: an alarm of the loop's own.
  std::shared_ptr<AlarmHub> alarms;
};

// Who a started attempt is reported to: the binding of the path's state.
using ProbeAttemptReporter = ProbeTelemetry;

// Thrown (ending only the loop's task) for the loop's invariants.
class ProbeLoopInvariant : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

boost::asio::awaitable<void> run_route_probe_loop(ActiveProbeProfile profile, std::unique_ptr<LoopTransport> transport,
                                                  ProbeEventSender events, rt::CancellationToken token,
                                                  std::optional<ProbeAttemptReporter> reporter,
                                                  std::shared_ptr<const rt::Clock> clock);

// The first instant of the tick grid at or after `at` (`at` without a grid),
// so that a wait of the loops' owners ends with a tick instead of waking the
// thread once more.
Instant next_on_grid(Instant at, std::optional<Instant> grid, std::chrono::nanoseconds cadence);

// 1 s for 1, else 10^9 / rate ns; none for 0 or above 10^9.
std::optional<util::Duration> cadence_for_rate(std::uint64_t rate);

}  // namespace tolv::probe_runners::active_route_quality
