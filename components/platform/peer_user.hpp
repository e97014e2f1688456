#pragma once
// Who is at the other end of a local connection: the user owning the peer's socket. The
// local API serves only the service's own user (and root); Windows answers this from the
// owning process's token, Linux from the kernel's socket tables.
//
//   auto user = platform::tcp_peer_user(local, remote);
//   if (!user || !platform::may_use_service(*user)) close();

#include <cstdint>
#include <expected>

#include "platform/error.hpp"
#include "util/socket_address.hpp"

namespace tolv::platform {

// A user of this machine (the uid on Linux).
struct LocalUser {
  std::uint32_t id = 0;
  friend bool operator==(const LocalUser&, const LocalUser&) = default;
};

// The user owning the socket that connected from `peer` to `ours`, both addresses of
// this machine (an IPv4-mapped pair is looked up as IPv4). An error when the system
// will not say, or when no process holds that socket any more (it closed its end or
// went away): such a socket has no owner to trust. One query per call.
[[nodiscard]] std::expected<LocalUser, PlatformError> tcp_peer_user(const util::SocketAddress& ours,
                                                                    const util::SocketAddress& peer);

// The user at the other end of the connected Unix-domain socket `fd`.
[[nodiscard]] std::expected<LocalUser, PlatformError> unix_peer_user(int fd);

// The user the service runs as.
[[nodiscard]] LocalUser service_user();

// Whether `user` may use the service's local interfaces: its own user, or root.
[[nodiscard]] bool may_use_service(LocalUser user);

}  // namespace tolv::platform
