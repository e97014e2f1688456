#pragma once

// The shutdown drain of the session reports: after the runtime stopped, every
// report still waiting out its grace period is completed when due, queued for
// persistence and published. It finalizes no session itself. A header of its
// own so that the store's header stays free of Asio.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "state/clock.hpp"
#include "state/sessions/traffic_session_store.hpp"

namespace tolv::state {

// Sleeps on `clock` until the next closed report is due, completes the due
// ones, and repeats until none is left.
boost::asio::awaitable<void> drain_session_reports(TrafficSessionStore& sessions,
                                                   std::shared_ptr<const StateClock> clock);

}  // namespace tolv::state
