/*
 * Per-surface probe outcome counters. Each `add` is a relaxed compare-and-swap loop that saturates
 * at the 64-bit maximum. `read` loads the four counters of one surface one after another into a
 * snapshot. `completed_attempts` adds replies and timeouts with the same saturation.
 */
#include "probe_observability/probe_outcome_counters.hpp"

#include <limits>

namespace tolv::probe_observability {

// Every enumerator is handled; a value outside the enum falls through to the empty name.
std::string_view probe_surface_name(ProbeSurface surface) {
  switch (surface) {
    case ProbeSurface::FirstMile: return "first_mile";
    case ProbeSurface::ActiveRouteOverlay: return "active_route_overlay";
    case ProbeSurface::ActiveRouteDirect: return "active_route_direct";
    case ProbeSurface::ManualOverlay: return "manual_overlay";
    case ProbeSurface::ManualDirect: return "manual_direct";
    case ProbeSurface::DirectVsOverlayOverlay: return "direct_vs_overlay_overlay";
    case ProbeSurface::DirectVsOverlayDirect: return "direct_vs_overlay_direct";
  }
  return "";
}

std::uint64_t ProbeOutcomeSnapshot::completed_attempts() const {
  std::uint64_t sum = 0;
  // Max replies plus 2 timeouts gives the maximum, not 1.
  if (__builtin_add_overflow(replies, timeouts, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

// On failure `compare_exchange_weak` reloads `current`, so the sum is recomputed from the fresh
// value. The loop returns without writing when n is 0 or when the counter is already at the
// maximum, because then `next` equals `current`.
void ProbeOutcomeCounters::add(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  for (;;) {
    std::uint64_t next = 0;
    if (__builtin_add_overflow(current, n, &next)) next = std::numeric_limits<std::uint64_t>::max();
    if (next == current || counter.compare_exchange_weak(current, next, std::memory_order_relaxed)) return;
  }
}

// Relaxed loads: the counters are totals for reporting and order no other data.
ProbeOutcomeSnapshot ProbeOutcomeCounters::read(ProbeSurface s) const {
  const Surface& c = at(s);
  return {c.replies.load(std::memory_order_relaxed), c.timeouts.load(std::memory_order_relaxed),
          c.send_failures.load(std::memory_order_relaxed), c.unavailable.load(std::memory_order_relaxed)};
}

}  // namespace tolv::probe_observability
