/*
 * Turns a relay flow's own counters into one-time log milestones: the first forwarded packets, an
 * overlay reply, a reply handed to the game, the return path being ready, and an active relay.
 * Every function first looks the destination up through relay_flow and does nothing unless the
 * flow has both a relay pop and an egress node. Flags on the flow make a milestone once per flow,
 * and flags on the context make it once per run. Each flag is set before logging, whether or not
 * the line passes the log filter. Both reply functions end in note_cs2_return_path_ready, so its
 * two conditions may be met in either order.
 */
#include "runtime/roads/cs2_return_path.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/log.hpp"
#include "runtime/log_target.hpp"
#include "runtime/route_activation/relay_attribution.hpp"
#include "state/clock.hpp"

namespace tolv::runtime {

namespace {

// Outbound count a flow needs before its first forward line.
constexpr std::uint64_t kFirstForwardPackets = 4;
// A later forward line is due once this many packets went out since the flow's previous line.
constexpr std::uint64_t kForwardLogPackets = 128;
// Thresholds for the once-per-run active relay line; the outbound and the injected count must both
// reach them.
constexpr std::uint64_t kActiveRelayOutbound = 32;
constexpr std::uint64_t kActiveRelayInjected = 16;

// The flow when it carries a relay route, else null.
FlowStats* relay_flow(RuntimeContext& ctx, const util::SocketAddress& destination) {
  // find rather than operator[], so an unknown destination is not added to the table.
  const auto it = ctx.flows.find(destination);
  if (it == ctx.flows.end()) return nullptr;
  FlowStats& flow = it->second;
  return flow.relay_pop && flow.egress_node ? &flow : nullptr;
}

}  // namespace

void forward_cs2_relay_packet(RuntimeContext& ctx, const util::SocketAddress& destination) {
  FlowStats* flow = relay_flow(ctx, destination);
  if (flow == nullptr) return;
  const std::uint64_t outbound = flow->overlay_selected;
  // Nothing below 4 packets; e.g. the 4th packet of the run's first relay flow gives the INFO
  // line.
  if (outbound < kFirstForwardPackets) return;
  const bool first = !ctx.cs2_relay_forward_logged;
  // Packets since this flow's previous line, clamped at zero instead of wrapping.
  const std::uint64_t since_last = saturating_sub(outbound, flow->relay_forward_logged_outbound);
  const Instant now = ctx.clock->now();
  // relay_first_forward_at holds the time of the flow's previous line, and the whole seconds since
  // then must exceed 4, so 4.999 s is not enough and 5.0 s is; a flow never logged has no time and
  // waits for 128 packets.
  const bool due_by_time =
      flow->relay_first_forward_at &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *flow->relay_first_forward_at).count() > 4;
  // A line needs the run's first line, 128 packets since the previous one, or the time rule. A
  // second relay flow is never first, so its first line comes with its 128th packet.
  if (!first && since_last < kForwardLogPackets && !due_by_time) return;
  // The run flag, the time and the count are recorded before logging, so a line dropped by the
  // filter still resets both rules.
  ctx.cs2_relay_forward_logged = true;
  flow->relay_first_forward_at = now;
  flow->relay_forward_logged_outbound = outbound;
  const auto level = first ? logging::Level::kInfo : logging::Level::kDebug;
  TOLV_LOG(level, kTarget, "cs2 relay packet forwarded",
           {{"relay_pop", *flow->relay_pop},
            {"dest", destination.to_string()},
            {"egress_node", *flow->egress_node},
            {"ingress_nodes", fmt::format("{}", flow->ingress_nodes)},
            {"route_ids", fmt::format("{}", flow->route_ids)},
            {"overlay_selected", outbound},
            {"overlay_send_success", flow->overlay_sent},
            {"last_sequence", flow->last_sequence},
            {"last_payload_len", flow->last_payload_len}});
  // The demo status summary comes only with the run's first forward line.
  if (first) log_sdr_demo_status(ctx, "packet forwarded");
}

void log_cs2_return_observed(RuntimeContext& ctx, const util::SocketAddress& destination) {
  FlowStats* flow = relay_flow(ctx, destination);
  // Once per flow, and only after at least one reply was counted.
  if (flow == nullptr || flow->return_observed || flow->returns == 0) return;
  flow->return_observed = true;
  TOLV_DEBUG(kTarget, "cs2 return observed",
             {{"relay_pop", *flow->relay_pop},
              {"dest", destination.to_string()},
              {"egress_node", *flow->egress_node},
              {"overlay_returns", flow->returns},
              {"last_sequence", flow->last_sequence},
              {"last_payload_len", flow->last_payload_len}});
  // The injection may have come first, so this call can complete the ready milestone.
  note_cs2_return_path_ready(ctx, destination);
}

void observe_cs2_return(RuntimeContext& ctx, const util::SocketAddress& destination) {
  FlowStats* flow = relay_flow(ctx, destination);
  if (flow == nullptr) return;
  // Once per flow, after the first reply reached the game.
  if (!flow->return_injected && flow->injected > 0) {
    flow->return_injected = true;
    TOLV_DEBUG(kTarget, "cs2 return injected",
               {{"relay_pop", *flow->relay_pop},
                {"dest", destination.to_string()},
                {"egress_node", *flow->egress_node},
                {"returns_injected", flow->injected},
                {"last_sequence", flow->last_sequence},
                {"last_payload_len", flow->last_payload_len}});
  }
  // Called whether or not the injected line fired, so either order of the two milestones ends in a
  // ready line.
  note_cs2_return_path_ready(ctx, destination);
  // The active relay line is once per run and needs 32 packets out and 16 injected on the same
  // flow; e.g. 31 out with 100 injected, or 100 out with 15 injected, does not qualify.
  if (ctx.cs2_active_relay_logged) return;
  if (flow->active_relay_inferred || flow->overlay_selected < kActiveRelayOutbound ||
      flow->injected < kActiveRelayInjected) {
    return;
  }
  // Both flags are set before logging, so a flow that qualifies while INFO is filtered still uses
  // up the run's line.
  ctx.cs2_active_relay_logged = true;
  flow->active_relay_inferred = true;
  TOLV_INFO(kTarget, "cs2 active relay inferred",
            {{"relay_pop", *flow->relay_pop},
             {"dest", destination.to_string()},
             {"egress_node", *flow->egress_node},
             {"ingress_nodes", fmt::format("{}", flow->ingress_nodes)},
             {"outbound", flow->overlay_selected},
             {"injected", flow->injected},
             {"estimated_rtt_ms", format_optional_ms(flow->estimated_rtt_ms)},
             {"route_cost", format_optional_ms(flow->route_cost)}});
}

void note_cs2_return_path_ready(RuntimeContext& ctx, const util::SocketAddress& destination) {
  // The run flag is checked before the lookup, so after the first ready line every call returns at
  // once.
  if (ctx.cs2_return_path_ready_logged) return;
  const FlowStats* flow = relay_flow(ctx, destination);
  // Both flags must belong to the same flow; one flow's reply and another flow's injection do not
  // make a ready line.
  if (flow == nullptr || !flow->return_observed || !flow->return_injected) return;
  ctx.cs2_return_path_ready_logged = true;
  TOLV_DEBUG(kTarget, "cs2 return path ready",
             {{"relay_pop", *flow->relay_pop},
              {"dest", destination.to_string()},
              {"egress_node", *flow->egress_node},
              {"returns", flow->returns},
              {"injected", flow->injected}});
  log_sdr_demo_status(ctx, "return path ready");
}

}  // namespace tolv::runtime
