#pragma once

// The traffic-session store's deferred work on an Asio run-time. A header of
// its own so that the store's header stays free of Asio.

#include <boost/asio/any_io_executor.hpp>

#include "state/sessions/traffic_session_store.hpp"

namespace tolv::state {

// Spawns each piece of deferred work as a task of `executor`'s run-time that
// sleeps on the store's clock until the work is due.
DeferredSpawner runtime_spawner(boost::asio::any_io_executor executor);

}  // namespace tolv::state
