/*
 * Sorts and accounts for what the overlay socket receives. Receive errors either fall into four
 * absorbed classes, each counted and logged through its own limiter, or are Fatal. Route-dispatch
 * refusals are taken, counted and throttled per route id and across all route ids. Return data
 * frames are checked in turn against the sender, the game-server stamp, the route table and the
 * local reply addresses before they become a ReturnPacket that carries the route's ordering
 * settings. lookup_route_cached keeps one ReturnFlowState per game server and hands each frame to
 * return_path_accept, and the remaining functions forward per-flow accounting to the context's
 * flow stats and the shared packet counters.
 */
#include "runtime/roads/return_road.hpp"

#include <cerrno>

#include "logging/log.hpp"
#include "runtime/decisions/destination_tracking.hpp"
#include "runtime/route_activation/flow_table.hpp"
#include "runtime/log_target.hpp"
#include "util/saturating.hpp"
#include "state/clock.hpp"
#include "state/client_core_state.hpp"
#include "transport/overlay_data.hpp"
#include "platform/error.hpp"

namespace tolv::runtime {

namespace {

measurement::EventRateLimiter limiter_of(std::uint64_t seconds) {
  measurement::EventRateLimiter limiter;
  limiter.interval = util::Duration::from_secs(seconds);
  return limiter;
}

// Errors listed here are absorbed and map to a counted class, with ECONNREFUSED and ECONNRESET
// sharing PortUnreachable. Any other value gives nullopt, which the caller turns into Fatal.
std::optional<ReceiveErrorClass> absorbed_class(const std::error_code& error) {
  switch (error.value()) {
    case ECONNREFUSED:
    case ECONNRESET:
      return ReceiveErrorClass::PortUnreachable;
    case ENETRESET:
      return ReceiveErrorClass::NetworkReset;
    case EMSGSIZE:
      return ReceiveErrorClass::MessageTooLarge;
    case EINTR:
      return ReceiveErrorClass::Interrupted;
    default:
      return std::nullopt;
  }
}

// The overlay route entry of a destination, or null.
const state::OverlayRouteRecord* overlay_route_of(const state::RouteEntry& entry) {
  // Only a SharedRoute holds an overlay route record; any other route kind, or a SharedRoute with
  // an empty pointer, gives null.
  const auto* shared = std::get_if<state::SharedRoute>(&entry.route);
  return shared != nullptr ? shared->route.get() : nullptr;
}

// Whether `source` is the egress or an entry node of an installed overlay route.
bool known_overlay_node(const state::DestinationRouteTable& routes, const util::SocketAddress& source,
                        bool egress_only) {
  // Visits table entries until one matches. With egress_only set, only each route's egress address
  // counts, as the unstamped-frame streak needs; otherwise the entry address of every ingress path
  // counts as well.
  return routes.any_of([&](state::Ipv4Bits, const state::RouteEntry& entry) {
    const auto* route = overlay_route_of(entry);
    if (route == nullptr) return false;
    if (route->egress_addr == source) return true;
    if (egress_only) return false;
    for (const auto& path : route->ingress_routes) {
      if (path.entry_addr == source) return true;
    }
    return false;
  });
}

// One WARN per limiter interval with the number of datagrams it stands for.
void warn_limited(measurement::EventRateLimiter& limiter, Instant now, std::string_view message, std::string_view field,
                  const util::SocketAddress& addr) {
  // allow_event_at returns the number of events held back since the last written one, or nothing
  // while the interval runs. burst adds the current event, saturating.
  if (auto held_back = measurement::allow_event_at(limiter, now)) {
    TOLV_WARN(kTarget, message, {{field, addr.to_string()}, {"burst", util::saturating_add(*held_back, 1)}});
  }
}

// Callers count the current error before calling, so log.total includes it.
void write_receive_error(const ReceiveErrorCounter& log, std::string_view error, std::string_view error_class,
                         int raw_os_error, std::uint64_t held_back, bool debug) {
  TOLV_LOG(debug ? logging::Level::kDebug : logging::Level::kWarn, kTarget, "overlay udp receive error",
           {{"error", error},
            {"error_class", error_class},
            {"raw_os_error", raw_os_error},
            {"burst", util::saturating_add(held_back, 1)},
            {"total", log.total}});
}

}  // namespace

void log_overlay_receive_error(ReceiveErrorCounter& log, std::string_view error, std::string_view error_class,
                               int raw_os_error, Instant now, bool debug) {
  // Counted before the limiter check, so total grows with every error while only some of them are
  // written.
  log.total = util::saturating_add(log.total, 1);
  if (auto held_back = measurement::allow_event_at(log.limiter, now)) {
    write_receive_error(log, error, error_class, raw_os_error, *held_back, debug);
  }
}

bool is_overlay_peer(const state::ClientCoreState& state, const state::DestinationRouteTable& routes,
                     const util::SocketAddress& source) {
  // Three checks in turn: registered peers, then the relay-node snapshot (where only nodes seen as
  // entry count), then a scan of the route table.
  if (state.packet_path().is_overlay_peer(source)) return true;
  {
    const auto nodes = state.probing().valve_sdr_relay_nodes().load();
    const auto it = nodes->find(source);
    if (it != nodes->end() && it->second.seen_as_entry) return true;
  }
  return known_overlay_node(routes, source, false);
}

std::string_view receive_error_class_name(ReceiveErrorClass error_class) {
  switch (error_class) {
    case ReceiveErrorClass::PortUnreachable:
      return "port_unreachable";
    case ReceiveErrorClass::NetworkReset:
      return "network_reset";
    case ReceiveErrorClass::MessageTooLarge:
      return "message_too_large";
    case ReceiveErrorClass::Interrupted:
      return "interrupted";
    // Fatal has no name of its own. With no default case, a missing enumerator can surface as a
    // compiler warning, and any value not handled still ends at "unclassified".
    case ReceiveErrorClass::Fatal:
      break;
  }
  return "unclassified";
}

// One counter per absorbed class in enum order: PortUnreachable, NetworkReset and MessageTooLarge
// write at most once every 10 s, Interrupted once every 30 s.
ReceiveErrorCounters::ReceiveErrorCounters()
    : classes{ReceiveErrorCounter{0, limiter_of(10)}, ReceiveErrorCounter{0, limiter_of(10)},
              ReceiveErrorCounter{0, limiter_of(10)}, ReceiveErrorCounter{0, limiter_of(30)}} {}

ReceiveErrorClass classify_overlay_receive_error(const std::error_code& error, ReceiveErrorCounters& counters,
                                                 Instant now) {
  const auto cls = absorbed_class(error);
  if (!cls) return ReceiveErrorClass::Fatal;
  // The class is used as the array index, so the first four enumerators must keep the order of
  // classes, and Fatal must stay last.
  auto& counter = counters.classes[static_cast<std::size_t>(*cls)];
  counter.total = util::saturating_add(counter.total, 1);
  // The error text is made only for a line that is written.
  if (auto held_back = measurement::allow_event_at(counter.limiter, now)) {
    write_receive_error(counter, platform::PlatformError{{}, error}.os_text(), receive_error_class_name(*cls),
                        error.value(), *held_back, *cls == ReceiveErrorClass::Interrupted);
  }
  return *cls;
}

bool handle_route_dispatch_nack(std::span<const std::uint8_t> datagram, const util::SocketAddress& source,
                                state::PacketCounters& counters, RefusalThrottle& throttle,
                                transport::OverlayProbeReplyHandler& probes, transport::ProbeReplyScheduler& replies,
                                const state::ClientCoreState& state, Instant now) {
  // Probe replies claimed by the chaos reply path are taken first. Returning false for anything
  // but a refusal lets the caller handle the datagram as something else.
  if (transport::delay_probe_reply_by_chaos(replies, datagram, source, probes, state)) return true;
  if (transport::classify_overlay_datagram(datagram) != transport::OverlayDatagramKind::RouteDispatchRefusal) {
    return false;
  }
  // Refusals from a sender that is no overlay peer are taken but neither counted nor logged.
  if (!is_overlay_peer(state, state.packet_path().destination_routes(), source)) return true;
  counters.add(state::PacketCounter::RouteDispatchRefusals);
  const std::uint64_t route_id = transport::read_route_id(datagram);
  // Route id 0 is counted as a refusal but logged only at DEBUG and kept out of the per-route
  // cache.
  if (route_id == 0) {
    TOLV_DEBUG(kTarget, "route dispatch nack sentinel", {{"src", source.to_string()}});
    return true;
  }
  // A refusal less than 1 s after its route's stamp is throttled; otherwise the stamp moves to
  // now, even if the all-routes limiter then holds the line back. A route id that the LRU cache
  // has evicted starts afresh.
  if (Instant* last = throttle.per_route.find(route_id)) {
    if (now - *last < std::chrono::seconds(1)) {
      counters.add(state::PacketCounter::RouteDispatchRefusalsThrottled);
      TOLV_DEBUG(kTarget, "route dispatch nack throttled", {{"route_id", route_id}, {"src", source.to_string()}});
      return true;
    }
    *last = now;
  } else {
    throttle.per_route.get_or_insert(route_id, [&] { return now; });
  }
  // A second gate across all route ids, so refusals naming new ids each time still write at most
  // one line per kRefusalLogInterval.
  const auto held_back = measurement::allow_event_at(throttle.all_routes, now);
  if (!held_back) {
    counters.add(state::PacketCounter::RouteDispatchRefusalsThrottled);
    return true;
  }
  TOLV_WARN(kTarget, "route dispatch nack observed",
            {{"route_id", route_id}, {"src", source.to_string()}, {"burst", util::saturating_add(*held_back, 1)}});
  return true;
}

RefusalThrottle::RefusalThrottle()
    : per_route(kRefusalThrottleCapacity),
      all_routes(limiter_of(static_cast<std::uint64_t>(kRefusalLogInterval.count()))) {}

UnstampedReturnGuard::UnstampedReturnGuard()
    : limiter(limiter_of(30)),
      unknown_source(limiter_of(30)),
      missing_route(limiter_of(30)),
      unknown_flow(limiter_of(30)) {}

EgressReturn handle_egress_return(std::span<const std::uint8_t> datagram, const util::SocketAddress& source,
                                  Instant start, state::ClientCoreState& state, RuntimeContext& ctx,
                                  UnstampedReturnGuard& guard, overlay_protocol::ChaosRandom& random) {
  const auto& routes = state.packet_path().destination_routes();
  // The sender is checked before any header field is read, so a datagram from an unknown source
  // costs only the peer lookups and a limited warning.
  if (!is_overlay_peer(state, routes, source)) {
    warn_limited(guard.unknown_source, start, "overlay packet unknown source", "src", source);
    return ReturnDrop{};
  }
  const auto fields = transport::read_data_frame_fields(datagram);
  ReturnPacket ret;
  ret.sequence = fields.sequence;
  ret.copy_index = fields.copy_index;
  ret.game_server = fields.game_server;
  // A view past the frame header into the caller's buffer; nothing is copied.
  ret.payload = datagram.subspan(transport::kOverlayFrameHeaderLength);
  {
    const auto chaos = state.probing().chaos_config().load();
    // A rule matching this route id and sender sets the emulated delay and decides the inbound
    // loss now. The frame still goes through every check below, and a chaos-dropped frame that
    // fails one of them leaves without a warning.
    if (const auto* rule = transport::find_chaos_rule_inbound(*chaos, fields.route_id, source)) {
      ret.latency_in_ms = rule->latency_in_ms;
      ret.jitter_in_ms = rule->jitter_in_ms;
      ret.chaos_drop = overlay_protocol::chaos_loss_should_drop(rule->inbound, chaos->epoch, start, random);
    }
  }
  // A zero address or zero port means the frame carries no game-server stamp. Apart from
  // chaos-dropped frames, every such frame is counted and then dropped.
  if (fields.game_server.v4_bits() == 0u || fields.game_server.port() == 0) {
    if (ret.chaos_drop) return ReturnDrop{};
    guard.total = util::saturating_add(guard.total, 1);
    state.packet_path().packet_counters().add(state::PacketCounter::UnstampedReturnsDropped);
    // Only unstamped frames from some route's egress build the streak. The streak restarts when it
    // is 0 or when more than 10 s have passed since its start. So 100 such frames within 10 s end
    // the run, while frames spread out more widely keep restarting the count. One guard serves
    // every source.
    if (known_overlay_node(routes, source, true)) {
      if (guard.streak == 0 || start - guard.streak_start > kUnstampedFatalWindow) {
        guard.streak = 0;
        guard.streak_start = start;
      }
      if (++guard.streak >= kUnstampedFatalStreak) {
        TOLV_ERROR(kTarget,
                   "FATAL: return packet from Egress with unstamped header — Egress proto mismatch. Client cannot "
                   "attribute returns to a game flow without risking cross-destination dedup contamination. "
                   "Aborting runtime.",
                   {{"src", source.to_string()}});
        return ReturnFatal{source};
      }
    }
    // Unstamped frames that do not end the run share one limited ERROR line that carries burst and
    // the running total.
    if (auto held_back = measurement::allow_event_at(guard.limiter, start)) {
      TOLV_ERROR(kTarget, "return packet from Egress with unstamped header dropped",
                 {{"src", source.to_string()}, {"burst", util::saturating_add(*held_back, 1)}, {"total", guard.total}});
    }
    return ReturnDrop{};
  }
  // Held for the rest of the datagram: it keeps the route object alive.
  const auto entry = routes.find(*fields.game_server.v4_bits());
  // Null both when no route is installed for the stamped game server and when its route is not an
  // overlay route.
  const state::OverlayRouteRecord* route = entry ? overlay_route_of(*entry) : nullptr;
  if (route == nullptr) {
    if (ret.chaos_drop) return ReturnDrop{};
    warn_limited(guard.missing_route, start, "return packet missing overlay route", "game_addr", ret.game_server);
    return ReturnDrop{};
  }
  // reply_addresses maps the game server to its flow's local game address; a server with no entry
  // has no local flow to return to.
  const auto local = ctx.reply_addresses.find(ret.game_server);
  if (local == ctx.reply_addresses.end()) {
    if (ret.chaos_drop) return ReturnDrop{};
    warn_limited(guard.unknown_flow, start, "return packet unknown local flow", "game_addr", ret.game_server);
    return ReturnDrop{};
  }
  // Only a frame that gets this far resets the streak; drops for a missing route or flow do not.
  guard.streak = 0;
  ret.local_game = local->second;
  // The route's return settings: route byte 1 asks for ordered delivery, the
  // companion value is the hold time in ms.
  ret.hold_ms = route->return_dedup_value;
  ret.ordered = route->route_byte == 1;
  return ret;
}

ReturnAcceptance lookup_route_cached(ReturnFlowCache& flows, const util::SocketAddress& game_server,
                                     const util::SocketAddress& source, std::uint64_t sequence, std::uint64_t now_ms,
                                     std::uint32_t hold_ms, bool ordered, std::span<const std::uint8_t> payload,
                                     Instant now) {
  // The flow is created with this frame's settings only on first sight. Later frames pass their
  // own hold_ms and ordered, and return_path_accept deals with any change.
  ReturnFlowState& flow = flows.get_or_insert(game_server, [&] { return ReturnFlowState(hold_ms, ordered); });
  return return_path_accept(flow, game_server, source, sequence, now_ms, hold_ms, ordered, payload, now);
}

std::shared_ptr<SessionHandle> record_flow_outbound(RuntimeContext& ctx, const util::SocketAddress& game_server,
                                                    std::uint64_t sequence, std::uint64_t payload_length) {
  return count_flow_return(ctx, game_server, sequence, payload_length);
}

void record_flow_overlay_send(RuntimeContext& ctx, const util::SocketAddress& game_server,
                              const util::SocketAddress& source, std::uint64_t sequence, std::uint64_t payload_length,
                              Instant start, std::uint8_t copy_index) {
  record_flow_return(ctx, game_server, source, sequence, payload_length, start, copy_index);
}

void add_flow_traffic_counters(state::PacketCounters& counters, RuntimeContext& ctx,
                               const util::SocketAddress& game_server, std::uint64_t duplicates,
                               std::uint64_t obsolete) {
  // Returns before flow_entry when there is nothing to add, so such a call touches no flow stats.
  if (duplicates == 0 && obsolete == 0) return;
  counters.add(state::PacketCounter::DuplicateReturns, duplicates);
  counters.add(state::PacketCounter::ObsoleteReturns, obsolete);
  FlowStats& flow = flow_entry(ctx, game_server);
  flow.return_duplicate_copies_removed = saturating_add(flow.return_duplicate_copies_removed, duplicates);
  flow.return_obsolete_copies_dropped = saturating_add(flow.return_obsolete_copies_dropped, obsolete);
}

void record_return_injected(state::PacketCounters& counters, RuntimeContext& ctx,
                            const util::SocketAddress& game_server, std::optional<std::uint64_t> sequence,
                            std::uint64_t payload_length, std::uint64_t now_ms) {
  // Each injection counts in both ReturnsInjected and ReturnsInjectedAtOnce and stamps the
  // wall-clock ms of the last injection.
  counters.add(state::PacketCounter::ReturnsInjected);
  counters.add(state::PacketCounter::ReturnsInjectedAtOnce);
  counters.set_last_injection_ms(now_ms);
  // Refreshes the destination entry with both the wall-clock ms and the context clock's instant;
  // sequence is passed on as given, empty or not.
  flow_destination_entry(ctx, game_server, now_ms, ctx.clock->now());
  record_flow_return_injected(ctx, game_server, sequence, payload_length);
}

void count_return_not_injected(RuntimeContext& ctx, const util::SocketAddress& game_server) {
  saturating_increment(flow_entry(ctx, game_server).game_injection_not_accepted);
}

}  // namespace tolv::runtime
