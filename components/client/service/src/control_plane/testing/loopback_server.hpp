#pragma once
// Tests only: the setup both fake control-plane servers share.

#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "control_plane/testing/fake_control_plane.hpp"

namespace tolv::control_plane::testing {

// Serves `made` (a fresh test certificate unless given); gives its PEM.
inline std::string use_test_certificate(boost::asio::ssl::context& context,
                                        const TestCertificate& made = make_test_certificate()) {
  context.use_certificate_chain(boost::asio::buffer(made.certificate_pem));
  context.use_private_key(boost::asio::buffer(made.key_pem), boost::asio::ssl::context::pem);
  return made.certificate_pem;
}

// Listens on 127.0.0.1 with a free port; gives the port.
inline std::uint16_t listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor) {
  using tcp = boost::asio::ip::tcp;
  acceptor.open(tcp::v4());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

}  // namespace tolv::control_plane::testing
