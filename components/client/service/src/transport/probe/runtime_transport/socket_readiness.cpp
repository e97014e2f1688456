#include "transport/probe/runtime_transport/socket_readiness.hpp"

namespace tolv::runtime_transport {

SocketReadiness::SocketReadiness(boost::asio::socket_base::wait_type direction) : direction_(direction) {
  assume_ready();
}

void SocketReadiness::assume_ready() {
  if (!armed_) shared_->flag.raise();
}

void SocketReadiness::arm(boost::asio::ip::udp::socket& socket) {
  if (armed_ || shared_->flag.is_raised()) return;
  armed_ = true;
  // The handler keeps the flag alive: it may run after the transport is gone.
  socket.async_wait(direction_, [shared = shared_](const boost::system::error_code& ec) {
    {
      std::lock_guard lk(shared->mu);
      shared->error = standard_error(ec);
    }
    shared->flag.raise();
  });
}

std::optional<std::error_code> SocketReadiness::take() {
  if (!shared_->flag.take()) return std::nullopt;
  armed_ = false;
  std::lock_guard lk(shared_->mu);
  return std::exchange(shared_->error, std::error_code());
}

std::error_code standard_error(const boost::system::error_code& ec) {
  if (!ec) return {};
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return std::error_code(ec.value(), std::system_category());
  }
  return std::error_code(ec);
}

}  // namespace tolv::runtime_transport
