/*
 * Runs one probe flow at a fixed cadence: each due tick starts an attempt with the next sequence
 * number, and the transport's drive results are forwarded as events into a bounded channel. The
 * two transports are wrapped in one adapter type, and only the overlay transport reports wire send
 * times and takes a traffic session key. The loop stops on cancellation, a failed start or
 * observation, a closed channel, or the end of the attempt limit. Afterwards it keeps driving
 * outstanding replies until `kLoopDrain` from the stop has passed.
 */
#include "probe_runners/active_route_quality/probe_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "logging/log.hpp"
#include "rt/clock.hpp"
#include "state/client_core_state.hpp"
#include "transport/probe/runtime_transport/node_echo_transport.hpp"
#include "transport/probe/runtime_transport/overlay_transport.hpp"

namespace tolv::probe_runners::active_route_quality {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
constexpr std::string_view kTarget = "tolv_service::probe_runners::active_route_quality";

// The `if constexpr` branches compile only for the overlay transport. For the node-echo transport
// `last_send_of` gives nothing and labelling does nothing.
template <class Transport>
class Adapter final : public LoopTransport {
 public:
  explicit Adapter(std::unique_ptr<Transport> t) : t_(std::move(t)) {}
  asio::awaitable<probe_runtime::StreamingDriveStep> drive() override { return t_->drive_probe_transport_streaming(); }
  asio::awaitable<probe_runtime::ProbeStart> start(std::uint64_t seq) override { return t_->start_probe_fanout(seq); }
  bool has_pending() const override { return t_->pending_attempt_count() != 0; }
  // Gives the last wire send time only when it belongs to `seq`. A later send replacing it yields
  // nothing.
  std::optional<Instant> last_send_of(std::uint64_t seq) const override {
    if constexpr (std::is_same_v<Transport, runtime_transport::OverlayTransport>) {
      const auto& last = t_->last_wire_send();
      if (last && last->sequence == seq) return last->at;
    }
    (void)seq;
    return std::nullopt;
  }
  void label_traffic_session(const std::string& id) override {
    if constexpr (std::is_same_v<Transport, runtime_transport::OverlayTransport>) t_->set_traffic_session_key(id);
  }

 private:
  std::unique_ptr<Transport> t_;
};

// Waits for room, then queues the event; false once the channel is closed.
asio::awaitable<bool> send_probe_event(ActiveProbeEvent event, ProbeEventSender& events) {
  auto sent = co_await events.async_send(std::move(event));
  co_return sent.has_value();
}

// Continue (true) or stop (false).
asio::awaitable<bool> forward_probe_outcome(probe_runtime::StreamingDriveStep step, ProbeEventSender& events) {
  if (!step) {
    TOLV_DEBUG(kTarget, "active probe observation failed", {{"error", probe_runtime::display_text(step.error())}});
    co_return false;
  }
  if (!*step) co_return true;
  co_return co_await send_probe_event(ActiveProbeEvent{std::move(**step)}, events);
}

}  // namespace

std::unique_ptr<LoopTransport> loop_transport(std::unique_ptr<runtime_transport::OverlayTransport> transport) {
  return std::make_unique<Adapter<runtime_transport::OverlayTransport>>(std::move(transport));
}
std::unique_ptr<LoopTransport> loop_transport(std::unique_ptr<runtime_transport::NodeEchoTransport> transport) {
  return std::make_unique<Adapter<runtime_transport::NodeEchoTransport>>(std::move(transport));
}

// Converts attempts per second into a period by integer division. For example, 50 gives 20,000,000
// ns and 3 gives 333,333,333 ns. Zero, or a rate above 1e9 whose period would be under 1 ns, gives
// none.
std::optional<util::Duration> cadence_for_rate(std::uint64_t rate) {
  if (rate == 0 || rate > 1'000'000'000) return std::nullopt;
  if (rate == 1) return util::Duration::from_secs(1);
  return util::Duration::from_nanos(1'000'000'000 / rate);
}

asio::awaitable<void> run_route_probe_loop(ActiveProbeProfile profile, std::unique_ptr<LoopTransport> transport,
                                           ProbeEventSender events, rt::CancellationToken token,
                                           std::optional<ProbeAttemptReporter> reporter,
                                           std::shared_ptr<const rt::Clock> clock) {
  // Only overlay reporters label the flow with their traffic session.
  if (reporter && reporter->path == PathKind::Overlay) transport->label_traffic_session(reporter->traffic_session_id);
  if (profile.kind != ActiveProbeProfile::Kind::FixedCadence || !profile.cadence) {
    throw ProbeLoopInvariant("active probe profile has fixed cadence");
  }
  const auto cadence = profile.cadence->to_chrono();
  const std::uint64_t limit = profile.attempt_limit;
  std::uint64_t next_seq = 1;
  bool due = false;
  // `due` starts false and the first tick is now, so the first wait ends at once and the first
  // attempt starts without a full cadence of delay.
  Instant next_tick = clock->now();
  // Steps past every tick already missed. With a 20 ms cadence, `next_tick` at 100 and now at 165,
  // it goes to 120 and then to 120 + (45 / 20 + 1) * 20 = 180, so one attempt is due rather than
  // three.
  auto take_tick = [&] {
    due = true;
    const Instant now = clock->now();
    next_tick += cadence;
    if (next_tick <= now) next_tick += ((now - next_tick) / cadence + 1) * cadence;  // missed ticks skipped
  };

  for (;;) {
    if (token.is_cancelled()) break;
    // A limit of 0 means unlimited. Once every attempt is started, results are forwarded until
    // none are pending, the token is cancelled or the channel closes.
    if (limit != 0 && next_seq > limit) {
      bool stop = false;
      while (!stop && transport->has_pending()) {
        if (token.is_cancelled()) break;
        auto r = co_await (token.cancelled() || transport->drive());
        if (r.index() == 0) break;
        const bool more = co_await forward_probe_outcome(std::move(std::get<1>(r)), events);
        stop = !more;
      }
      break;
    }
    if (!due) {
      if (transport->has_pending()) {
        // Index 0 is cancellation, 1 the tick and 2 a drive result, so replies keep flowing while
        // the loop waits for the next tick.
        auto r = co_await (token.cancelled() || clock->sleep_until(next_tick) || transport->drive());
        if (r.index() == 0) break;
        if (r.index() == 1) {
          take_tick();
          continue;
        }
        const bool more = co_await forward_probe_outcome(std::move(std::get<2>(r)), events);
        if (!more) break;
        continue;
      }
      auto r = co_await (token.cancelled() || clock->sleep_until(next_tick));
      if (r.index() == 0) break;
      take_tick();
      continue;
    }
    const std::uint64_t seq = next_seq;
    if (seq == 0) throw ProbeLoopInvariant("active probe sequence remains non-zero");
    if (token.is_cancelled()) break;
    auto started = co_await transport->start(seq);
    if (!started) {
      TOLV_DEBUG(kTarget, "active probe flow failed", {{"seq", seq}, {"error", probe_runtime::display_text(started.error())}});
      break;
    }
    // No attempt could start, which needs a pending attempt to free a slot. One result is driven
    // and the same sequence is retried.
    if (!*started) {
      if (!transport->has_pending()) {
        TOLV_WARN(kTarget, "active probe flow stalled without pending correlation", {{"seq", seq}});
        break;
      }
      auto r = co_await (token.cancelled() || transport->drive());
      if (r.index() == 0) break;
      const bool more = co_await forward_probe_outcome(std::move(std::get<1>(r)), events);
      if (!more) break;
      continue;  // the same sequence again, without waiting for a tick
    }
    const Instant at = **started;
    // Records the sample only when the reporter has a state, using the time the transport
    // returned.
    if (reporter && reporter->state) {
      reporter->state->sessions().record_traffic_session_probe_sample(
          reporter->traffic_session_id, reporter->game, static_cast<std::int32_t>(reporter->destination_kind),
          static_cast<std::uint8_t>(reporter->path), reporter->generation, seq, at);
    }
    const bool sent =
        co_await send_probe_event(ActiveProbeEvent{AttemptStarted{seq, at, transport->last_send_of(seq)}}, events);
    if (!sent) break;
    // The sequence saturates at `UINT64_MAX` instead of wrapping to 0, which the check above
    // rejects.
    next_seq = seq == UINT64_MAX ? seq : seq + 1;
    due = false;
  }

  reporter.reset();
  // The drain does not watch the token, so it also runs after cancellation. It ends at the
  // deadline, when nothing is pending, or on a failed or unaccepted step.
  const Instant deadline = clock->now() + kLoopDrain;
  while (transport->has_pending()) {
    auto r = co_await (clock->sleep_until(deadline) || transport->drive());
    if (r.index() == 0) break;
    const bool more = co_await forward_probe_outcome(std::move(std::get<1>(r)), events);
    if (!more) break;
  }
}

}  // namespace tolv::probe_runners::active_route_quality
