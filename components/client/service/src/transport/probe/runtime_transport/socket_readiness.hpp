#pragma once

// Readiness of one direction of a UDP socket as a source of the drive step's
// Select: a one-item channel that the socket's readiness wait fills. Until a
// try answers would-block the direction is assumed ready (a try costs less
// than a trip through the reactor); only then is a readiness wait armed. The
// wait outlives a cancelled drive step: its answer stays queued for the next.

#include <optional>
#include <system_error>

#include <boost/asio/ip/udp.hpp>

#include "rt/mpsc.hpp"

namespace tolv::runtime_transport {

class SocketReadiness {
 public:
  explicit SocketReadiness(boost::asio::socket_base::wait_type direction);

  // The branch a Select watches.
  const rt::mpsc::Receiver<std::error_code>& source() const { return rx_; }
  // The last try did not answer would-block: ready again without a wait.
  void assume_ready();
  // The last try answered would-block: arms a readiness wait unless one is out.
  void arm(boost::asio::ip::udp::socket& socket);
  // Takes the readiness the Select reported: none when nothing was queued,
  // else the wait's outcome (success for an assumed readiness).
  std::optional<std::error_code> take();

 private:
  using Ends = std::pair<rt::mpsc::Sender<std::error_code>, rt::mpsc::Receiver<std::error_code>>;
  SocketReadiness(boost::asio::socket_base::wait_type direction, Ends ends);

  boost::asio::socket_base::wait_type direction_;
  rt::mpsc::Sender<std::error_code> tx_;
  rt::mpsc::Receiver<std::error_code> rx_;
  bool armed_ = false;
  bool queued_ = false;
};

// Boost's code as the standard library's, keeping system errors' values.
std::error_code standard_error(const boost::system::error_code& ec);

}  // namespace tolv::runtime_transport
