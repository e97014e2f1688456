#include "runtime/data_plane/data_plane.hpp"

#include <cerrno>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "delayed_send_lateness/delayed_send_lateness.hpp"
#include "logging/log.hpp"
#include "platform/error.hpp"
#include "rt/notify.hpp"
#include "rt/ready_flag.hpp"
#include "rt/select.hpp"
#include "rt/woken_here.hpp"
#include "runtime/route_activation/active_route.hpp"
#include "runtime/data_plane/data_plane_loop.hpp"
#include "runtime/decisions/destination_tracking.hpp"
#include "runtime/route_activation/flow_stats_logs.hpp"
#include "runtime/data_plane/housekeeping.hpp"
#include "runtime/decisions/idle_decisions.hpp"
#include "runtime/log_target.hpp"
#include "runtime/controller/session_dirs.hpp"
#include "runtime/route_activation/traffic_sessions.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "util/error_chain.hpp"

namespace tolv::runtime {

namespace asio = boost::asio;

namespace {

constexpr auto kIdleDeadlineAhead = std::chrono::seconds(86400);

// A long-lived operation beside the loop (a receive, a timer poll), on the
// loop's own executor so that the two never run at once. stop() cancels it
// and waits until it has ended.
class SourceTask {
 public:
  explicit SourceTask(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  SourceTask(const SourceTask&) = delete;
  SourceTask& operator=(const SourceTask&) = delete;

  void start(asio::awaitable<void> body) {
    running_ = true;
    signal_ = std::make_unique<asio::cancellation_signal>();
    asio::co_spawn(ex_, std::move(body),
                   asio::bind_cancellation_slot(signal_->slot(), [done = done_](std::exception_ptr) { done->notify_one(); }));
  }

  asio::awaitable<void> stop() {
    if (!running_) co_return;
    running_ = false;
    signal_->emit(asio::cancellation_type::terminal);
    co_await done_->notified();
  }

  bool running() const { return running_; }

 private:
  asio::any_io_executor ex_;
  std::unique_ptr<asio::cancellation_signal> signal_;
  std::shared_ptr<rt::Notify> done_ = std::make_shared<rt::Notify>();
  bool running_ = false;
};

DataPlaneError error_of(const auto& e) { return DataPlaneError{util::error_chain_message(e)}; }

bool capture_enabled(const state::WatchReceiver<state::TargetProcessCapture>& rx) {
  return rx.borrow() == state::TargetProcessCapture::Enabled;
}

// ---- the sources of the select --------------------------------------------

asio::awaitable<void> packet_source(LoopState& loop, rt::ReadyFlag& flag) {
  for (;;) {
    loop.packet = co_await interceptor::receive_next_packet(loop.interceptor);
    flag.raise();
    co_await flag.taken();
  }
}

// A socket's next arrival, armed by the loop in the same handler as the read
// that found the queue empty: no task hand-off and no peek per datagram.
// Starting the wait re-arms the reactor's edge-triggered registration, so a
// datagram that arrived after that read completes it at once.
class ReadableWait {
 public:
  ReadableWait(asio::any_io_executor ex, rt::ReadyFlag& flag, std::error_code& error)
      : executor_(std::move(ex)), flag_(flag), error_(error) {}
  ReadableWait(const ReadableWait&) = delete;
  ReadableWait& operator=(const ReadableWait&) = delete;

  void arm(asio::ip::udp::socket& socket) {
    if (armed_) return;
    armed_ = true;
    socket.async_wait(asio::ip::udp::socket::wait_read,
                      asio::bind_cancellation_slot(signal_.slot(), [this](const boost::system::error_code& ec) {
                        armed_ = false;
                        if (stopping_) {
                          done_.notify_one();
                          return;
                        }
                        if (ec) error_ = std::error_code(ec.value(), std::system_category());
                        // The loop runs in this handler, not in one queued behind another poll.
                        rt::WokenHere here(executor_);
                        flag_.raise();
                        here.run();
                      }));
  }

  // Cancels a pending wait and waits until its handler has run.
  asio::awaitable<void> stop() {
    if (!armed_) co_return;
    stopping_ = true;
    signal_.emit(asio::cancellation_type::terminal);
    co_await done_.notified();
    stopping_ = false;
  }

 private:
  asio::any_io_executor executor_;
  rt::ReadyFlag& flag_;
  std::error_code& error_;
  asio::cancellation_signal signal_;
  rt::Notify done_;
  bool armed_ = false;
  bool stopping_ = false;
};

asio::awaitable<void> outbound_source(transport::OutboundWake& wake, rt::ReadyFlag& flag) {
  for (;;) {
    co_await wake.poll();
    flag.raise();
    co_await flag.taken();
  }
}

struct StartupResult {
  std::optional<std::expected<void, DataPlaneError>> result;
};

asio::awaitable<void> startup_source(DataPlaneServices& services, StartupResult& out, rt::ReadyFlag& flag) {
  out.result = co_await services.run_startup_phase();
  flag.raise();
}

enum class StartupWait { Cancelled, CaptureChanged, Finished };

// The three are polled in this fixed order on every wake-up.
asio::awaitable<StartupWait> await_startup_phase(const rt::CancellationToken& token,
                                                 state::WatchReceiver<state::TargetProcessCapture>& capture,
                                                 rt::ReadyFlag& startup) {
  rt::Select sel(co_await asio::this_coro::executor, rt::Select::Order::biased);
  sel.add(token);
  sel.add(capture);
  sel.add(startup);
  const std::size_t i = co_await sel.wait();
  co_return static_cast<StartupWait>(i);
}

}  // namespace

std::uint64_t now_unix_ms(const state::ClientCoreState& state) { return state::unix_millis(state.clock()); }

LoopState::LoopState(DataPlaneInputs& inputs) : LoopState(inputs, rt::mpsc::unbounded_channel<ForwardingDecision>()) {}

LoopState::LoopState(DataPlaneInputs& inputs, std::pair<DecisionSender, DecisionReceiver> decisions)
    : in(inputs),
      state(*inputs.state),
      ctx(*inputs.context),
      interceptor(*inputs.interceptor),
      socket(*inputs.overlay_socket),
      histograms(perf::new_hot_path_histograms(inputs.state->shared_clock())),
      direct_reply_unknown_limiter{std::nullopt, 0, util::Duration::from_secs(30)},
      decision_tx(std::move(decisions.first)),
      decision_rx(std::move(decisions.second)) {}

asio::awaitable<bool> backoff_sleep(Backoff& backoff, const rt::CancellationToken& token) {
  using namespace asio::experimental::awaitable_operators;
  auto& random = overlay_protocol::thread_chaos_random();
  const auto delay = util::next_backoff_delay(backoff, [&random] { return random.next_u64(); });
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto won = co_await (token.cancelled() || timer.async_wait(asio::use_awaitable));
  co_return won.index() == 0;
}


namespace {

// The loop's select and the sources behind its ready flags.
struct EventSources {
  explicit EventSources(asio::any_io_executor ex)
      : select(ex),
        packet_task(ex),
        packet_wait(ex, packet_ready, packet_wait_error),
        overlay_wait(ex, overlay_ready, overlay_wait_error),
        outbound_task(ex) {}

  rt::Select select;
  rt::ReadyFlag packet_ready;
  rt::ReadyFlag overlay_ready;
  rt::ReadyFlag outbound_ready;
  std::error_code packet_wait_error;
  std::error_code overlay_wait_error;
  // The last read found its socket's queue empty behind the datagram it returned.
  bool packet_seen_empty = false;
  bool overlay_seen_empty = false;
  // The proxy back-end's socket is read by the loop like the overlay socket;
  // the other back-ends hand their packets over from a task.
  SourceTask packet_task;
  ReadableWait packet_wait;
  ReadableWait overlay_wait;
  SourceTask outbound_task;
  Instant next_tick{};

  asio::awaitable<void> stop_all() {
    co_await packet_task.stop();
    co_await packet_wait.stop();
    co_await overlay_wait.stop();
    co_await outbound_task.stop();
  }
};

// The kept datagram of the last read, or a read of up to two.
std::expected<overlay_socket::ReceivedDatagram, std::error_code> next_overlay_datagram(LoopState& loop,
                                                                                      EventSources& src) {
  overlay_socket::ReceivedSlot slot;
  if (loop.held_datagram) {
    slot = *loop.held_datagram;
    loop.held_datagram.reset();
    if (!slot.error) std::copy_n(loop.held_buffer.begin(), slot.got.length, loop.receive_buffer.begin());
  } else {
    std::array<overlay_socket::ReceivedSlot, 2> slots;
    std::size_t count = 0;
    if (auto ec = overlay_socket::try_receive_overlay_datagrams(loop.socket, loop.receive_buffer, loop.held_buffer,
                                                                slots, count)) {
      return std::unexpected(ec);
    }
    slot = slots[0];
    if (count > 1) {
      loop.held_datagram = slots[1];
    } else {
      src.overlay_seen_empty = true;
    }
  }
  if (slot.error) return std::unexpected(slot.error);
  return slot.got;
}

// Polls the overlay socket once its readiness was reported: a datagram, an
// error that ends the loop, or nothing to hand on (drained queue), after which
// the select goes on. The flag stays raised after a datagram, so that a burst
// is read without a readiness wait per datagram; only a drained queue arms the
// wait again. An absorbed error is read past: the queue behind it may hold
// datagrams that no later arrival would announce.
bool take_overlay_datagram(LoopState& loop, EventSources& src) {
  if (src.overlay_wait_error) {
    // The wait's error is a receive's, and is judged as one.
    const std::error_code error = src.overlay_wait_error;
    src.overlay_wait_error.clear();
    if (classify_overlay_receive_error(error, loop.receive_errors, loop.state.clock().now()) ==
        ReceiveErrorClass::Fatal) {
      loop.datagram = {0, {}, error};
      src.overlay_ready.take();
      return true;
    }
  }
  // Errors from a flood of ICMP replies must not hold the thread in one call:
  // past this many the wait is armed again, which completes at once.
  constexpr int kErrorBudget = 64;
  for (int errors = 0; errors < kErrorBudget; ++errors) {
    if (src.overlay_seen_empty) {
      // The read before found the queue empty; the wait reports whatever came since.
      src.overlay_seen_empty = false;
      break;
    }
    auto got = next_overlay_datagram(loop, src);
    if (got) {
      loop.datagram = {got->length, got->source, {}};
      loop.event_start = loop.state.clock().now();
      return true;
    }
    const int err = got.error().value();
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    const auto cls = classify_overlay_receive_error(got.error(), loop.receive_errors, loop.state.clock().now());
    if (cls == ReceiveErrorClass::Fatal) {
      loop.datagram = {0, {}, got.error()};
      src.overlay_ready.take();
      return true;
    }
  }
  src.overlay_ready.take();
  src.overlay_wait.arm(loop.socket);
  return false;
}

// The proxy back-end's next packet once its socket's readiness was reported,
// read as take_overlay_datagram reads: the flag stays raised until the queue
// is empty, and the wait is armed again only then.
bool take_proxy_packet(LoopState& loop, EventSources& src) {
  auto& proxy = *loop.interceptor.proxy();
  if (src.packet_wait_error) {
    loop.packet = std::unexpected(interceptor::IoError::from_error_code(src.packet_wait_error));
    src.packet_wait_error.clear();
    src.packet_ready.take();
    return true;
  }
  if (src.packet_seen_empty) {
    // The read that returned the last packet also found the queue empty;
    // the wait below reports whatever came since.
    src.packet_seen_empty = false;
    src.packet_ready.take();
    src.packet_wait.arm(proxy.socket());
    return false;
  }
  auto got = proxy.try_receive();
  if (!got) {
    loop.packet = std::unexpected(std::move(got.error()));
    src.packet_ready.take();
    return true;
  }
  if (*got) {
    loop.packet = std::move(**got);
    src.packet_seen_empty = proxy.queue_seen_empty();
    return true;
  }
  src.packet_ready.take();
  src.packet_wait.arm(proxy.socket());
  return false;
}

void start_packet_source(LoopState& loop, EventSources& src) {
  if (loop.interceptor.proxy() != nullptr) {
    // Raised first so that the loop reads whatever already waits before it arms the wait.
    src.packet_ready.raise();
    return;
  }
  src.packet_task.start(packet_source(loop, src.packet_ready));
}

asio::awaitable<DataPlaneEvent> next_data_plane_event(LoopState& loop, EventSources& src) {
  using E = DataPlaneEvent;
  auto& sel = src.select;
  for (;;) {
    const std::size_t i = co_await sel.wait();
    switch (static_cast<E>(i)) {
      case E::Cancelled:
        co_return E::Cancelled;
      case E::Tick: {
        const Instant now = Instant::clock::now();
        // Missed ticks are skipped, not made up.
        while (src.next_tick <= now) src.next_tick += std::chrono::seconds(1);
        sel.set_deadline(i, src.next_tick);
        co_return E::Tick;
      }
      case E::ForwardingPolicyChanged:
        loop.in.forwarding_policy.mark_seen();
        if (loop.in.forwarding_policy.is_closed()) sel.set_enabled(i, false);
        co_return E::ForwardingPolicyChanged;
      case E::FeatureFlagsChanged:
        loop.in.feature_flags.mark_seen();
        if (loop.in.feature_flags.is_closed()) sel.set_enabled(i, false);
        co_return E::FeatureFlagsChanged;
      case E::DecisionReady:
        if (auto d = loop.decision_rx.try_recv()) {
          loop.decision = std::move(*d);
          co_return E::DecisionReady;
        }
        continue;
      case E::Packet:
        if (loop.interceptor.proxy() != nullptr) {
          if (take_proxy_packet(loop, src)) co_return E::Packet;
          continue;
        }
        src.packet_ready.take();
        if (!loop.packet) continue;
        co_return E::Packet;
      case E::OverlayDatagram:
        if (take_overlay_datagram(loop, src)) co_return E::OverlayDatagram;
        continue;
      case E::OutboundDue:
        src.outbound_ready.take();
        co_return E::OutboundDue;
      case E::ReturnDue:
        co_return E::ReturnDue;
      case E::ProbeReplyDue:
        co_return E::ProbeReplyDue;
      case E::CaptureSettingChanged:
        loop.in.capture.mark_seen();
        if (loop.in.capture.is_closed()) sel.set_enabled(i, false);
        co_return E::CaptureSettingChanged;
    }
  }
}

void check_forwarding_policy(LoopState& loop) {
  const std::uint64_t generation = loop.state.routes().current_forwarding_policy_generation();
  if (generation == loop.ctx.routing_policy_generation) return;
  if (loop.ctx.routing_policy_generation != 0) {
    finalize_active_traffic_session(loop.ctx, loop.state, TrafficSessionEndReason::RoutingPolicyChanged);
    clear_active_route(loop.ctx, loop.state);
  }
  loop.ctx.routing_policy_generation = generation;
}

void handle_decision(LoopState& loop, ForwardingDecision decision) {
  std::optional<util::SocketAddress> overlay;
  if (decision.selects_overlay()) overlay = decision.candidate_address;
  if (!apply_forwarding_decision(loop.ctx, loop.state, decision.destination, decision.decision_id, overlay)) return;
  TOLV_INFO(kTarget, "forwarding decision ready",
            {{"dest", decision.destination.to_string()},
             {"decision_id", decision.decision_id},
             {"selection_mode", selection_mode_name(decision.selection_mode)},
             {"destination_kind", destination_kind_name(decision.destination_kind)},
             {"decision_source", decision_source_name(decision.decision_source)},
             {"decision_reason", decision_reason_name(decision.decision_reason)},
             {"selection", selection_name(decision.selection)},
             {"direct_reason", direct_reason_name(decision.direct_reason)},
             {"elapsed_ms", decision.elapsed_ms},
             {"budget_ms", decision.budget_ms}});
}

asio::awaitable<void> write_session_report(LoopState& loop) {
  auto& services = *loop.in.services;
  const auto telemetry = services.telemetry_dir();
  if (telemetry) {
    const auto& b = loop.in.build;
    perf::SessionInfo info;
    info.client_instance_id = loop.state.client_instance_id();
    info.game = loop.in.settings.target_kind;
    info.client_version = b.version;
    info.git_sha = b.git_sha;
    info.git_branch = b.git_branch;
    info.git_dirty = b.git_dirty;
    info.packet_relay_mode = loop.in.settings.interceptor.relay_mode == state::PacketRelayMode::Nf ? "nf" : "proxy";
    const auto wanted = session_dir_path(*telemetry, loop.histograms.started_wall, loop.in.settings.target_kind);
    // Two runs that end in the same second never share a directory.
    auto created = create_fresh_session_dir(wanted);
    const auto session_dir = created ? *created : wanted;
    auto report = created ? perf::write_perf_report(loop.histograms, session_dir, info)
                          : std::expected<perf::HotPathReport, perf::PerfReportError>(
                                std::unexpected(perf::PerfReportError{created.error().display()}));
    if (!report) {
      TOLV_WARN(kTarget, "session hdr histogram dump failed",
                {{"error", report.error().display()}, {"session_dir", session_dir.string()}});
    } else {
      const auto& o = report->outbound;
      const auto& r = report->returned;
      TOLV_DEBUG(kTarget, "session hdr histogram written",
                 {{"session_dir", session_dir.string()}, {"duration_ms", report->duration_ms},
                  {"out_count", o.count}, {"out_p50_ns", o.p50}, {"out_p99_ns", o.p99}, {"out_p999_ns", o.p999},
                  {"out_p9999_ns", o.p9999}, {"out_max_ns", o.max}, {"ret_count", r.count}, {"ret_p50_ns", r.p50},
                  {"ret_p99_ns", r.p99}, {"ret_p999_ns", r.p999}, {"ret_p9999_ns", r.p9999}, {"ret_max_ns", r.max}});
      co_await services.report_session(loop.state.client_instance_id(), *report);
      if (auto latest = write_latest_pointer(*telemetry, session_dir); !latest) {
        TOLV_WARN(kTarget, "latest pointer write failed", {{"error", latest.error().display()}});
      }
      auto pruned = prune_session_dirs(*telemetry, 50);
      if (!pruned) {
        TOLV_WARN(kTarget, "session pruning failed", {{"error", pruned.error().display()}});
      } else if (*pruned > 0) {
        TOLV_DEBUG(kTarget, "session dirs pruned", {{"pruned", *pruned}});
      }
    }
  }
}

// The open interceptor has a new back-end or setting: the packet source
// must not wait on the old one meanwhile.
asio::awaitable<std::expected<void, DataPlaneError>> reopen_interceptor(LoopState& loop, EventSources& src,
                                                                        bool enabled) {
  co_await src.packet_task.stop();
  co_await src.packet_wait.stop();
  src.packet_ready.take();
  src.packet_wait_error.clear();
  src.packet_seen_empty = false;
  loop.packet.reset();
  auto opened = co_await interceptor::open_interceptor(
      loop.state, loop.in.settings.interceptor, loop.interceptor, *loop.in.capture_hooks,
      enabled ? state::TargetProcessCapture::Enabled : state::TargetProcessCapture::Disabled);
  if (!opened) co_return std::unexpected(DataPlaneError::refused(opened.error()));
  start_packet_source(loop, src);
  co_return std::expected<void, DataPlaneError>{};
}

asio::awaitable<std::expected<void, DataPlaneError>> run_loop(LoopState& loop, EventSources& src) {
  using E = DataPlaneEvent;
  auto& sel = src.select;
  const std::size_t branch_cancel = sel.add(loop.in.token);
  const std::size_t branch_tick = sel.add_deadline();
  sel.add(loop.in.forwarding_policy);
  sel.add(loop.in.feature_flags);
  sel.add(loop.decision_rx);
  sel.add(src.packet_ready);
  sel.add(src.overlay_ready);
  const std::size_t branch_outbound = sel.add(src.outbound_ready);
  const std::size_t branch_return = sel.add_deadline();
  const std::size_t branch_probe = sel.add_deadline();
  sel.add(loop.in.capture);
  (void)branch_cancel;
  src.next_tick = Instant::clock::now();
  sel.set_deadline(branch_tick, src.next_tick);
  sel.set_deadline(branch_probe, Instant::clock::now() + kIdleDeadlineAhead);

  start_packet_source(loop, src);
  // Raised first so that the loop reads whatever already waits before it arms the wait.
  src.overlay_ready.raise();
  src.outbound_task.start(outbound_source(*loop.wake, src.outbound_ready));

  auto& schedulers = *loop.schedulers;
  for (;;) {
    // Loop head: arm the outbound timer, mask the empty schedulers' branches.
    const auto outbound_deadline = schedulers.outbound.next_deadline();
    loop.wake->arm(outbound_deadline);
    // Only an ordinary sleep past the new deadline needs the poll started over.
    if (const auto sleeping = loop.wake->sleeping_until();
        sleeping && outbound_deadline && *outbound_deadline < *sleeping) {
      co_await src.outbound_task.stop();
      src.outbound_task.start(outbound_source(*loop.wake, src.outbound_ready));
    }
    sel.set_enabled(branch_outbound, outbound_deadline.has_value());
    sel.set_enabled(branch_return, !schedulers.returns.is_empty());
    if (!schedulers.returns.is_empty()) sel.set_deadline(branch_return, schedulers.returns.next_deadline());
    sel.set_enabled(branch_probe, !schedulers.probe_replies.is_empty());

    const E event = co_await next_data_plane_event(loop, src);
    std::expected<void, DataPlaneError> outcome;
    switch (event) {
      case E::Cancelled:
        co_return std::expected<void, DataPlaneError>{};
      case E::Tick:
        evaluate_active_route(loop.ctx, loop.state);
        clear_idle_forwarding_decision(loop.state, loop.ctx, loop.ctx.clock->now(),
                                       loop.in.settings.idle_reevaluation_ms);
        break;
      case E::ForwardingPolicyChanged:
        check_forwarding_policy(loop);
        break;
      case E::FeatureFlagsChanged:
        sync_gns_wire_stats_worker(loop.ctx, loop.state);
        break;
      case E::DecisionReady:
        handle_decision(loop, std::move(*loop.decision));
        loop.decision.reset();
        break;
      case E::Packet: {
        check_forwarding_policy(loop);
        auto packet = std::move(*loop.packet);
        loop.packet.reset();
        if (!packet) co_return std::unexpected(error_of(packet.error()));
        co_await handle_packet(loop, *packet);
        break;
      }
      case E::OverlayDatagram:
        outcome = co_await handle_overlay_datagram(loop);
        if (!outcome) co_return outcome;
        break;
      case E::OutboundDue:
        co_await handle_outbound_due(loop);
        break;
      case E::ReturnDue:
        co_await handle_return_due(loop);
        break;
      case E::ProbeReplyDue:
        schedulers.release_due_probe_replies(loop.state.clock().now(), *loop.in.probes);
        break;
      case E::CaptureSettingChanged: {
        if (*loop.in.capture_changes != UINT64_MAX) ++*loop.in.capture_changes;
        outcome = co_await reopen_interceptor(loop, src, capture_enabled(loop.in.capture));
        if (!outcome) co_return outcome;
        // Nothing scheduled under the old capture state is sent.
        schedulers.clear();
        loop.wake->arm(std::nullopt);
        src.outbound_ready.take();
        break;
      }
    }
    if (!schedulers.probe_replies.is_empty()) {
      sel.set_deadline(branch_probe, schedulers.probe_reply_next_deadline(loop.state.clock().now()));
    }
    if (loop.in.observe) loop.in.observe(DataPlaneObservation{event, schedulers, loop.send_start});
  }
}

}  // namespace

asio::awaitable<std::expected<void, DataPlaneError>> run_data_plane(DataPlaneInputs in) {
  auto ex = co_await asio::this_coro::executor;
  auto& state = *in.state;
  // 1. Start-up phase, raced against cancellation and capture changes.
  {
    StartupResult startup;
    rt::ReadyFlag startup_done;
    SourceTask startup_task(ex);
    startup_task.start(startup_source(*in.services, startup, startup_done));
    for (;;) {
      const StartupWait waited = co_await await_startup_phase(in.token, in.capture, startup_done);
      if (waited == StartupWait::Cancelled) {
        co_await startup_task.stop();
        co_return std::expected<void, DataPlaneError>{};
      }
      if (waited == StartupWait::CaptureChanged) {
        in.capture.mark_seen();
        if (in.capture.is_closed()) {
          co_await startup_task.stop();
          co_return std::expected<void, DataPlaneError>{};
        }
        // A switch-off applies at once; a switch-on waits for the opening below.
        if (!capture_enabled(in.capture)) {
          auto opened = co_await interceptor::open_interceptor(state, in.settings.interceptor, *in.interceptor,
                                                               *in.capture_hooks, state::TargetProcessCapture::Disabled);
          if (!opened) {
            co_await startup_task.stop();
            co_return std::unexpected(DataPlaneError::refused(opened.error()));
          }
        }
        continue;
      }
      co_await startup_task.stop();
      if (!*startup.result) co_return std::unexpected(startup.result->error());
      break;
    }
  }
  // 2. Companion tasks under children of the run's token.
  in.services->spawn_companions(in.token, in.settings.sdr_mode);

  // 3-4. Schedulers, outbound timer, the packet-analysis queue.
  LoopState loop(in);
  loop.schedulers = new_outbound_scheduler(in.state);
  loop.wake = std::make_unique<transport::OutboundWake>(state.shared_clock(), in.hires_timers);
  loop.ctx.pending_session_handles = state::capture_ready_queue(state);
  // The traffic sessions published from here on measure how late this
  // loop's delayed copies leave.
  state.sessions().set_lateness_recorder_factory(delayed_send_lateness::lateness_recorder_factory());

  // 5. Opening, repeated while the capture setting moves meanwhile.
  for (;;) {
    if (in.token.is_cancelled() || state.control().lifecycle() == state::ClientLifecycle::Stopping) {
      co_return std::expected<void, DataPlaneError>{};
    }
    const state::TargetProcessCapture capture = in.capture.borrow_and_update();
    auto opened = co_await interceptor::open_interceptor(state, in.settings.interceptor, *in.interceptor,
                                                         *in.capture_hooks, capture);
    if (!opened) co_return std::unexpected(DataPlaneError::refused(opened.error()));
    if (!in.capture.has_changed()) break;
  }
  // 6.
  if (auto prepared = state.control().complete_preparation(); !prepared) {
    co_return std::unexpected(DataPlaneError::refused(prepared.error()));
  }

  // 7. The loop.
  EventSources src(ex);
  auto outcome = co_await run_loop(loop, src);
  co_await src.stop_all();
  loop.wake.reset();
  if (!outcome) co_return outcome;
  co_await write_session_report(loop);
  if (in.settings.record_flow_stats) log_flow_stats(loop.ctx, state, true);
  co_return std::expected<void, DataPlaneError>{};
}

}  // namespace tolv::runtime
