#pragma once

// The run-time kit's locks and watch channels under the names the state
// store uses.

#include <cstdint>

#include "rt/poison_lock.hpp"
#include "rt/watch.hpp"

namespace tolv::state {

template <class T>
using PoisonRwLock = rt::PoisonRwLock<T>;
template <class T>
using PoisonMutex = rt::PoisonLock<T>;
template <class T>
using WatchSender = rt::WatchSender<T>;
template <class T>
using WatchReceiver = rt::WatchReceiver<T>;

// A watch that starts with `initial` and no receiver.
template <class T>
WatchSender<T> new_watch(T initial) {
  return rt::watch::channel<T>(std::move(initial)).first;
}

}  // namespace tolv::state
