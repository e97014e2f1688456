/*
 * Carries each captured outbound game packet to its server, directly or as overlay copies, and
 * records the flow, counters and analysis of each send. handle_packet sends directly, without
 * bookkeeping, while SDR mode prepares or capture is off; otherwise it records the flow and looks
 * up the destination's route. Bypassed and direct routes go through send_direct. An undecided
 * destination starts a forwarding decision and drops its packets until that decision lands. A
 * shared overlay route goes to send_overlay_copies, which reuses the loop's frame, plan and copy
 * tally. It sends zero-delay copies at once and schedules the rest for handle_outbound_due.
 */
#include <boost/asio/this_coro.hpp>

#include "logging/log.hpp"
#include "routing/route_decision.hpp"
#include "runtime/data_plane/data_plane_loop.hpp"
#include "runtime/roads/cs2_return_path.hpp"
#include "runtime/decisions/destination_tracking.hpp"
#include "runtime/route_activation/flow_stats_logs.hpp"
#include "runtime/route_activation/flow_table.hpp"
#include "runtime/log_target.hpp"
#include "runtime/roads/outbound_accounting.hpp"
#include "runtime/route_activation/relay_attribution.hpp"
#include "state/client_core_state.hpp"
#include "platform/error.hpp"
#include "util/error_chain.hpp"

namespace tolv::runtime {

namespace asio = boost::asio;

namespace {

// Log target for overlay send failures and scheduler refusals, kept apart from kTarget.
constexpr std::string_view kOverlayTarget = "tolv_service::transport::overlay_data";
// Packets longer than this are counted under OverlayLarge.
constexpr std::size_t kLargeOverlayPacket = 1400;

std::string dest_key(const interceptor::CapturedPacket& packet) { return packet.remote().to_string(); }

// A Valve relay address of the relay catalogue.
bool on_relay(const state::ClientCoreState& state, state::Ipv4Bits destination) {
  // True when the relay catalogue knows a pop for this address; passed on to the route stats.
  return state.probing().sdr_relay_catalog().load()->pop_of(destination) != nullptr;
}

asio::awaitable<std::expected<void, interceptor::IoError>> direct_send(LoopState& loop,
                                                                      const interceptor::CapturedPacket& packet) {
  co_return co_await interceptor::interceptor_direct_send(loop.interceptor, loop.socket, packet);
}

// A decided-direct or bypassed packet sent to its game server.
asio::awaitable<void> send_direct(LoopState& loop, const interceptor::CapturedPacket& packet,
                                  state::ForwardingDecisionReason reason, bool bypassed,
                                  const std::shared_ptr<SessionHandle>& flow_recorder) {
  auto& counters = loop.state.packet_path().packet_counters();
  // This is {false, 0} unless the bypass analysis recorded the packet; the id ties the delivery
  // verdict below to that record.
  const auto observed = record_route_packet_observation(flow_recorder, packet.captured_at(), packet.remote());
  const auto sent = co_await direct_send(loop, packet);
  // The delivery verdict is recorded after the send so that it can carry the send's success.
  if (observed.first) {
    auto delivery = packet_observation(packet.remote(), packet_analysis::kDirectionForward,
                                       packet_analysis::kStageEndpointDelivery, packet_analysis::kOutcomeAccepted);
    delivery.peer = packet.remote();
    packet_analysis::record_packet_with_verdict(*flow_recorder, observed.second, loop.state.clock().now(), delivery,
                                                sent.has_value());
  }
  // Reason code for the flow event and the first-forward timing.
  const auto code = static_cast<std::uint8_t>(reason);
  if (!sent) {
    TOLV_WARN(kTarget, bypassed ? "bypass direct send failed" : "direct fallback send failed",
              {{"error", util::error_chain_message(sent.error())}, {"dest_key", dest_key(packet)}});
    // A failed send counts as a flow drop, not as a direct send, and no milestone is checked.
    count_flow_drop(loop.ctx, packet.remote(), packet.len());
    check_flow_stats(loop);
  } else {
    // Bypassed sends arrive with BypassTrieSdrOff, which is not a fallback reason, so they count
    // as plain direct sends.
    const auto milestone = count_direct_send_by_reason(counters, reason);
    count_flow_event(loop.ctx, packet.remote(), packet.len(),
                     bypassed ? std::optional<std::uint8_t>{} : std::optional<std::uint8_t>{code});
    check_flow_stats(loop);
    log_outbound_milestone(milestone);
    // handle_packet returns on IPv6 before any send, so the address has IPv4 bits.
    const state::Ipv4Bits ip = *packet.remote().v4_bits();
    log_route_stats(loop.ctx, ip, nullptr, kRouteKindDirect, on_relay(loop.state, ip), loop.state.clock().now());
    TOLV_TRACE(kTarget, "cached direct sent", {{"dest_key", dest_key(packet)}, {"src", packet.local().to_string()}});
    // Bypassed packets never produce the first-forward line.
    if (!bypassed && loop.ctx.tracks_first_forward()) {
      if (const auto timing = flow_route_timing(loop.ctx, packet.remote(), packet.len(), kForwardPathDirect, code,
                                                loop.state.clock().now())) {
        log_first_destination_forward(*timing);
      }
    }
  }
  // Set after failed sends too.
  counters.set_last_outbound_ms(now_unix_ms(loop.state));
}

// A captured packet that goes no further.
void record_dropped_packet(const std::shared_ptr<SessionHandle>& flow_recorder, const interceptor::CapturedPacket& packet) {
  // There is nothing to record without a recorder.
  if (!flow_recorder) return;
  auto observation = packet_observation(packet.remote(), packet_analysis::kDirectionForward,
                                        packet_analysis::kStageEndpointSource, packet_analysis::kOutcomeOtherDrop);
  packet_analysis::record_local_packet(*flow_recorder, packet.captured_at(), observation);
}

}  // namespace

void check_flow_stats(LoopState& loop) {
  // Flow stats are logged only when record_flow_stats is on.
  if (loop.in.settings.record_flow_stats) maybe_log_flow_stats(loop.ctx, loop.state, loop.state.clock().now());
}

packet_analysis::PacketObservation packet_observation(const util::SocketAddress& game_server, std::uint32_t direction,
                                                      std::uint32_t stage, std::uint32_t outcome) {
  // Fields not set here keep their defaults; callers fill in the peer, copy index and route id.
  packet_analysis::PacketObservation o;
  o.game_server = game_server;
  o.direction = direction;
  o.stage = stage;
  o.outcome = outcome;
  return o;
}

std::pair<bool, std::uint64_t> record_route_packet_observation(const std::shared_ptr<SessionHandle>& flow_recorder,
                                                               Instant captured_at,
                                                               const util::SocketAddress& destination) {
  // The analysis call is given the raw pointer, which may be null, and an empty answer becomes
  // {false, 0}.
  return routing::record_bypass_decision_analysis(flow_recorder.get(), captured_at, destination)
      .value_or(std::pair<bool, std::uint64_t>{false, 0});
}

asio::awaitable<void> handle_packet(LoopState& loop, const interceptor::CapturedPacket& packet) {
  auto& state = loop.state;
  const auto& settings = loop.in.settings;
  // While SDR mode is preparing, packets go straight out; a failure is logged only at DEBUG, and
  // nothing is counted or recorded.
  if (settings.sdr_mode && state.control().is_lifecycle_preparing()) {
    if (auto sent = co_await direct_send(loop, packet); !sent) {
      TOLV_DEBUG(kTarget, "preparing outbound direct send skipped",
                 {{"error", util::error_chain_message(sent.error())}, {"dest_key", dest_key(packet)}});
    }
    co_return;
  }
  // NetFilter packets refresh their peer metadata first; a failure is logged and the packet still
  // goes on.
  if (loop.interceptor.kind() == interceptor::Interceptor::Kind::NetFilter) {
    if (auto refreshed = interceptor::refresh_peer_metadata(loop.interceptor, packet); !refreshed) {
      TOLV_WARN(kTarget, "outbound flow metadata refresh failed",
                {{"error", util::error_chain_message(refreshed.error())},
                 {"dest_key", dest_key(packet)},
                 {"src", packet.local().to_string()}});
    }
  }
  // With target capture disabled, the packet also goes straight out, before any flow record.
  if (state.capture().current_target_capture() == state::TargetProcessCapture::Disabled) {
    if (auto sent = co_await direct_send(loop, packet); !sent) {
      TOLV_DEBUG(kTarget, "capture-disabled outbound direct send skipped",
                 {{"error", util::error_chain_message(sent.error())}, {"dest_key", dest_key(packet)}});
    }
    co_return;
  }
  const util::SocketAddress& destination = packet.remote();
  auto flow_recorder = mark_flow_routed(loop.ctx, destination, packet.data(), packet.captured_at());
  check_flow_stats(loop);
  // Last writer wins: replies from this server go back to this game socket.
  loop.ctx.reply_addresses.insert_or_assign(destination, packet.local());
  touch_flow(loop.ctx, destination, now_unix_ms(state), state.clock().now());
  // IPv6 destinations stop here, after the flow bookkeeping; no route lookup or send follows for
  // them.
  if (destination.is_v6()) co_return;

  auto entry = state.packet_path().destination_route(destination);
  if (!entry) {
    // With no route entry, a bypassed address is recorded as BypassTrieSdrOff and sent directly as
    // bypassed.
    if (state.packet_path().destination_in_bypass(*destination.v4_bits())) {
      state.routes().record_forwarding_decision(destination, state::ForwardingDecisionReason::BypassTrieSdrOff, 1);
      co_await send_direct(loop, packet, state::ForwardingDecisionReason::BypassTrieSdrOff, true, flow_recorder);
      co_return;
    }
    // Otherwise a decision is begun under a fresh id. When begin_forwarding_decision returns no
    // entry, the decision is spawned as a task that reports on decision_tx, and this packet is
    // dropped.
    note_direct_destination(loop.ctx, destination, packet.len(), packet.captured_at());
    const std::uint64_t decision_id = state.routes().next_decision_id();
    entry = state.routes().begin_forwarding_decision(destination, decision_id, now_unix_ms(state));
    if (!entry) {
      loop.in.services->spawn_forwarding_decision(ForwardingDecisionRequest{
          destination, decision_id, now_unix_ms(state), loop.in.token.child(), loop.decision_tx,
          loop.in.settings.decisions});
      record_dropped_packet(flow_recorder, packet);
      record_pending_packet(loop.ctx, destination, packet.len());
      TOLV_TRACE(kTarget, "pending forwarding decision dropping packet",
                 {{"dest_key", dest_key(packet)}, {"decision_id", decision_id}});
      check_flow_stats(loop);
      co_return;
    }
  }
  // An entry that is still pending also drops the packet, counted as pending on the flow.
  if (entry->is_pending()) {
    record_dropped_packet(flow_recorder, packet);
    record_pending_packet(loop.ctx, destination, packet.len());
    TOLV_TRACE(kTarget, "pending forwarding decision dropping packet", {{"dest_key", dest_key(packet)}});
    check_flow_stats(loop);
    co_return;
  }
  // A sequence is taken only for a packet that is about to be sent, overlay or direct.
  const std::uint64_t sequence = loop.ctx.take_packet_sequence();
  // A shared overlay route goes to the copies; any other route sends directly with the entry's
  // reason.
  if (const auto* shared = std::get_if<state::SharedRoute>(&entry->route)) {
    auto send = send_overlay_copies(loop, packet, std::move(flow_recorder), shared->route, sequence);
    co_await std::move(send);
  } else {
    co_await send_direct(loop, packet, entry->reason(), false, flow_recorder);
  }
}

asio::awaitable<void> send_overlay_copies(LoopState& loop, const interceptor::CapturedPacket& packet,
                                          std::shared_ptr<SessionHandle> flow_recorder,
                                          const std::shared_ptr<const state::OverlayRouteRecord>& shared_route,
                                          std::uint64_t sequence) {
  const state::OverlayRouteRecord& route = *shared_route;
  auto& state = loop.state;
  auto& counters = state.packet_path().packet_counters();
  const util::SocketAddress& destination = packet.remote();
  if (packet.len() > kLargeOverlayPacket) counters.add(state::PacketCounter::OverlayLarge);
  // The tally, the zeroed frame and the start time are reset here and serve this packet until the
  // end of the function.
  loop.copies = {};
  loop.frame.fill(0);
  loop.send_start = state.clock().now();
  // The plan lists this route's copies, each with a node, route id, copy index and delay.
  loop.plan = plan_overlay_copies(route, state.sessions().loss_mitigation_word());

  transport::OverlayDataFrameHeader header;
  header.client_instance_id = state.client_instance_id();
  // Stamp bit 10 belongs to the feature flags; until they set it no stamp is present.
  if (const auto stamp = state.packet_path().forward_jitter_buffer_stamp(loop.send_start)) {
    header.send_stamp = transport::overlay_send_stamp(true, stamp->stamp, stamp->delay_ms);
  }
  // Truncated to 32 bits; e.g. sequence 2^32 + 5 is sent as 5.
  header.sequence = static_cast<std::uint32_t>(sequence);
  // IPv4 octets, since handle_packet never passes an IPv6 destination here.
  header.game_server_ip = destination.v4_octets();
  header.game_server_port = destination.port();
  // Chaos settings are loaded once per packet, so all copies see the same schedule.
  const auto chaos = state.probing().chaos_config().load();
  if (flow_recorder) {
    packet_analysis::record_packet_if_enabled(
        *flow_recorder, sequence, packet.captured_at(),
        packet_observation(destination, packet_analysis::kDirectionForward, packet_analysis::kStageEndpointSource,
                           packet_analysis::kOutcomeObserved));
  }
  auto copy_observation = packet_observation(destination, packet_analysis::kDirectionForward,
                                             packet_analysis::kStageOverlaySend, packet_analysis::kOutcomeAccepted);
  // copy_index and route_id are filled in for each copy below.
  copy_observation.has_copy_index = 1;
  // Delayed copies carry it so that their lateness reaches the traffic session; looked up at the
  // first delayed copy, so that a packet sent at once pays nothing for it.
  std::optional<state::LatenessRecorderRef> lateness;

  for (std::uint8_t i = 0; i < loop.plan.count; ++i) {
    const PlannedCopy& copy = loop.plan.entries[i];
    const Instant at = loop.send_start + copy.delay;
    // Schedule-wide chaos loss is judged at the copy's own send time.
    if (overlay_protocol::chaos_loss_should_drop(chaos->schedule, chaos->epoch, at)) {
      ++loop.copies.chaos_dropped;
      continue;
    }
    header.route_id = copy.route_id;
    // Encoded again for each copy because route_id differs, overwriting the shared frame buffer
    // each time.
    const auto length = transport::encode_overlay_data_frame(header, packet.data(), loop.frame);
    if (!length) throw std::logic_error("internal error: entered unreachable code: frame length was validated");
    // The first byte of each encoded frame is replaced with the copy's index.
    loop.frame[0] = copy.copy_index;
    auto delay = copy.delay;
    // A per-route rule judges loss at the packet's start time, not the copy's, and adds its
    // latency and jitter to the copy's delay.
    if (const auto* rule = transport::find_chaos_rule_outbound(*chaos, copy.route_id)) {
      if (overlay_protocol::chaos_loss_should_drop(rule->outbound, chaos->epoch, loop.send_start)) {
        ++loop.copies.chaos_dropped;
        continue;
      }
      delay += overlay_protocol::chaos_delay(rule->latency_out_ms, rule->jitter_out_ms);
    }
    const util::SocketAddress node = copy.node;
    const std::span<const std::uint8_t> frame(loop.frame.data(), *length);
    copy_observation.copy_index = copy.copy_index;
    copy_observation.route_id = copy.route_id;
    // A copy with no delay at all is sent now, with its verdict recorded against the packet's
    // sequence.
    if (delay == std::chrono::nanoseconds::zero()) {
      ++loop.copies.sent_now;
      auto sent = co_await overlay_socket::send_overlay_datagram(loop.socket, frame, node);
      if (flow_recorder) {
        packet_analysis::record_packet_with_verdict(*flow_recorder, sequence, state.clock().now(), copy_observation,
                                                    sent.has_value());
      }
      if (!sent) {
        ++loop.copies.not_sent;
        TOLV_WARN(kOverlayTarget, "overlay send failed",
                  {{"error", platform::PlatformError{{}, sent.error()}.os_text()}, {"addr", node.to_string()}});
      } else {
        ++loop.copies.sent_ok;
      }
      continue;
    }
    // It stays null when the current recorder belongs to another game server.
    if (!lateness) lateness = send_lateness_recorder_for(state, destination);
    auto& outbound = loop.schedulers->outbound;
    // A full scheduler loses the copy: it is counted as not sent and reported to the lateness
    // recorder when there is one.
    if (!outbound.has_free_slot()) {
      ++loop.copies.not_sent;
      if (*lateness) (*lateness)->record_schedule_refusal();
      TOLV_DEBUG(kOverlayTarget, "outbound scheduler full", {{"addr", node.to_string()}});
      continue;
    }
    DelayedPacket delayed;
    // The frame is copied out because the next copy rewrites loop.frame.
    std::copy(frame.begin(), frame.end(), delayed.frame_buffer.begin());
    delayed.length = frame.size();
    delayed.node = node;
    delayed.copy_index = copy.copy_index;
    delayed.route_id = copy.route_id;
    delayed.sequence = sequence;
    delayed.deadline = loop.send_start + delay;
    delayed.lateness = *lateness;
    delayed.observation = packet_analysis::begin_packet_record(flow_recorder, sequence, copy_observation);
    // A slot was just found free, so a refused schedule breaks the scheduler's invariant and
    // throws.
    if (!outbound.schedule(std::move(delayed), loop.send_start + delay)) {
      throw overlay_protocol::SchedulerInvariantViolation(
          "assertion failed: self.packets.enqueue(packet, scheduled_at).is_ok()");
    }
    ++loop.copies.scheduled;
  }

  // Latency from capture is recorded only when some copy left at once.
  if (loop.copies.sent_now > 0) {
    perf::record_hot_path_latency(loop.histograms, perf::HotPathDirection::Outbound,
                                  state.clock().now() - packet.captured_at());
  }
  // One overlay send is counted per game packet, whatever became of its copies.
  const auto milestone = count_overlay_sent(counters);
  note_flow_relay_route(loop.ctx, destination, shared_route);
  count_overlay_game_packet(loop.ctx, destination, sequence, packet.len());
  add_overlay_send_counts(loop.ctx, destination,
                          OverlaySendOutcome{loop.copies.sent_ok, loop.copies.scheduled, loop.copies.chaos_dropped,
                                             loop.copies.not_sent});
  // This runs after the flow has been given this packet's route and counts.
  if (loop.in.settings.record_flow_stats) {
    forward_cs2_relay_packet(loop.ctx, destination);
    maybe_log_flow_stats(loop.ctx, state, state.clock().now());
  }
  log_outbound_milestone(milestone);
  const state::Ipv4Bits ip = *destination.v4_bits();
  static const std::shared_ptr<const std::string> kNoLabel;
  const auto flow = loop.ctx.flows.find(destination);
  const auto& label = flow != loop.ctx.flows.end() ? flow->second.route_label : kNoLabel;
  log_route_stats(loop.ctx, ip, label, kRouteKindOverlay, on_relay(state, ip), state.clock().now());
  // The first-forward line waits for a copy that was sent at once without error; scheduled copies
  // do not count.
  if (loop.ctx.tracks_first_forward() && loop.copies.sent_ok > 0) {
    if (const auto timing = flow_route_timing(loop.ctx, destination, packet.len(), kForwardPathOverlay,
                                              kNoDirectReason, state.clock().now())) {
      log_first_destination_forward(*timing);
    }
  }
  counters.set_last_outbound_ms(now_unix_ms(state));
}

state::LatenessRecorderRef send_lateness_recorder_for(const state::ClientCoreState& state,
                                                      const util::SocketAddress& destination) {
  state::LatenessRecorderRef recorder = state.sessions().lateness_recorder();
  // Only the recorder bound to this destination is used; otherwise the result is null.
  if (recorder && recorder->game_server() == destination) return recorder;
  return nullptr;
}

asio::awaitable<void> handle_outbound_due(LoopState& loop) {
  // now is read once, so copies falling due during these sends wait for the next call.
  const Instant now = loop.state.clock().now();
  while (auto packet = loop.schedulers->outbound.pop_due(now)) {
    auto sent = co_await overlay_socket::send_overlay_datagram(loop.socket, packet->frame(), packet->node);
    const Instant after = loop.state.clock().now();
    if (packet->observation) packet_analysis::finish_packet_record(*packet->observation, sent.has_value(), after);
    if (packet->lateness) {
      if (sent) {
        // Lateness is the send time past the copy's deadline; e.g. a deadline at +10 ms and a send
        // at +12 ms give 2 ms.
        packet->lateness->record_data_plane_copy_lateness(after - packet->deadline);
      } else {
        packet->lateness->record_send_failure();
      }
    }
    if (!sent) {
      TOLV_WARN(kOverlayTarget, "scheduled outbound send failed",
                {{"error", platform::PlatformError{{}, sent.error()}.os_text()}, {"addr", packet->node.to_string()}});
    }
  }
}

}  // namespace tolv::runtime
