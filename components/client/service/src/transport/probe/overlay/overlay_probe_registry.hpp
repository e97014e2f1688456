#pragma once

// The meeting point of overlay probe replies and the flows that sent the
// copies. Every copy in flight is registered under its copy key with the only
// source its reply is accepted from; the data-plane task hands every 00 07
// datagram to handle_overlay_probe_reply, which completes the copy through
// the owning flow's result channel. An expired copy of a flow that tracks
// late replies leaves a late registration behind.
//
// Locks: the registry mutex first; under it at most one of a send-instant
// cell, a late list or a slot cell. Producers into a result channel never
// wait: they take a slot at once or give up.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "networking/probe-runtime/correlation.hpp"
#include "networking/probe-runtime/flow.hpp"
#include "rt/clock.hpp"
#include "rt/mpsc.hpp"
#include "rt/poison_lock.hpp"
#include "transport/chaos_emulation.hpp"
#include "util/socket_address.hpp"

namespace tolv::overlay_probe {

using probe_runtime::CopyOutcome;
using probe_runtime::Instant;
using probe_runtime::LogicalSequence;

// What travels through a flow's result channel.
using OverlayCopyCompletion = CopyOutcome;
using CompletionSender = rt::mpsc::Sender<OverlayCopyCompletion>;
using CompletionReceiver = rt::mpsc::Receiver<OverlayCopyCompletion>;

// The committed send instant of one copy; empty until its send completed.
// The sender holds the lock across the send, so a reply never sees a copy
// as sent before its instant is known.
struct SendInstantCell {
  std::mutex mu;
  std::optional<Instant> sent;
};

// Keys of a flow's late registrations, oldest first.
struct LateKeys {
  std::vector<std::uint64_t> keys;
  std::size_t bound = 0;
  bool closed = false;
};

// What a flow shares with its registrations: its slot cells and high-water
// mark, its late list and the sending side of its result channel.
class OverlayFlowShared {
 public:
  // `late_bound` 0: no late registrations are kept.
  OverlayFlowShared(std::size_t slots, std::size_t late_bound, CompletionSender results);

  probe_runtime::ProbeSlotCell& cell_of(LogicalSequence s) { return cells_[(s - 1) % slot_count_]; }
  std::size_t slot_count() const { return slot_count_; }
  std::atomic<std::uint64_t>& high_water() { return high_water_; }
  rt::PoisonLock<LateKeys>& late_list() { return late_; }
  CompletionSender& results() { return results_; }

 private:
  std::size_t slot_count_;
  std::unique_ptr<probe_runtime::ProbeSlotCell[]> cells_;
  std::atomic<std::uint64_t> high_water_{0};
  rt::PoisonLock<LateKeys> late_;
  CompletionSender results_;
};

// One registered copy. Without a send-instant cell it is a late registration.
struct OverlayRegistration {
  util::SocketAddress expected_source;
  LogicalSequence sequence = 0;
  std::uint16_t copy_index = 0;
  std::shared_ptr<SendInstantCell> send_instant;
  std::shared_ptr<OverlayFlowShared> flow;
  bool is_late() const { return send_instant == nullptr; }
};

enum class ReplyHandling { NotOverlayProbeReply, Consumed };

enum class RegistryReserveError { Overflow, GrowthFailed };

class OverlayProbeRegistry;

// Room a flow holds in the registry for its whole life.
class RegistryReservation {
 public:
  RegistryReservation(RegistryReservation&& other) noexcept
      : registry_(std::move(other.registry_)), count_(std::exchange(other.count_, 0)) {}
  RegistryReservation& operator=(RegistryReservation&&) = delete;
  RegistryReservation(const RegistryReservation&) = delete;
  ~RegistryReservation();
  std::uint64_t count() const { return count_; }
  OverlayProbeRegistry& registry() const { return *registry_; }

 private:
  friend std::expected<RegistryReservation, RegistryReserveError> reserve_overlay_registry_capacity(
      const std::shared_ptr<OverlayProbeRegistry>&, std::uint64_t);
  RegistryReservation(std::shared_ptr<OverlayProbeRegistry> registry, std::uint64_t count)
      : registry_(std::move(registry)), count_(count) {}
  std::shared_ptr<OverlayProbeRegistry> registry_;
  std::uint64_t count_ = 0;
};

class OverlayProbeRegistry final : public transport::OverlayProbeReplyHandler {
 public:
  // Receive instants and terminal instants are read from `clock`.
  explicit OverlayProbeRegistry(std::shared_ptr<const rt::Clock> clock);

  void register_overlay_probe_copy(std::uint64_t key, OverlayRegistration registration);
  // Whether an entry was removed; a late entry also leaves its late list.
  bool release_overlay_registration(std::uint64_t key);
  // False (nothing changed) when the key is absent or late, or when the
  // result channel has no free slot at once. Otherwise the copy is timed
  // out, leaving a late registration with `late`.
  bool expire_overlay_registration(std::uint64_t key, bool late);
  // Closes the flow's late list and removes every late registration on it.
  void release_late_overlay_registrations(OverlayFlowShared& flow);

  ReplyHandling handle_overlay_probe_reply(std::span<const std::uint8_t> datagram, std::size_t length,
                                           const util::SocketAddress& source);
  // The data plane's entry: whether the datagram was an overlay probe reply.
  bool handle_overlay_probe_reply(std::span<const std::uint8_t> datagram, const util::SocketAddress& source) override {
    return handle_overlay_probe_reply(datagram, datagram.size(), source) == ReplyHandling::Consumed;
  }

  std::size_t entry_count() const;
  std::uint64_t reserved_total() const;
  // Test seam: growing the table past this many entries fails.
  void limit_table_room_for_test(std::size_t room);

 private:
  friend class RegistryReservation;
  friend std::expected<RegistryReservation, RegistryReserveError> reserve_overlay_registry_capacity(
      const std::shared_ptr<OverlayProbeRegistry>&, std::uint64_t);

  struct Table {
    std::unordered_map<std::uint64_t, OverlayRegistration> entries;
    std::uint64_t reserved = 0;
    std::size_t room_limit = SIZE_MAX;
  };

  std::shared_ptr<const rt::Clock> clock_;
  mutable rt::PoisonLock<Table> table_;
};

// Adds `count` to the reserved total and grows the table so that as many
// registrations fit without growing under the lock later.
std::expected<RegistryReservation, RegistryReserveError> reserve_overlay_registry_capacity(
    const std::shared_ptr<OverlayProbeRegistry>& registry, std::uint64_t count);

}  // namespace tolv::overlay_probe
