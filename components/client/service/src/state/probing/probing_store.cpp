/*
 * Keeps the probing store's watches and read-write locks behind a pointer-held `Channels` struct,
 * so the header only forward-declares the lock type. Every watch starts at 0, and each accessor
 * returns a reference into `channels_`, valid for the store's lifetime. Overlay logical ids are
 * handed out by an atomic compare-and-swap loop on a counter that starts at 1.
 */
#include "state/probing/probing_store.hpp"

#include "networking/overlay-protocol/probe_messages.hpp"
#include "rt/rwlock.hpp"
#include "state/watch_channel.hpp"

namespace tolv::state {

struct ProbingStore::Channels {
  CounterWatch routing_generation = new_watch<std::uint64_t>(0);
  CounterWatch discovered_nodes_generation = new_watch<std::uint64_t>(0);
  CounterWatch active_route_activation_count = new_watch<std::uint64_t>(0);
  rt::RwLock probe_exclusivity_lock;
  rt::RwLock measurement_gate;
  CounterWatch first_mile_generation = new_watch<std::uint64_t>(0);
};

ProbingStore::ProbingStore() : channels_(std::make_unique<Channels>()) {}

ProbingStore::~ProbingStore() = default;

CounterWatch& ProbingStore::routing_generation() { return channels_->routing_generation; }

CounterWatch& ProbingStore::discovered_nodes_generation() { return channels_->discovered_nodes_generation; }

CounterWatch& ProbingStore::active_route_activation_count() { return channels_->active_route_activation_count; }

const CounterWatch& ProbingStore::active_route_activation_count() const {
  return channels_->active_route_activation_count;
}

rt::RwLock& ProbingStore::probe_exclusivity_lock() { return channels_->probe_exclusivity_lock; }

rt::RwLock& ProbingStore::measurement_gate() { return channels_->measurement_gate; }

CounterWatch& ProbingStore::first_mile_generation() { return channels_->first_mile_generation; }

}  // namespace tolv::state

namespace tolv::state {

// Returns the value read before the increment, e.g. a counter of 1 returns 1 and leaves 2. A
// failed weak exchange reloads `id`, so the loop retries with the latest value. At the limit
// nothing is incremented, so every later call also returns none.
std::optional<std::uint64_t> ProbingStore::take_overlay_logical_id() {
  std::uint64_t id = overlay_logical_ids_.load(std::memory_order_acquire);
  for (;;) {
    if (id >= overlay_protocol::kOverlayLogicalIdLimit) return std::nullopt;
    if (overlay_logical_ids_.compare_exchange_weak(id, id + 1, std::memory_order_acq_rel)) return id;
  }
}

}  // namespace tolv::state
