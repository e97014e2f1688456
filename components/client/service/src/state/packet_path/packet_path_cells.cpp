/*
 * Implements the packet-path reads, which load one cell snapshot and look up a single IPv4 key,
 * and the read-copy-update writes of the sharded destination route table. Each write passes a
 * builder that receives the current map and returns either a changed copy to publish or nullopt to
 * publish nothing. Entries are spread over kRouteShards maps by shard_of, so a per-destination
 * write copies only one shard. Builders can run again after a lost race, so each run resets the
 * flags it reports, such as `removed` or `accepted`.
 */
#include "state/packet_path/packet_path_cells.hpp"

#include <algorithm>

#include <array>
#include <chrono>

namespace tolv::state {

// ---------------------------------------------------------------------------
// Reads

std::optional<RouteEntry> PacketPathCells::destination_route(const util::SocketAddress& destination) const {
  const auto key = destination.v4_bits();
  // An address that yields no IPv4 key has no entry, so the answer is none and the table is not
  // touched.
  if (!key) return std::nullopt;
  return destination_route_entry(*key);
}

std::optional<RouteEntry> PacketPathCells::destination_route_entry(Ipv4Bits destination) const {
  return destination_routes_.find(destination);
}

bool PacketPathCells::is_bypassed(Ipv4Bits destination) const {
  // In SDR mode nothing is bypassed, whatever ranges the trie holds.
  if (sdr_enabled_.load(std::memory_order_relaxed)) return false;
  // Splits the key with the most significant byte first, so 0x0A000001 becomes {10, 0, 0, 1}, the
  // order handed to bypass_contains.
  const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(destination >> 24),
                                         static_cast<std::uint8_t>(destination >> 16),
                                         static_cast<std::uint8_t>(destination >> 8),
                                         static_cast<std::uint8_t>(destination)};
  // Looks up in the trie snapshot loaded here; a concurrent store of new ranges does not change
  // this answer.
  return bypass::bypass_contains(*bypass_ranges_.load(), bytes);
}

std::optional<JitterStamp> PacketPathCells::forward_jitter_buffer_stamp(MonotonicInstant now) const {
  const std::uint16_t word = send_stamp_setting_.load(std::memory_order_relaxed);
  // Bit 8 is the effective switch; while it is clear no stamp is produced.
  if ((word & 0x100u) == 0) return std::nullopt;
  // Clamps to zero when `now` precedes the origin, so the unsigned conversion below never sees a
  // negative count.
  const auto elapsed = now > stamp_origin_ ? now - stamp_origin_ : MonotonicInstant::duration::zero();
  const auto nanos = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  // Counts 10-microsecond units modulo 2^24: 25 ms gives 25,000,000 ns / 10,000 = 2500, and the
  // stamp wraps every 16,777,216 × 10 µs ≈ 167.8 s. The delay is the word's low byte.
  return JitterStamp{static_cast<std::uint32_t>((nanos / 10'000) % (1u << 24)), static_cast<std::uint8_t>(word & 0xffu)};
}

// ---------------------------------------------------------------------------
// Destination route table

DestinationRouteTable::DestinationRouteTable() : seed_(fresh_hash_seed()) {}

std::size_t DestinationRouteTable::size() const {
  std::size_t total = 0;
  // Each shard's snapshot is loaded separately, so concurrent writes can make the total mix shard
  // states from different moments.
  for (const auto& slot : shards_) total += slot.cell.load()->size();
  return total;
}

DestinationRouteMap DestinationRouteTable::snapshot() const {
  // Builds a fresh merged map that later writes to the shards do not affect.
  DestinationRouteMap all = new_ipv4_map<RouteEntry>();
  for_each([&](Ipv4Bits key, const RouteEntry& entry) { all.emplace(key, entry); });
  return all;
}

void DestinationRouteTable::store(const DestinationRouteMap& routes) {
  std::array<DestinationRouteMap, kRouteShards> split;
  for (auto& shard : split) shard = new_ipv4_map<RouteEntry>();
  // Uses the same shard_of as lookups and per-entry updates, so every entry lands in the shard
  // that reads search.
  for (const auto& [key, entry] : routes) split[shard_of(key)].emplace(key, entry);
  // Shards are published one by one, so a reader in between can see some new shards beside some
  // old ones.
  for (std::size_t i = 0; i < kRouteShards; ++i) shards_[i].cell.store(std::move(split[i]));
}

// ---------------------------------------------------------------------------
// Per-destination route updates

void PacketPathCells::store_destination_route(Ipv4Bits key, std::uint64_t decision_id, DecisionRecordRef record,
                                              const util::SocketAddress& destination, std::int32_t game_mode,
                                              ForwardingDecisionReason reason) {
  // A direct route without a shared record; nullptr and the zeros fill the remaining InlineRoute
  // fields.
  const RouteEntry entry{decision_id, std::move(record),
                         InlineRoute{destination, nullptr, 0, 0, game_mode, reason}};
  // Replaces whatever the key held, pending or decided and under any decision id.
  destination_routes_.update_entry(key, [&](const DestinationRouteMap& current) {
    DestinationRouteMap next = current;
    next.insert_or_assign(key, entry);
    return next;
  });
}

void PacketPathCells::mark_destination_pending(Ipv4Bits key, std::uint64_t decision_id,
                                               std::uint64_t started_at_ms) {
  // The pending entry carries no record; accept_pending_destination_route replaces it only while
  // the decision id still matches.
  const RouteEntry entry{decision_id, nullptr, PendingRoute{started_at_ms}};
  destination_routes_.update_entry(key, [&](const DestinationRouteMap& current) {
    DestinationRouteMap next = current;
    next.insert_or_assign(key, entry);
    return next;
  });
}

bool PacketPathCells::clear_destination_route(Ipv4Bits key, std::uint64_t decision_id) {
  bool removed = false;
  destination_routes_.update_entry(key, [&](const DestinationRouteMap& current) -> std::optional<DestinationRouteMap> {
    const auto found = current.find(key);
    // The id check stops a stale decision from removing an entry that a newer decision wrote;
    // returning nullopt publishes nothing.
    removed = found != current.end() && found->second.decision_id == decision_id;
    if (!removed) return std::nullopt;
    DestinationRouteMap next = current;
    next.erase(key);
    return next;
  });
  return removed;
}

InvalidationCounts PacketPathCells::invalidate_destination_routes(InvalidationScope scope) {
  InvalidationCounts counts;
  for (std::size_t i = 0; i < kRouteShards; ++i) {
    // The builder's counts describe its last round, the one that took effect.
    InvalidationCounts shard_counts;
    // Shards are rebuilt one at a time, so a concurrent writer can land in a shard that has
    // already been processed.
    destination_routes_.update_shard(i, [&](const DestinationRouteMap& current) -> std::optional<DestinationRouteMap> {
      auto next = tolv::state::invalidate_destination_routes(current, scope, shard_counts);
      // A result of the same size counts as unchanged, and that shard is not republished.
      if (next.size() == current.size()) return std::nullopt;
      return next;
    });
    // Added after update_shard returns, so only the round that took effect enters the total.
    counts.invalidated_pending += shard_counts.invalidated_pending;
    counts.invalidated_decisions += shard_counts.invalidated_decisions;
  }
  return counts;
}

bool PacketPathCells::accept_pending_destination_route(Ipv4Bits key, std::uint64_t decision_id,
                                                       DecisionRecordRef record, DecidedRoute route) {
  // Starts from a placeholder PendingRoute; the visit then moves whichever DecidedRoute
  // alternative was given into `route`.
  RouteEntry decided{decision_id, std::move(record), PendingRoute{}};
  std::visit([&](auto&& r) { decided.route = std::move(r); }, std::move(route));
  bool accepted = false;
  destination_routes_.update_entry(key, [&](const DestinationRouteMap& current) -> std::optional<DestinationRouteMap> {
    // Checked before copying: an outcome that lost its pending entry costs no copy.
    const auto found = current.find(key);
    // The decision is accepted only while the key still holds a pending entry of the same
    // decision; an entry that was cleared, invalidated or overwritten drops the outcome and
    // returns false.
    accepted = found != current.end() && found->second.is_pending() && found->second.decision_id == decision_id;
    if (!accepted) return std::nullopt;
    DestinationRouteMap next = current;
    // Looks the key up again in the copy, because `found` points into `current`.
    next.find(key)->second = decided;
    return next;
  });
  return accepted;
}

void PacketPathCells::add_overlay_peers(std::span<const util::SocketAddress> peers) {
  overlay_peers_.update([&](const OverlayPeerSet& current) -> std::optional<OverlayPeerSet> {
    // An empty span makes all_of true, so nothing is published.
    const bool all_known = std::all_of(peers.begin(), peers.end(), [&](const auto& p) { return current.contains(p); });
    if (all_known) return std::nullopt;
    OverlayPeerSet next = current;
    next.insert(peers.begin(), peers.end());
    return next;
  });
}

}  // namespace tolv::state
