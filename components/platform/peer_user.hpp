#pragma once
// Who is at the other end of a local connection: the user owning the peer's socket. The
// local API serves only the service's own user (and root); Windows answers this from the
// owning process's token, Linux from the kernel's socket tables.
//
//   auto user = platform::tcp_peer_user(local, remote);
//   if (!user || !platform::may_use_service(*user)) close();

#include <cstdint>
#include <expected>
#include <span>

#include "platform/error.hpp"
#include "util/socket_address.hpp"

namespace tolv::platform {

// A user of this machine (the uid on Linux).
struct LocalUser {
  std::uint32_t id = 0;
  friend bool operator==(const LocalUser&, const LocalUser&) = default;
};

// The user owning the socket of this machine that connected from `peer` to `ours`,
// whatever their addresses (an IPv4-mapped pair is looked up as IPv4). One query per
// call. An error when the system will not say; its code tells two cases apart:
// - ENOENT: no socket of this machine has these ends (one the system names with other
//   ends, a listener on the peer's port, is not it): the peer is on another machine
//   (or in another network namespace), or its socket is gone entirely;
// - ENOTCONN: the socket is there but no process holds it any more (it closed its
//   end): such a socket has no owner to trust.
[[nodiscard]] std::expected<LocalUser, PlatformError> tcp_peer_user(const util::SocketAddress& ours,
                                                                    const util::SocketAddress& peer);

// What tcp_peer_user makes of the kernel's socket-diagnostics `answer` to its query;
// apart so that answers the kernel would hardly give can be tried.
[[nodiscard]] std::expected<LocalUser, PlatformError> tcp_peer_user_in_answer(std::span<const char> answer,
                                                                              const util::SocketAddress& ours,
                                                                              const util::SocketAddress& peer);

// Whether `address` is one of this machine's own: any loopback or unspecified address,
// or one an interface has (an IPv4-mapped address counts as its IPv4 one, an IPv6 one
// whatever its scope).
[[nodiscard]] std::expected<bool, PlatformError> is_own_address(const util::SocketAddress& address);

// The user at the other end of the connected Unix-domain socket `fd`.
[[nodiscard]] std::expected<LocalUser, PlatformError> unix_peer_user(int fd);

// The user the service runs as.
[[nodiscard]] LocalUser service_user();

// Whether `user` may use the service's local interfaces: its own user, or root.
[[nodiscard]] bool may_use_service(LocalUser user);

}  // namespace tolv::platform
