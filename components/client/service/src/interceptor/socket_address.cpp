/*
 * Implements the loopback test and the text form of SocketAddress.
 */
#include "interceptor/socket_address.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace tolv::interceptor {

bool SocketAddress::is_loopback() const {
  if (!v6_) return bytes_[0] == 127;
  const auto b = bytes_;
  bool zero_prefix = true;
  for (std::size_t i = 0; i < 10; ++i) zero_prefix = zero_prefix && b[i] == 0;
  // The mapped form is ten zero bytes, then 0xFF 0xFF, then the IPv4 address, so only its first
  // IPv4 byte is compared with 127.
  if (zero_prefix && b[10] == 0xFF && b[11] == 0xFF) return b[12] == 127;  // ::ffff:127.x.y.z
  // Otherwise only ::1 counts: fifteen zero bytes, then 1.
  if (!zero_prefix || b[10] != 0 || b[11] != 0 || b[12] != 0 || b[13] != 0 || b[14] != 0) return false;
  return b[15] == 1;
}

std::string SocketAddress::to_string() const {
  if (!v6_) {
    return fmt::format("{}.{}.{}.{}:{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3], port_);
  }
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, bytes_.data(), text, sizeof text);
  // A non-zero scope id goes after '%' inside the brackets.
  if (scope_id_ != 0) return fmt::format("[{}%{}]:{}", text, scope_id_, port_);
  return fmt::format("[{}]:{}", text, port_);
}

}  // namespace tolv::interceptor
