#pragma once

// The whole watch channel of the run-time kit (Asio included), for the
// stores' sources and for whoever subscribes to a store's watch.

#include <utility>

#include "rt/watch.hpp"
#include "state/sync.hpp"

namespace tolv::state {

// A watch that starts with `initial` and no receiver.
template <class T>
WatchSender<T> new_watch(T initial) {
  return rt::watch::channel<T>(std::move(initial)).first;
}

}  // namespace tolv::state
