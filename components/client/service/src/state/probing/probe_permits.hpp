#pragma once

// Arbitration between background probing (the first-mile warm-up) and
// foreground probing (a forwarding decision's destination probe, a user's
// measurement job) on the player's network path.
//
// Background probers hold read permits of the probing store's exclusivity
// lock. A foreground prober announces a pause, waits until every permit has
// been returned, and keeps the pause while it probes (probe_pause.hpp). The
// lock is fair: once a pause waits, no new permit is granted, so background
// probes cannot starve it. The activation count watch moves at every pause
// start, at the end of the last pause and at every overlay or direct
// active-route publication, so a permit holder sees that the path is wanted
// (the watch no longer equals its permit's generation).

#include <cstdint>
#include <memory>
#include <optional>

namespace tolv::state {

class ClientCoreState;

class BackgroundProbePermit {
 public:
  // `permit` holds the read side of the exclusivity lock until the last
  // reference goes.
  BackgroundProbePermit(std::uint64_t generation, std::shared_ptr<void> permit)
      : generation_(generation), permit_(std::move(permit)) {}
  BackgroundProbePermit(BackgroundProbePermit&&) noexcept = default;
  BackgroundProbePermit& operator=(BackgroundProbePermit&&) noexcept = default;
  BackgroundProbePermit(const BackgroundProbePermit&) = delete;
  BackgroundProbePermit& operator=(const BackgroundProbePermit&) = delete;

  // The activation count when the permit was granted.
  std::uint64_t generation() const { return generation_; }

 private:
  std::uint64_t generation_;
  std::shared_ptr<void> permit_;  // returned when the permit is dropped
};

// Dropping it ends the pause.
class BackgroundProbePause {
 public:
  BackgroundProbePause(std::shared_ptr<ClientCoreState> state, bool exclusive)
      : state_(std::move(state)), exclusive_(exclusive) {}
  // The same pause, with what its wait found.
  BackgroundProbePause(BackgroundProbePause&& pause, bool exclusive) noexcept
      : state_(std::move(pause.state_)), exclusive_(exclusive) {}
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
  std::shared_ptr<ClientCoreState> state_;
  bool exclusive_;
};

// A destination probe's hold of the measurement gate: the background-probe
// pause and the exclusive side of the state's measurement gate. Dropping it
// releases the gate first, then ends the pause.
class MeasurementGateGuard {
 public:
  MeasurementGateGuard(BackgroundProbePause pause, std::shared_ptr<void> hold)
      : pause_(std::move(pause)), hold_(std::move(hold)) {}
  MeasurementGateGuard(MeasurementGateGuard&&) noexcept = default;
  MeasurementGateGuard& operator=(MeasurementGateGuard&&) = delete;
  MeasurementGateGuard(const MeasurementGateGuard&) = delete;
  MeasurementGateGuard& operator=(const MeasurementGateGuard&) = delete;

  bool exclusive() const { return pause_.exclusive(); }

 private:
  BackgroundProbePause pause_;
  std::shared_ptr<void> hold_;  // declared last: released first
};

// The activation count while background probing is allowed (no pause, no
// overlay or direct active route); none otherwise. Takes no mutex.
std::optional<std::uint64_t> background_probe_generation(const ClientCoreState& state);
// The same under the route-state mutex.
std::optional<std::uint64_t> background_probe_generation_locked(ClientCoreState& state);

// A permit when background probing is allowed and no pause holds or waits
// for the lock; never waits.
std::optional<BackgroundProbePermit> try_background_probe_permit(ClientCoreState& state);

}  // namespace tolv::state
