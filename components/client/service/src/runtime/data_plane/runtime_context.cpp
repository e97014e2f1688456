/*
 * Builds the data-plane state of one run. The constructor gives the return-flow cache its fixed
 * capacity and gives each address-keyed table its own freshly seeded hash. new_runtime_context
 * then stamps the run with a session id and starts the flow-stats clock. The id joins the clock's
 * Unix milliseconds, the process id and a process-wide counter, so two contexts built in the same
 * millisecond by one process still get different ids.
 */
#include "runtime/data_plane/runtime_context.hpp"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "state/clock.hpp"

namespace tolv::runtime {

namespace {

// Tells the runs of one process apart inside their session ids.
std::atomic<std::uint64_t> g_context_sequence{1};

}  // namespace

// When one mark is missing the other is returned as it is, so the result is empty only when
// neither direction has ever been marked.
std::optional<Instant> RuntimeDestinationEntry::last_activity() const {
  if (!outbound_mark_at) return return_mark_at;
  if (!return_mark_at) return outbound_mark_at;
  return std::max(*outbound_mark_at, *return_mark_at);
}

// Only the return-flow cache is sized up front, to kReturnFlowCapacity. The other tables start
// with no buckets. Each table calls fresh_hash_seed separately, so tables do not share a seed.
RuntimeContext::RuntimeContext(std::shared_ptr<const state::StateClock> time_source)
    : clock(std::move(time_source)),
      return_flows(kReturnFlowCapacity, state::SeededSocketAddressHash{state::fresh_hash_seed()}),
      reply_addresses(0, state::SeededSocketAddressHash{state::fresh_hash_seed()}),
      destinations(0, state::SeededSocketAddressHash{state::fresh_hash_seed()}),
      first_packets(state::new_ipv4_map<FirstPacketRecord>()),
      route_stats_windows(state::new_ipv4_map<RouteStatsWindow>()),
      route_kinds(state::new_ipv4_map<std::uint8_t>()),
      flows(0, state::SeededSocketAddressHash{state::fresh_hash_seed()}),
      traffic_sessions(0, state::SeededSocketAddressHash{state::fresh_hash_seed()}),
      overlay_activity_baselines(0, state::SeededSocketAddressHash{state::fresh_hash_seed()}),
      direct_activity_baselines(0, state::SeededSocketAddressHash{state::fresh_hash_seed()}) {}

// When both slots are set, the overlay slot wins.
std::optional<util::SocketAddress> RuntimeContext::active_destination() const {
  if (overlay_active_route) return overlay_active_route->destination;
  if (direct_active_route) return direct_active_route->destination;
  return std::nullopt;
}

std::string format_runtime_session_id(std::uint64_t unix_ms, std::uint64_t pid, std::uint64_t sequence) {
  return fmt::format("{}-{}-{}", unix_ms, pid, sequence);
}

RuntimeContext new_runtime_context() { return new_runtime_context(state::system_state_clock()); }

RuntimeContext new_runtime_context(std::shared_ptr<const state::StateClock> clock) {
  RuntimeContext ctx(std::move(clock));
  const std::uint64_t now_ms = state::unix_millis(*ctx.clock);
  // Relaxed order is enough here: only the uniqueness of the returned number matters, not its
  // ordering against other memory.
  const std::uint64_t sequence = g_context_sequence.fetch_add(1, std::memory_order_relaxed);
  ctx.runtime_session_id = format_runtime_session_id(now_ms, static_cast<std::uint64_t>(::getpid()), sequence);
  // The first flow-stats interval is measured from the moment the context is created.
  ctx.flow_stats_logged_at = ctx.clock->now();
  return ctx;
}

}  // namespace tolv::runtime
