/*
 * Writes two debug logs from the runtime's flow table. log_flow_stats ranks flows by their summed
 * counters, keeps the busiest kFlowStatsRows, and writes one summary of those rows followed by one
 * line each; maybe_log_flow_stats throttles it through ctx.flow_stats_logged_at. log_route_stats
 * keeps, per IPv4 destination, a window of packet counts per route label that is flushed once it
 * is 30 seconds old, plus the last route kind seen, so that only the first sighting and each
 * change are logged.
 */
#include "runtime/route_activation/flow_stats_logs.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "runtime/route_activation/flow_route_labels.hpp"
#include "runtime/log_target.hpp"

namespace tolv::runtime {

namespace {

// Every counter of the record but game_injection_accepted.
std::uint64_t flow_total(const FlowStats& f) {
  std::uint64_t total = 0;
  for (const std::uint64_t v :
       {f.intercepted, f.routes_resolved, f.overlay_selected, f.overlay_sent, f.overlay_copy_failures,
        f.overlay_copies_chaos_dropped, f.returns, f.injected, f.game_injection_not_accepted,
        f.return_duplicate_copies_removed, f.return_obsolete_copies_dropped, f.direct_sent, f.direct_fallback,
        f.drops}) {
    total = saturating_add(total, v);
  }
  return total;
}

// One ranked flow. dest and stats point into ctx.flows, which this function does not modify, so
// they stay valid while rows lives.
struct FlowRow {
  std::uint64_t total = 0;
  FlowRouteLabels labels;
  const util::SocketAddress* dest = nullptr;
  const FlowStats* stats = nullptr;
};

// Most significant byte first: 0x0A000001 prints as 10.0.0.1.
std::string ipv4_text(state::Ipv4Bits ip) {
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
}

}  // namespace

void log_flow_stats(const RuntimeContext& ctx, const state::ClientCoreState& state, bool final_summary) {
  // The level check comes before any labels are built, so with debug logging off the flow table is
  // not walked.
  if (ctx.flows.empty() || !logging::enabled(logging::Level::kDebug, kTarget)) return;
  // Totals and labels are taken once per record before sorting: the labels
  // read cells other threads replace, and a comparator that changes its mind
  // mid-sort is undefined behaviour.
  std::vector<FlowRow> rows;
  rows.reserve(ctx.flows.size());
  for (const auto& [dest, stats] : ctx.flows) {
    rows.push_back({flow_total(stats), describe_flow_route(state, dest), &dest, &stats});
  }
  const auto by_total_then_label = [](const FlowRow& a, const FlowRow& b) {
    if (a.total != b.total) return a.total > b.total;
    return a.labels.destination < b.labels.destination;
  };
  // partial_sort orders only the first kept rows; with 20 flows and kFlowStatsRows 12, the 8
  // smallest are left unordered and then cut off by resize.
  const std::size_t kept = std::min(rows.size(), kFlowStatsRows);
  std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end(), by_total_then_label);
  rows.resize(kept);

  // The summary sums only the kept rows, not the whole table, and only the nine counters it logs;
  // sums is a scratch FlowStats whose other fields stay zero.
  FlowStats sums;
  for (const auto& row : rows) {
    const FlowStats& f = *row.stats;
    sums.intercepted = saturating_add(sums.intercepted, f.intercepted);
    sums.routes_resolved = saturating_add(sums.routes_resolved, f.routes_resolved);
    sums.overlay_selected = saturating_add(sums.overlay_selected, f.overlay_selected);
    sums.overlay_sent = saturating_add(sums.overlay_sent, f.overlay_sent);
    sums.returns = saturating_add(sums.returns, f.returns);
    sums.injected = saturating_add(sums.injected, f.injected);
    sums.direct_sent = saturating_add(sums.direct_sent, f.direct_sent);
    sums.direct_fallback = saturating_add(sums.direct_fallback, f.direct_fallback);
    sums.drops = saturating_add(sums.drops, f.drops);
  }
  TOLV_DEBUG(kTarget, "flow stats summary",
             {{"final_summary", final_summary},
              {"flow_count", static_cast<std::uint64_t>(rows.size())},
              {"intercepted", sums.intercepted},
              {"routes_resolved", sums.routes_resolved},
              {"overlay_selected", sums.overlay_selected},
              {"overlay_sent", sums.overlay_sent},
              {"returns", sums.returns},
              {"injected", sums.injected},
              {"direct_sent", sums.direct_sent},
              {"direct_fallback", sums.direct_fallback},
              {"drops", sums.drops}});
  for (const auto& row : rows) {
    const FlowStats& f = *row.stats;
    TOLV_DEBUG(kTarget, "flow stats row",
               {{"final_summary", final_summary},
                {"flow", row.labels.destination},
                {"dest", row.dest->to_string()},
                {"route", row.labels.route},
                {"ingress_id", row.labels.ingress},
                {"egress_id", row.labels.egress},
                {"intercepted", f.intercepted},
                {"routes_resolved", f.routes_resolved},
                {"overlay_selected", f.overlay_selected},
                {"overlay_sent", f.overlay_sent},
                {"returns", f.returns},
                {"injected", f.injected},
                {"direct_sent", f.direct_sent},
                {"direct_fallback", f.direct_fallback},
                {"drops", f.drops},
                {"last_sequence", f.last_sequence},
                {"last_payload_len", f.last_payload_len}});
  }
}

void maybe_log_flow_stats(RuntimeContext& ctx, const state::ClientCoreState& state, Instant now) {
  // A gap of strictly less than 10 seconds returns early, and the stamp moves only when a log is
  // written, so calls in between do not delay the next one.
  if (now - ctx.flow_stats_logged_at < std::chrono::seconds(10)) return;
  log_flow_stats(ctx, state, false);
  ctx.flow_stats_logged_at = now;
}

void log_route_stats(RuntimeContext& ctx, state::Ipv4Bits destination,
                     const std::shared_ptr<const std::string>& route_label, std::uint8_t route_kind, bool on_relay,
                     Instant now) {
  auto window = ctx.route_stats_windows.find(destination);
  if (window == ctx.route_stats_windows.end()) {
    // A destination's first packet opens its window at that packet's time.
    window = ctx.route_stats_windows.emplace(destination, RouteStatsWindow{{}, now}).first;
  }
  RouteStatsWindow& w = window->second;
  // The window is closed by the first packet at least 30 seconds after it opened, not by a timer,
  // so it may cover more than 30 seconds; the new window starts at now rather than at start plus
  // 30.
  if (now - w.window_start >= std::chrono::seconds(30)) {
    if (!w.counts.empty()) {
      std::string counts = "[";
      for (const auto& [label, count] : w.counts) {
        if (counts.size() > 1) counts += ", ";
        // A null label is shown as direct; each entry prints as a quoted label and its count, in
        // first-seen order.
        fmt::format_to(std::back_inserter(counts), "(\"{}\", {})", label ? *label : std::string("direct"), count);
      }
      counts += "]";
      TOLV_DEBUG(kTarget, "route stats",
                 {{"dest_ip", ipv4_text(destination)}, {"window_s", std::uint64_t{30}}, {"counts", counts}});
      w.counts.clear();
    }
    w.window_start = now;
  }
  // Labels are compared as pointers, so two distinct strings with the same text count separately.
  const auto same = std::find_if(w.counts.begin(), w.counts.end(),
                                 [&](const auto& entry) { return entry.first == route_label; });
  if (same != w.counts.end()) {
    same->second = saturating_add(same->second, 1);
  } else {
    w.counts.emplace_back(route_label, 1);
  }

  // try_emplace stores the kind only on a destination's first packet, which is logged as an
  // establishment and returns. Later packets log only when the kind differs from the stored one,
  // which is then replaced.
  const auto [kind, inserted] = ctx.route_kinds.try_emplace(destination, route_kind);
  if (inserted) {
    if (route_kind == kRouteKindOverlay) {
      TOLV_DEBUG(kTarget, "route established overlay", {{"dest_ip", ipv4_text(destination)}, {"on_relay", on_relay}});
    } else if (on_relay) {
      TOLV_INFO(kTarget, "route established direct to relay", {{"dest_ip", ipv4_text(destination)}});
    } else {
      TOLV_INFO(kTarget, "route established direct", {{"dest_ip", ipv4_text(destination)}, {"on_relay", false}});
    }
    return;
  }
  if (kind->second == route_kind) return;
  kind->second = route_kind;
  // Any kind other than kRouteKindDirect is reported as a change to overlay.
  if (route_kind == kRouteKindDirect) {
    TOLV_WARN(kTarget, "route kind changed overlay to direct", {{"dest_ip", ipv4_text(destination)}, {"on_relay", on_relay}});
  } else {
    TOLV_INFO(kTarget, "route kind changed direct to overlay", {{"dest_ip", ipv4_text(destination)}, {"on_relay", on_relay}});
  }
}

}  // namespace tolv::runtime
