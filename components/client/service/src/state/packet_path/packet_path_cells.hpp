#pragma once

// Packet-path cells: what the data plane reads on every packet without a lock
// and without allocating (the destination routes, the bypass ranges, the
// send-stamp word and the SDR switch), and the read-copy-update writes of the
// destination routes. Takes no lock of its own.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <variant>

#include "bypass/bypass.hpp"
#include "state/packet_path/destination_route_table.hpp"
#include "state/net.hpp"
#include "state/packet_path/packet_counters.hpp"
#include "state/routes/routes.hpp"
#include "state/swap_cell.hpp"
#include "state/sync.hpp"

namespace tolv::state {

// A finished decision handed to the store: through the overlay (shared route
// record) or direct.
using DecidedRoute = std::variant<SharedRoute, InlineRoute>;

// Socket addresses of overlay peers whose datagrams the overlay socket believes.
using OverlayPeerSet = std::unordered_set<util::SocketAddress, SeededSocketAddressHash>;

struct JitterStamp {
  std::uint32_t stamp = 0;  // 24-bit count of 10-microsecond units since the store was built
  std::uint8_t delay_ms = 0;
};

class PacketPathCells {
 public:
  // `stamp_origin`: the instant jitter stamps count from.
  explicit PacketPathCells(MonotonicInstant stamp_origin) : stamp_origin_(stamp_origin) {}
  PacketPathCells(const PacketPathCells&) = delete;
  PacketPathCells& operator=(const PacketPathCells&) = delete;

  // ---- reads: no lock, no allocation --------------------------------------
  std::optional<RouteEntry> destination_route(const util::SocketAddress& destination) const;
  std::optional<RouteEntry> destination_route_entry(Ipv4Bits destination) const;
  // False while bypassing is switched off (SDR mode); else the trie decides.
  bool is_bypassed(Ipv4Bits destination) const;
  bool destination_in_bypass(Ipv4Bits destination) const { return is_bypassed(destination); }
  std::optional<JitterStamp> forward_jitter_buffer_stamp(MonotonicInstant now) const;

  // ---- send-stamp word and SDR switch -------------------------------------
  // Low byte the delay in milliseconds, bit 8 set while the buffer is active.
  void set_send_stamp_setting(std::uint16_t word) { send_stamp_setting_.store(word, std::memory_order_relaxed); }
  std::uint16_t send_stamp_setting() const { return send_stamp_setting_.load(std::memory_order_relaxed); }
  // The local API's change, in one compare-and-swap so that the data plane never reads
  // a mix: the delay and bit 9 (enabled) replaced, bit 10 kept, bit 8 = enabled and
  // bit 10, every other bit clear. Answers the word stored.
  std::uint16_t update_forward_jitter_buffer(bool enabled, std::uint8_t delay_ms) {
    std::uint16_t word = send_stamp_setting_.load(std::memory_order_relaxed);
    for (;;) {
      const bool kept = (word & 0x400u) != 0;
      const auto next = static_cast<std::uint16_t>(delay_ms | (enabled ? 0x200u : 0u) | (kept ? 0x400u : 0u) |
                                                   (enabled && kept ? 0x100u : 0u));
      if (send_stamp_setting_.compare_exchange_weak(word, next, std::memory_order_relaxed)) return next;
    }
  }
  // The feature-flag task's two changes, each one compare-and-swap beside the local
  // API's: the remote gate (bit 10) and the effective bit (8) cleared, or the gate set
  // to `on` and bit 8 to `on` and bit 9; the delay and bit 9 are never touched.
  std::uint16_t clear_forward_jitter_buffer_gate() {
    return change_send_stamp_setting([](std::uint16_t word) { return static_cast<std::uint16_t>(word & ~0x500u); });
  }
  std::uint16_t set_forward_jitter_buffer_gate(bool on) {
    return change_send_stamp_setting([on](std::uint16_t word) {
      const bool enabled = (word & 0x200u) != 0;
      return static_cast<std::uint16_t>((word & ~0x500u) | (on ? 0x400u : 0u) | (on && enabled ? 0x100u : 0u));
    });
  }
  void set_sdr_enabled(bool enabled) { sdr_enabled_.store(enabled, std::memory_order_relaxed); }
  bool sdr_enabled() const { return sdr_enabled_.load(std::memory_order_relaxed); }

  // ---- the data plane's global counters ----------------------------------
  PacketCounters& packet_counters() { return packet_counters_; }
  const PacketCounters& packet_counters() const { return packet_counters_; }

  // ---- cells --------------------------------------------------------------
  DestinationRouteTable& destination_routes() { return destination_routes_; }
  const DestinationRouteTable& destination_routes() const { return destination_routes_; }
  SwapCell<bypass::BypassTrie>& bypass_ranges() { return bypass_ranges_; }
  const SwapCell<bypass::BypassTrie>& bypass_ranges() const { return bypass_ranges_; }

  // ---- per-destination route updates (read-copy-update) --------------------
  void store_destination_route(Ipv4Bits key, std::uint64_t decision_id, DecisionRecordRef record,
                               const util::SocketAddress& destination, std::int32_t game_mode,
                               ForwardingDecisionReason reason);
  void mark_destination_pending(Ipv4Bits key, std::uint64_t decision_id, std::uint64_t started_at_ms);
  // Removes the entry only when it carries this decision id.
  bool clear_destination_route(Ipv4Bits key, std::uint64_t decision_id);
  InvalidationCounts invalidate_destination_routes(InvalidationScope scope);
  // Replaces the pending entry of this decision with the decided one.
  bool accept_pending_destination_route(Ipv4Bits key, std::uint64_t decision_id, DecisionRecordRef record,
                                        DecidedRoute route);

  // ---- overlay peers ------------------------------------------------------
  const SwapCell<OverlayPeerSet>& overlay_peers() const { return overlay_peers_; }
  // Adds the addresses (one read-copy-update; nothing is published when all are known).
  void add_overlay_peers(std::span<const util::SocketAddress> peers);
  bool is_overlay_peer(const util::SocketAddress& source) const { return overlay_peers_.load()->contains(source); }

 private:
  template <class Fn>
  std::uint16_t change_send_stamp_setting(Fn next_of) {
    std::uint16_t word = send_stamp_setting_.load(std::memory_order_relaxed);
    for (;;) {
      const std::uint16_t next = next_of(word);
      if (send_stamp_setting_.compare_exchange_weak(word, next, std::memory_order_relaxed)) return next;
    }
  }

  DestinationRouteTable destination_routes_;
  SwapCell<bypass::BypassTrie> bypass_ranges_;
  SwapCell<OverlayPeerSet> overlay_peers_{OverlayPeerSet(0, SeededSocketAddressHash{fresh_hash_seed()})};
  MonotonicInstant stamp_origin_;
  std::atomic<bool> sdr_enabled_{false};
  std::atomic<std::uint16_t> send_stamp_setting_{10};
  PacketCounters packet_counters_;
};

}  // namespace tolv::state
