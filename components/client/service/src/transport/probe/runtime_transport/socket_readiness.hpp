#pragma once

// Readiness of one direction of a UDP socket as a source of the drive step's
// Select: a ready flag that the socket's readiness wait raises. Until a try
// answers would-block the direction is assumed ready (a try costs less than a
// trip through the reactor); only then is a readiness wait armed. The wait
// outlives a cancelled drive step: the flag it raises stays up for the next.

#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <boost/asio/ip/udp.hpp>

#include "rt/ready_flag.hpp"

namespace tolv::runtime_transport {

class SocketReadiness {
 public:
  explicit SocketReadiness(boost::asio::socket_base::wait_type direction);

  // The branch a Select watches.
  const rt::ReadyFlag& source() const { return shared_->flag; }
  // The last try did not answer would-block: ready again without a wait.
  void assume_ready();
  // Ready without a wait (so without an error to report): a try may go now.
  bool assumed_ready() const { return !armed_ && shared_->flag.is_raised(); }
  // The last try answered would-block: arms a readiness wait unless one is out.
  void arm(boost::asio::ip::udp::socket& socket);
  // Takes the readiness the Select reported: none when the flag was down,
  // else the wait's outcome (success for an assumed readiness).
  std::optional<std::error_code> take();

 private:
  struct Shared {
    rt::ReadyFlag flag;
    std::mutex mu;
    std::error_code error;  // of the wait that raised the flag
  };
  boost::asio::socket_base::wait_type direction_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  bool armed_ = false;
};

// Boost's code as the standard library's, keeping system errors' values.
std::error_code standard_error(const boost::system::error_code& ec);

}  // namespace tolv::runtime_transport
