/*
 * Runs a receive loop on the overlay socket. Each pass races the token's cancellation against one
 * datagram read into a 2048-byte buffer. Each datagram received is handed, with its bytes and
 * source, to the chaos reply-delay path along with the registry and core state. The loop returns
 * when cancellation wins.
 */
#pragma once

// Test support: hands every datagram of the overlay socket to the probe path
// as the data plane does, until the token is cancelled.

#include <array>
#include <memory>
#include <span>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "overlay_socket/overlay_socket.hpp"
#include "rt/cancellation.hpp"
#include "state/client_core_state.hpp"
#include "transport/chaos_emulation.hpp"
#include "transport/probe/overlay/overlay_probe_registry.hpp"

namespace tolv::runtime_transport::test {

inline boost::asio::awaitable<void> pump_overlay_replies(std::shared_ptr<boost::asio::ip::udp::socket> socket,
                                                         std::shared_ptr<overlay_probe::OverlayProbeRegistry> registry,
                                                         std::shared_ptr<state::ClientCoreState> state,
                                                         rt::CancellationToken token) {
  using namespace boost::asio::experimental::awaitable_operators;
  // One scheduler serves the whole pump, so replies held back by chaos stay held across later
  // receives.
  transport::ProbeReplyScheduler held(64);
  std::array<std::uint8_t, 2048> buffer{};
  for (;;) {
    auto race = token.cancelled() || overlay_socket::receive_overlay_datagram(*socket, buffer);
    auto got = co_await std::move(race);
    // Index 0 is the cancellation side of the race.
    if (got.index() == 0) co_return;
    auto& datagram = std::get<1>(got);
    // An empty receive result is skipped and the loop waits for the next datagram.
    if (!datagram) continue;
    transport::delay_probe_reply_by_chaos(held, std::span<const std::uint8_t>(buffer.data(), datagram->length),
                                          datagram->source, *registry, *state);
  }
}

}  // namespace tolv::runtime_transport::test
