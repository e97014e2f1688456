#pragma once

// The shared state of the service. `ClientCoreState` is built once, shared by
// reference count with every task and never replaced. It is a composition of
// stores, one per concern, each with its own header, fields and locks, so
// that the packet path never waits for the control side:
//
//   control()      ControlStore         lifecycle, configuration, error slot,
//                                       connection state, run settings,
//                                       identity of the current run
//                                       [control lock, target-exe lock,
//                                       runtime guard]
//   packet_path()  PacketPathCells      cells the data plane reads on every
//                                       packet [no lock]
//   routes()       RouteStore           forwarding decisions, forwarding
//                                       policy, client preferences, Valve SDR
//                                       routes [game-modes lock,
//                                       forwarding-policy lock, preferences
//                                       lock, decision-records lock]
//   api()          ApiSessionStore      control-plane API session
//                                       [refresh lock, rejected-token lock,
//                                       desktop-user lock]
//   capture()      CaptureStore         target-process capture [capture-gate
//                                       mutex]
//   sessions()     TrafficSessionStore  traffic sessions, active-route
//                                       publication, route analytics
//                                       [route-state mutex, session-registry
//                                       mutex, hooks mutex]
//   probing()      ProbingStore         chaos, first mile, relays, probe
//                                       arbitration [probe-exclusivity lock]
//
// Cells (swap_cell.hpp) are read without a lock; watches are change counters
// whose receivers wake when they move. This object keeps only the identity of
// the run and the clock; routines that touch several stores are free
// functions over it (chaos_state.hpp, first_mile.hpp, probe_permits.hpp,
// valve_sdr.hpp, ...).
//
// Lock order (a lock is taken only while holding locks above it):
//   0. runtime guard (control): its read side is held across a guarded
//      operation of a run, and so across the locks below; its write side
//      (a new run's identity) is taken holding no other lock
//   1. game-modes lock (routes)
//   2. forwarding-policy lock (routes)
//   3. preferences lock, decision-records lock (routes)
//   4. desktop-user lock (api)
//   5. route-state mutex (sessions)
//   6. session-registry mutex (sessions)
//   7. hooks mutex (sessions), the route-analytics recorder's mutex, a
//      watch's own lock
// Apart from that order: the control lock and the target-exe lock (control)
// are held across no other lock, a watch's included; the capture-gate mutex
// (capture) only across the capture watch's lock; the packet-analysis mutex
// (sessions) under no lock but the desktop-user lock, and across none but the
// recorder's and a notification's own; the refresh lock (api, an
// async mutex held across waits) only across the rejected-token lock and
// watch locks. The probe-exclusivity lock (probing) is an async read-write
// lock whose read permits background probes hold across anything: under the
// route-state mutex it is only tried, and a pause waits for it holding no lock.

#include <cstdint>
#include <memory>
#include <string>

#include "state/api_session/api_session_store.hpp"
#include "state/capture/capture_store.hpp"
#include "state/control/control_store.hpp"
#include "state/packet_path/packet_path_cells.hpp"
#include "state/probing/probing_store.hpp"
#include "state/routes/route_store.hpp"
#include "state/sync.hpp"
#include "state/sessions/traffic_session_store.hpp"
#include "state/clock_fwd.hpp"

namespace tolv::state {


class ClientCoreState {
  struct Private {};

 public:
  ClientCoreState(Private, std::uint64_t client_instance_id, std::shared_ptr<const StateClock> clock);
  ~ClientCoreState();
  ClientCoreState(const ClientCoreState&) = delete;
  ClientCoreState& operator=(const ClientCoreState&) = delete;

  // ---- identity of the run ----------------------------------------------
  const std::string& launch_id() const { return launch_id_; }
  std::uint64_t client_instance_id() const { return client_instance_id_; }
  // What overlay probes carry in front, the same value as the data frames.
  std::uint64_t overlay_identifier() const { return client_instance_id_; }
  std::uint64_t random_seed() const { return random_seed_; }
  MonotonicInstant created_at() const { return created_at_; }
  // The time source of the stores' timed work.
  const StateClock& clock() const { return *clock_; }
  std::shared_ptr<const StateClock> shared_clock() const { return clock_; }

  // ---- the stores -------------------------------------------------------
  ControlStore& control() { return control_; }
  const ControlStore& control() const { return control_; }
  PacketPathCells& packet_path() { return packet_path_; }
  const PacketPathCells& packet_path() const { return packet_path_; }
  RouteStore& routes() { return routes_; }
  const RouteStore& routes() const { return routes_; }
  ApiSessionStore& api() { return api_; }
  const ApiSessionStore& api() const { return api_; }
  CaptureStore& capture() { return capture_; }
  const CaptureStore& capture() const { return capture_; }
  TrafficSessionStore& sessions() { return sessions_; }
  const TrafficSessionStore& sessions() const { return sessions_; }
  ProbingStore& probing() { return probing_; }
  const ProbingStore& probing() const { return probing_; }

 private:
  std::string launch_id_;
  MonotonicInstant created_at_;
  std::uint64_t client_instance_id_;
  std::uint64_t random_seed_;
  std::shared_ptr<const StateClock> clock_;

  // Built in this order. The route store and the traffic-session store reach
  // each other: the traffic-session store is handed the route store's address
  // before that is built, and uses it only once the whole state exists.
  PacketPathCells packet_path_;
  ControlStore control_;
  ProbingStore probing_;
  TrafficSessionStore sessions_;
  RouteStore routes_;
  CaptureStore capture_;
  ApiSessionStore api_;

  friend std::shared_ptr<ClientCoreState> new_client_core_state(std::uint64_t client_instance_id,
                                                                std::shared_ptr<const StateClock> clock);
};

// The store of this process; shared by reference count.
std::shared_ptr<ClientCoreState> new_client_core_state(std::uint64_t client_instance_id);
// The same with another time source (tests use a ManualClock).
std::shared_ptr<ClientCoreState> new_client_core_state(std::uint64_t client_instance_id,
                                                       std::shared_ptr<const StateClock> clock);

}  // namespace tolv::state
