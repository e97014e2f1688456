#pragma once

// Arbitration between background probing (the first-mile warm-up) and
// foreground probing (a forwarding decision's destination probe, a user's
// measurement job) on the player's network path.
//
// Background probers hold read permits of the store's probe exclusivity lock.
// A foreground prober announces a pause, waits until every permit has been
// returned, and keeps the pause while it probes. The lock is fair: once a
// pause waits, no new permit is granted, so background probes cannot starve
// it. The activation count watch moves at every pause start, at the end of
// the last pause and at every overlay or direct active-route publication, so
// a permit holder sees that the path is wanted (the watch no longer equals
// its permit's generation).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "rt/rwlock.hpp"

namespace tolv::state {

class ClientCoreState;

class BackgroundProbePermit {
 public:
  BackgroundProbePermit(std::uint64_t generation, rt::RwLock::ReadGuard permit)
      : generation_(generation), permit_(std::move(permit)) {}

  // The activation count when the permit was granted.
  std::uint64_t generation() const { return generation_; }

 private:
  std::uint64_t generation_;
  rt::RwLock::ReadGuard permit_;  // returned when the permit is dropped
};

// Dropping it ends the pause.
class BackgroundProbePause {
 public:
  BackgroundProbePause(std::shared_ptr<ClientCoreState> state, bool exclusive)
      : state_(std::move(state)), exclusive_(exclusive) {}
  BackgroundProbePause(BackgroundProbePause&& other) noexcept = default;
  BackgroundProbePause& operator=(BackgroundProbePause&&) = delete;
  BackgroundProbePause(const BackgroundProbePause&) = delete;
  BackgroundProbePause& operator=(const BackgroundProbePause&) = delete;
  ~BackgroundProbePause();

  // Every background permit had been returned before the wait ended. False
  // when the caller's bound passed first: the pause still holds back new
  // permits, but some background probe may still be running.
  bool exclusive() const { return exclusive_; }

 private:
  friend boost::asio::awaitable<BackgroundProbePause> pause_background_probing(
      std::shared_ptr<ClientCoreState> state, std::chrono::steady_clock::time_point deadline);

  std::shared_ptr<ClientCoreState> state_;
  bool exclusive_;
};

// The activation count while background probing is allowed (no pause, no
// overlay or direct active route); none otherwise. Takes no mutex.
std::optional<std::uint64_t> background_probe_generation(const ClientCoreState& state);
// The same under the route-state mutex.
std::optional<std::uint64_t> background_probe_generation_locked(ClientCoreState& state);

// A permit when background probing is allowed and no pause holds or waits
// for the lock; never waits.
std::optional<BackgroundProbePermit> try_background_probe_permit(ClientCoreState& state);

// Starts a pause and waits until no background permit is outstanding, or
// until `deadline` (the caller's budget) passes; the pause is in force either
// way and ends when the returned guard is dropped.
boost::asio::awaitable<BackgroundProbePause> pause_background_probing(std::shared_ptr<ClientCoreState> state,
                                                                     std::chrono::steady_clock::time_point deadline);

}  // namespace tolv::state
