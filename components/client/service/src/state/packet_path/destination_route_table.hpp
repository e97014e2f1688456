#pragma once

// The per-destination route map the data plane reads on every packet, split
// into 64 shards, each its own swappable cell. A decision install or removal
// replaces one shard by read-copy-update, so its cost follows the size of a
// shard rather than of the whole map, and installers of different
// destinations rarely meet on one cell. A lookup is one lock-free load of
// the key's shard and allocates nothing.
//
// Each entry lives in exactly one shard, so a change of one entry stays one
// atomic step (a compare-and-replace never lands over a newer entry). What
// spans shards (iteration, invalidation, reset) sees or changes each shard
// atomically, not all of them at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "state/routes/routes.hpp"
#include "state/swap_cell.hpp"

namespace tolv::state {

inline constexpr std::size_t kRouteShards = 64;

class DestinationRouteTable {
 public:
  using Shard = DestinationRouteMap;

  DestinationRouteTable();
  DestinationRouteTable(const DestinationRouteTable&) = delete;
  DestinationRouteTable& operator=(const DestinationRouteTable&) = delete;

  // No lock, no allocation.
  std::optional<RouteEntry> find(Ipv4Bits key) const {
    const auto shard = cell_of(key).load();
    const auto it = shard->find(key);
    if (it == shard->end()) return std::nullopt;
    return it->second;
  }

  // `f(key, entry)` for every entry until it answers true; whether one did.
  template <class F>
  bool any_of(F&& f) const {
    for (const auto& slot : shards_) {
      const auto shard = slot.cell.load();
      for (const auto& [key, entry] : *shard) {
        if (f(key, entry)) return true;
      }
    }
    return false;
  }
  template <class F>
  void for_each(F&& f) const {
    any_of([&](Ipv4Bits key, const RouteEntry& entry) {
      f(key, entry);
      return false;
    });
  }

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // A copy of every entry in one map (allocates; not for the packet path).
  DestinationRouteMap snapshot() const;

  // Replaces every shard with the entries of `routes` that belong to it.
  void store(const DestinationRouteMap& routes);
  void clear() { store(DestinationRouteMap{}); }

  // Read-copy-update of the shard holding `key`: `build(shard)` returns the
  // replacement shard, or a std::optional where nullopt keeps it.
  template <class Build>
  void update_entry(Ipv4Bits key, Build&& build) {
    cell_of(key).update(std::forward<Build>(build));
  }

  // The same kind of update on one shard by index (0 to kRouteShards - 1), for
  // changes that walk every shard in turn.
  template <class Build>
  void update_shard(std::size_t index, Build&& build) {
    shards_[index].cell.update(std::forward<Build>(build));
  }

 private:
  // One cell per cache line: installers of different shards do not contend.
  struct alignas(64) Slot {
    SwapCell<Shard> cell{new_ipv4_map<RouteEntry>()};
  };

  std::size_t shard_of(Ipv4Bits key) const {
    // The top bits of the mixed hash: the shards' own maps use the low ones.
    return static_cast<std::size_t>(SeededIpv4Hash{seed_}(key) >> 58) % kRouteShards;
  }
  SwapCell<Shard>& cell_of(Ipv4Bits key) { return shards_[shard_of(key)].cell; }
  const SwapCell<Shard>& cell_of(Ipv4Bits key) const { return shards_[shard_of(key)].cell; }

  std::uint64_t seed_;
  std::array<Slot, kRouteShards> shards_;
};

}  // namespace tolv::state
