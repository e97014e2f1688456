/*
 * Implements the counter bumps: a change counter that does nothing while no receiver listens, and
 * an activation epoch that stops at its largest value instead of wrapping.
 */
#include "state/sync.hpp"

#include <limits>

#include "state/watch_channel.hpp"

namespace tolv::state {

void bump_watch_counter(CounterWatch& watch) {
  if (watch.receiver_count() == 0) return;
  watch.send_modify([](std::uint64_t& value) { ++value; });
}

void bump_activation_epoch(CounterWatch& epoch) {
  bool exhausted = false;
  epoch.send_if_modified([&](std::uint64_t& value) {
    // Returning false leaves the value at the maximum rather than wrapping to zero.
    if (value == std::numeric_limits<std::uint64_t>::max()) {
      exhausted = true;
      return false;
    }
    ++value;
    return true;
  });
  if (exhausted) throw StateInvariantViolation("active route activation epoch exhausted");
}

}  // namespace tolv::state
