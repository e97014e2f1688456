/*
 * Tracks readiness of a UDP socket in one direction through a one-slot channel. The constructor
 * queues a success, so the first take reports ready without waiting. `arm` starts an async_wait
 * whose result is pushed into the same channel, and `take` consumes it and clears both flags. The
 * armed_ and queued_ flags keep a second wait or a second queued result from being started while
 * one is pending.
 */
#include "transport/probe/runtime_transport/socket_readiness.hpp"

namespace tolv::runtime_transport {

SocketReadiness::SocketReadiness(boost::asio::socket_base::wait_type direction)
    : SocketReadiness(direction, rt::mpsc::channel<std::error_code>(1)) {}

SocketReadiness::SocketReadiness(boost::asio::socket_base::wait_type direction, Ends ends)
    : direction_(direction), tx_(std::move(ends.first)), rx_(std::move(ends.second)) {
  // The first take succeeds at once, so a caller tries the socket before waiting on it.
  assume_ready();
}

void SocketReadiness::assume_ready() {
  if (armed_ || queued_) return;
  // queued_ is set only if the send into the one-slot channel succeeded.
  queued_ = static_cast<bool>(tx_.try_send(std::error_code()));
}

void SocketReadiness::arm(boost::asio::ip::udp::socket& socket) {
  // A queued result or a pending wait already gives take something to receive, so a second wait is
  // not started.
  if (armed_ || queued_) return;
  armed_ = true;
  socket.async_wait(direction_, [tx = tx_](const boost::system::error_code& ec) mutable {
    (void)tx.try_send(standard_error(ec));
  });
}

// Returns nothing until a result arrives. Any result, including an error, clears both flags so the
// caller can arm again.
std::optional<std::error_code> SocketReadiness::take() {
  auto got = rx_.try_recv();
  if (!got) return std::nullopt;
  armed_ = false;
  queued_ = false;
  return *got;
}

std::error_code standard_error(const boost::system::error_code& ec) {
  if (!ec) return {};
  // Boost system and generic values become std system_category errors with the same value, so
  // io_error_parts can read them as OS codes.
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return std::error_code(ec.value(), std::system_category());
  }
  return std::error_code(ec);
}

}  // namespace tolv::runtime_transport
