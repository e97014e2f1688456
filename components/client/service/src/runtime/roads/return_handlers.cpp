/*
 * Handles datagrams that arrive on the overlay socket and return payloads whose chaos delay has
 * come due, and injects game-server replies into the local game. handle_overlay_datagram sorts
 * each datagram. Known reply sources and non-data-frame datagrams take the direct-reply road,
 * route-dispatch NACKs are consumed, and data frames go through the egress demux and the flow's
 * sequence window. deliver either injects at once or pushes a DelayedReturn onto the return
 * scheduler, which handle_return_due drains. A successful injection updates the counters and, when
 * flow stats are on, the relay diagnostics.
 */
#include "logging/log.hpp"
#include "runtime/roads/cs2_return_path.hpp"
#include "runtime/data_plane/data_plane_loop.hpp"
#include "runtime/decisions/destination_tracking.hpp"
#include "runtime/route_activation/flow_table.hpp"
#include "runtime/log_target.hpp"
#include "state/client_core_state.hpp"
#include "platform/error.hpp"
#include "util/error_chain.hpp"
#include "util/saturating.hpp"

namespace tolv::runtime {

namespace asio = boost::asio;

namespace {

// A reply reached the game: the relay diagnostics and the flow summary.
void after_injection(LoopState& loop, const util::SocketAddress& game_server) {
  // With flow stats off, a successful injection skips both the return observation and the
  // flow-stats check.
  if (!loop.in.settings.record_flow_stats) return;
  observe_cs2_return(loop.ctx, game_server);
  check_flow_stats(loop);
}

// One instance is shared by every deliver call of an event, so a released list records hot-path
// latency only once.
struct Delivered {
  bool at_once = false;  // an injection completed during this event
};

// Injects one payload of a game flow now, or schedules it after the inbound
// chaos delay.
// The delivery observation of a payload that arrived in its own frame.
packet_analysis::PacketObservation delivery_observation(const ReturnPacket& ret) {
  // The outcome is always Accepted; whether injection succeeded is passed separately as the
  // verdict.
  auto o = packet_observation(ret.game_server, packet_analysis::kDirectionReturn,
                              packet_analysis::kStageEndpointDelivery, packet_analysis::kOutcomeAccepted);
  o.copy_index = ret.copy_index;
  o.has_copy_index = 1;
  return o;
}

asio::awaitable<void> deliver(LoopState& loop, const ReturnPacket& ret, std::span<const std::uint8_t> payload,
                              std::optional<std::uint64_t> sequence, bool from_list, Delivered& delivered,
                              const std::shared_ptr<SessionHandle>& recorder) {
  observe_inbound_gns_wire_stats(loop.ctx, ret.game_server, payload);
  // Payloads released from a hold pass unobserved.
  const bool observed = recorder && !from_list && sequence;
  // Released payloads are still counted as unrecorded, so the recorder's totals include them.
  if (recorder && from_list) packet_analysis::count_unrecorded_packets(*recorder, 1);
  const auto delay = overlay_protocol::chaos_delay(ret.latency_in_ms, ret.jitter_in_ms);
  // A zero chaos delay means injecting now; any other delay moves the payload to the return
  // scheduler.
  if (delay != std::chrono::nanoseconds::zero()) {
    DelayedReturn held;
    held.game_server = ret.game_server;
    held.local_game = ret.local_game;
    held.sequence = ret.sequence;
    held.hold_ms = ret.hold_ms;
    held.ordered = ret.ordered;
    // The held entry carries its own copy of the bytes and every flow detail that
    // handle_return_due needs to inject later.
    std::copy(payload.begin(), payload.end(), held.payload.begin());
    held.length = payload.size();
    // The record opened here stays open until handle_return_due finishes it with the injection
    // verdict.
    if (observed) held.observation = packet_analysis::begin_packet_record(recorder, *sequence, delivery_observation(ret));
    // A full scheduler loses the payload: it is counted as not injected and never retried.
    if (!loop.schedulers->returns.push(std::move(held), delay, loop.event_start)) {
      count_return_not_injected(loop.ctx, ret.game_server);
      TOLV_DEBUG(kTarget, "return scheduler full", {{"game_addr", ret.game_server.to_string()}});
    }
    co_return;
  }
  // The result is an expected bool. An error means the injection failed and has a message. false
  // means nothing was injected, and that case is counted without a warning.
  auto injected = co_await interceptor::interceptor_inject(loop.interceptor, ret.game_server, ret.local_game, payload);
  if (observed) {
    packet_analysis::record_packet_with_verdict(*recorder, *sequence, loop.state.clock().now(),
                                                delivery_observation(ret), injected && *injected);
  }
  if (!injected) {
    count_return_not_injected(loop.ctx, ret.game_server);
    TOLV_WARN(kTarget, from_list ? "buffered inject failed" : "inject failed",
              {{"error", util::error_chain_message(injected.error())}, {"game_addr", ret.game_server.to_string()}});
    co_return;
  }
  if (!*injected) {
    count_return_not_injected(loop.ctx, ret.game_server);
    co_return;
  }
  record_return_injected(loop.state.packet_path().packet_counters(), loop.ctx, ret.game_server, sequence,
                         payload.size(), now_unix_ms(loop.state));
  after_injection(loop, ret.game_server);
  // Set only on a real injection; a scheduled payload does not count as delivered at once.
  delivered.at_once = true;
}

// Deliver, Duplicate, Obsolete and UnconfirmedJump each get their own outcome; every other
// acceptance, DeliverList included, is recorded as buffered.
std::uint32_t arrival_outcome(const ReturnAcceptance& acceptance) {
  namespace ra = return_acceptance;
  if (std::holds_alternative<ra::Deliver>(acceptance)) return packet_analysis::kOutcomeAccepted;
  if (std::holds_alternative<ra::Duplicate>(acceptance)) return packet_analysis::kOutcomeDuplicate;
  if (std::holds_alternative<ra::Obsolete>(acceptance)) return packet_analysis::kOutcomeObsolete;
  if (std::holds_alternative<ra::UnconfirmedJump>(acceptance)) return packet_analysis::kOutcomeOtherDrop;
  return packet_analysis::kOutcomeBuffered;
}

asio::awaitable<void> data_frame_road(LoopState& loop, const ReturnPacket& ret, const util::SocketAddress& source) {
  auto& counters = loop.state.packet_path().packet_counters();
  // A chaos-dropped frame only records the overlay send. It never reaches the sequence window, the
  // counters or the game.
  if (ret.chaos_drop) {
    record_flow_overlay_send(loop.ctx, ret.game_server, source, ret.sequence, ret.payload.size(), loop.event_start,
                             ret.copy_index);
    co_return;
  }
  // A null recorder means nothing about this frame is recorded below.
  const auto recorder = record_flow_outbound(loop.ctx, ret.game_server, ret.sequence, ret.payload.size());
  if (loop.in.settings.record_flow_stats) log_cs2_return_observed(loop.ctx, ret.game_server);
  // The flow's state in the return-flow cache decides whether the frame is delivered alone,
  // delivered with released held payloads, held, or dropped.
  auto acceptance = lookup_route_cached(loop.ctx.return_flows, ret.game_server, source, ret.sequence,
                                        now_unix_ms(loop.state), ret.hold_ms, ret.ordered, ret.payload,
                                        loop.event_start);
  namespace ra = return_acceptance;
  if (recorder) {
    auto arrival = packet_observation(ret.game_server, packet_analysis::kDirectionReturn,
                                      packet_analysis::kStageOverlayReceive, arrival_outcome(acceptance));
    arrival.copy_index = ret.copy_index;
    arrival.has_copy_index = 1;
    arrival.peer = source;
    packet_analysis::record_packet_if_enabled(*recorder, ret.sequence, loop.event_start, arrival);
  }
  // Each frame adds 0 or 1 to the duplicate count and 0 or 1 to the obsolete count.
  add_flow_traffic_counters(counters, loop.ctx, ret.game_server,
                            std::holds_alternative<ra::Duplicate>(acceptance) ? 1 : 0,
                            std::holds_alternative<ra::Obsolete>(acceptance) ? 1 : 0);
  if (std::holds_alternative<ra::UnconfirmedJump>(acceptance)) {
    counters.add(state::PacketCounter::UnconfirmedJumpReturns);
  }
  Delivered delivered;
  // A single delivery keeps its sequence and so is observed. Listed payloads pass no sequence and
  // from_list. Buffered and the dropping verdicts deliver nothing.
  if (const auto* one = std::get_if<ra::Deliver>(&acceptance)) {
    co_await deliver(loop, ret, one->payload, one->sequence, false, delivered, recorder);
  } else if (const auto* list = std::get_if<ra::DeliverList>(&acceptance)) {
    for (const auto& payload : list->payloads) {
      co_await deliver(loop, ret, payload, std::nullopt, true, delivered, recorder);
    }
  }
  // Latency covers only injections that completed during this event, not payloads handed to the
  // scheduler.
  if (delivered.at_once) {
    perf::record_hot_path_latency(loop.histograms, perf::HotPathDirection::Return,
                                  loop.state.clock().now() - loop.event_start);
  }
}

asio::awaitable<void> direct_reply_road(LoopState& loop, std::span<const std::uint8_t> datagram,
                                        const util::SocketAddress& source) {
  const auto entry = loop.state.packet_path().destination_route(source);
  // Replies are taken only from sources with a destination route that is neither pending nor
  // shared; anything else is dropped silently.
  if (!entry || entry->is_pending() || entry->is_shared()) co_return;
  // reply_addresses gives the local game address that the reply is injected towards.
  const auto local = loop.ctx.reply_addresses.find(source);
  if (local == loop.ctx.reply_addresses.end()) {
    // Any sender can reach this line; one line per interval.
    if (auto held_back = measurement::allow_event_at(loop.direct_reply_unknown_limiter, loop.event_start)) {
      TOLV_WARN(kTarget, "direct reply unknown flow",
                {{"src", source.to_string()}, {"burst", util::saturating_add(*held_back, 1)}});
    }
    co_return;
  }
  const util::SocketAddress local_game = local->second;
  observe_inbound_gns_wire_stats(loop.ctx, source, datagram);
  // A reply has no sequence of its own: its arrival takes the recorder's next
  // index, and its delivery shares it.
  const auto recorder = session_metrics_for_flow(loop.ctx, source);
  std::optional<std::uint64_t> observed;
  if (recorder) {
    auto arrival = packet_observation(source, packet_analysis::kDirectionReturn, packet_analysis::kStageEndpointSource,
                                      packet_analysis::kOutcomeObserved);
    // The recorder reports whether it kept the arrival, and the sequence index it assigned.
    if (const auto [recorded, sequence] =
            packet_analysis::record_local_packet(*recorder, loop.event_start, arrival);
        recorded) {
      observed = sequence;
    }
  }
  auto injected = co_await interceptor::interceptor_inject(loop.interceptor, source, local_game, datagram);
  // The delivery record reuses the arrival's index, so both stages line up under one sequence.
  if (observed) {
    packet_analysis::record_packet_with_verdict(
        *recorder, *observed, loop.state.clock().now(),
        packet_observation(source, packet_analysis::kDirectionReturn, packet_analysis::kStageEndpointDelivery,
                           packet_analysis::kOutcomeAccepted),
        injected && *injected);
  }
  if (!injected) {
    TOLV_WARN(kTarget, "direct inject failed",
              {{"error", util::error_chain_message(injected.error())}, {"src", source.to_string()}});
    co_return;
  }
  // false from the interceptor ends the reply without a warning or any counter.
  if (!*injected) co_return;
  auto& counters = loop.state.packet_path().packet_counters();
  counters.add(state::PacketCounter::DirectRepliesInjected);
  counters.set_last_injection_ms(now_unix_ms(loop.state));
  flow_destination_entry(loop.ctx, source, now_unix_ms(loop.state), loop.state.clock().now());
  // A direct reply has no overlay sequence, so it is counted without one.
  count_flow_injected(loop.ctx, source, std::nullopt, datagram.size());
  after_injection(loop, source);
  TOLV_DEBUG(kTarget, "direct inject passed", {{"src", source.to_string()}});
}

}  // namespace

asio::awaitable<std::expected<void, DataPlaneError>> handle_overlay_datagram(LoopState& loop) {
  if (loop.datagram.error) {
    // A receive error ends the handler with a DataPlaneError that carries the OS text.
    co_return std::unexpected(DataPlaneError{platform::PlatformError{{}, loop.datagram.error}.os_text()});
  }
  const auto datagram = std::span<const std::uint8_t>(loop.receive_buffer.data(), loop.datagram.length);
  const util::SocketAddress source = loop.datagram.source;
  auto& schedulers = *loop.schedulers;
  // A game server's reply on the direct road can start with any bytes: read as an
  // overlay message it would be lost.
  if (loop.ctx.reply_addresses.find(source) != loop.ctx.reply_addresses.end()) {
    co_await direct_reply_road(loop, datagram, source);
    co_return std::expected<void, DataPlaneError>{};
  }
  // A datagram the NACK handler recognises is consumed here and goes no further.
  if (handle_route_dispatch_nack(datagram, source, loop.state.packet_path().packet_counters(), loop.throttle,
                                 *loop.in.probes, schedulers.probe_replies, loop.state, loop.event_start)) {
    co_return std::expected<void, DataPlaneError>{};
  }
  if (transport::classify_overlay_datagram(datagram) != transport::OverlayDatagramKind::DataFrame) {
    // The source is already missing from the reply addresses, so here the direct road ends either
    // silently at its route check or at the rate-limited unknown-flow warning.
    co_await direct_reply_road(loop, datagram, source);
    co_return std::expected<void, DataPlaneError>{};
  }
  auto result = handle_egress_return(datagram, source, loop.event_start, loop.state, loop.ctx, loop.unstamped);
  // An unstamped header is fatal and ends the handler with an error; any result other than
  // ReturnFatal or ReturnPacket is dropped silently.
  if (const auto* fatal = std::get_if<ReturnFatal>(&result)) {
    co_return std::unexpected(DataPlaneError{"return demux unstamped header from " + fatal->source.to_string()});
  }
  if (const auto* ret = std::get_if<ReturnPacket>(&result)) {
    co_await data_frame_road(loop, *ret, source);
  }
  co_return std::expected<void, DataPlaneError>{};
}

asio::awaitable<void> handle_return_due(LoopState& loop) {
  // now is taken once, so items that fall due during the awaited injections wait for the next
  // call.
  const Instant now = loop.state.clock().now();
  auto& counters = loop.state.packet_path().packet_counters();
  // The loop runs until no item is due by now; a failed item does not stop the remaining ones.
  while (auto due = loop.schedulers->returns.pop_due(now)) {
    const DelayedReturn& r = due->item;
    const std::span<const std::uint8_t> payload(r.payload.data(), r.length);
    auto injected = co_await interceptor::interceptor_inject(loop.interceptor, r.game_server, r.local_game, payload);
    if (due->item.observation) {
      // Closes the record that deliver opened when it scheduled the payload, using the injection
      // verdict.
      packet_analysis::finish_packet_record(*due->item.observation, injected && *injected, loop.state.clock().now());
    }
    if (!injected || !*injected) {
      count_return_not_injected(loop.ctx, r.game_server);
      // Only an error is logged; a false result is just counted.
      if (!injected) {
        TOLV_WARN(kTarget, "scheduled inject failed",
                  {{"error", util::error_chain_message(injected.error())}, {"game_addr", r.game_server.to_string()}});
      }
      continue;
    }
    // A successful scheduled injection takes the same counter and flow updates as a direct
    // injection, under its own counter.
    counters.add(state::PacketCounter::ScheduledReturnsInjected);
    counters.set_last_injection_ms(now_unix_ms(loop.state));
    flow_destination_entry(loop.ctx, r.game_server, now_unix_ms(loop.state), loop.state.clock().now());
    count_flow_injected(loop.ctx, r.game_server, std::nullopt, r.length);
    after_injection(loop, r.game_server);
  }
}

}  // namespace tolv::runtime
