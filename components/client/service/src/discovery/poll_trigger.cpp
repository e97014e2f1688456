/*
 * Builds a trigger from the session-change and identity watches, then waits until a fixed 300 s
 * deadline taken at the call, or until a poll is owed and a session exists. The due flag outlives
 * a single call, so an identity change seen while no session is available makes the next wait
 * return once a session appears.
 */
#include "discovery/poll_trigger.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "state/client_core_state.hpp"
#include "state/clock.hpp"

namespace tolv::discovery {

using namespace boost::asio::experimental::awaitable_operators;

PollTrigger new_poll_trigger(state::ClientCoreState& state) {
  PollTrigger trigger{state.api().subscribe_api_session_changes(), state.api().session_identity_watch()};
  trigger.last_identity = trigger.identity.borrow();
  // With no session yet, the first poll is owed; it fires as soon as a session becomes available.
  trigger.due = !state.api().current_session_identity().has_value();
  return trigger;
}

boost::asio::awaitable<void> wait_poll_due(PollTrigger& trigger, state::ClientCoreState& state) {
  const state::StateClock& clock = state.clock();
  const state::MonotonicInstant deadline = clock.now() + kPollInterval;
  for (;;) {
    // Marking the session watch as seen means only later session changes can wake the race below.
    trigger.session.mark_seen();
    // The identity is compared, not just watched: a wake-up that leaves the identity unchanged
    // does not make a poll due.
    const std::uint64_t identity = trigger.identity.borrow_and_update();
    if (identity != trigger.last_identity) trigger.due = true;
    trigger.last_identity = identity;
    if (trigger.due && state.api().current_session_identity()) {
      trigger.due = false;
      co_return;
    }
    auto sleeping = clock.sleep_until(deadline);
    auto session_changed = trigger.session.changed();
    auto identity_changed = trigger.identity.changed();
    auto race = std::move(sleeping) || std::move(session_changed) || std::move(identity_changed);
    auto woke = co_await std::move(race);
    // Index 0 is the timer: the deadline passed, so the poll runs whether or not one was due.
    if (woke.index() == 0) co_return;
    const bool open = woke.index() == 1 ? std::get<1>(woke) : std::get<2>(woke);
    if (!open) {
      // A closed watch would wake at once forever; only the timer is left.
      auto sleeping_out = clock.sleep_until(deadline);
      co_await std::move(sleeping_out);
      co_return;
    }
  }
}

}  // namespace tolv::discovery
