#include "state/net.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>

namespace tolv::state {

std::string ipv4_to_string(Ipv4Bits addr) {
  return fmt::format("{}.{}.{}.{}", addr >> 24, (addr >> 16) & 0xff, (addr >> 8) & 0xff, addr & 0xff);
}

std::string SocketAddr::to_string() const {
  if (!v6_) return fmt::format("{}:{}", ipv4_to_string(v4_), port_);
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, v6_bytes_.data(), buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, port_);
}

}  // namespace tolv::state
