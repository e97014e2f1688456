#pragma once

// What the stores of the state module share: the run-time kit's locks and
// watch channels under the names the stores use, and the error that ends a
// task when a store's invariant breaks. The watch types are only declared
// here, so that a store's header stays free of Asio; the whole channel is in
// state/watch_channel.hpp.

#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "rt/poison_lock.hpp"

namespace tolv::rt::watch {
template <class T>
class Sender;
template <class T>
class Receiver;
}  // namespace tolv::rt::watch

namespace tolv::state {

using MonotonicInstant = std::chrono::steady_clock::time_point;

template <class T>
using PoisonRwLock = rt::PoisonRwLock<T>;
template <class T>
using PoisonMutex = rt::PoisonLock<T>;
template <class T>
using WatchSender = rt::watch::Sender<T>;
template <class T>
using WatchReceiver = rt::watch::Receiver<T>;

// A change counter; its receivers wake when it moves.
using CounterWatch = WatchSender<std::uint64_t>;

// Stores value + 1 and wakes the receivers, only while one exists.
void bump_watch_counter(CounterWatch& watch);
// Always stores; throws StateInvariantViolation at the largest value.
void bump_activation_epoch(CounterWatch& epoch);

// An internal invariant of a store broke; it ends the calling task.
class StateInvariantViolation : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Leaves a lock as a holder that failed inside it leaves it (for the stores'
// test seams).
template <class T>
void poison_for_test(PoisonRwLock<T>& lock) {
  try {
    auto guard = lock.write();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}
template <class T>
void poison_for_test(PoisonMutex<T>& lock) {
  try {
    auto guard = lock.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace tolv::state
