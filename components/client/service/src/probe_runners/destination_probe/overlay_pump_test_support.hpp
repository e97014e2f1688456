/*
 * Bundles an overlay socket opened on the test runtime's executor with the client state (id 77),
 * the registry and the clock, plus a spawned task running pump_overlay_replies over them. The pump
 * starts in the constructor body, after every member has been built. The destructor cancels the
 * token and blocks until the pump ends, before any member is destroyed.
 */
#pragma once

// A real overlay socket whose datagrams are handed to the overlay probe
// registry as the data plane does, for tests of the probe legs.

#include <memory>

#include "overlay_socket/overlay_socket.hpp"
#include "rt/cancellation.hpp"
#include "rt/spawn.hpp"
#include "rt/test_support.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "transport/probe/overlay/overlay_probe_registry.hpp"
#include "transport/probe/runtime_transport/overlay_pump_test_support.hpp"
#include "transport/probe/runtime_transport/overlay_transport.hpp"

namespace tolv::probe_runners::test {

class OverlayPump {
 public:
  explicit OverlayPump(rt::test::TestRuntime& runtime)
      : socket(overlay_socket::open_overlay_socket(runtime.ex()).value()) {
    pump_ = rt::spawn(runtime.ex(), "overlay pump",
                      runtime_transport::test::pump_overlay_replies(socket, registry, state, token_.clone()));
  }
  ~OverlayPump() {
    token_.cancel();
    (void)pump_.blocking_join();
  }

  std::shared_ptr<const rt::Clock> clock = state::system_state_clock();
  std::shared_ptr<state::ClientCoreState> state = state::new_client_core_state(77, state::system_state_clock());
  std::shared_ptr<overlay_probe::OverlayProbeRegistry> registry =
      std::make_shared<overlay_probe::OverlayProbeRegistry>(clock);
  runtime_transport::SharedUdpSocket socket;

 private:
  rt::CancellationToken token_;
  rt::JoinHandle<void> pump_;
};

}  // namespace tolv::probe_runners::test
