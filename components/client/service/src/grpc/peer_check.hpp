#pragma once
// Which local connections the control API serves: those whose socket belongs to the
// service's own user, or to root. A TCP connection from a loopback address is looked up
// once, when it is accepted, before anything is read from it; other TCP peers (possible
// only with --local) are not checked. A refused connection is closed by the caller.
// Refusals are logged as WARN "closed local API connection of another user" (target
// tolv_service::grpc) with the peer and its uid (or why it is unknown): the first, then
// at most one per 10 s with `burst`, the number of refusals it stands for.
//
//   LocalPeerCheck check;                       // one per listener; used by one task
//   if (!check.admit_tcp(ours, peer)) close();

#include <chrono>
#include <expected>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "client/measurement/event_rate_limiter.hpp"
#include "platform/error.hpp"
#include "platform/peer_user.hpp"
#include "util/socket_address.hpp"

namespace tolv::grpc {

inline constexpr std::chrono::seconds kPeerRefusalLogInterval{10};

class LocalPeerCheck {
 public:
  LocalPeerCheck();

  // The connection from `peer` to `ours` may be served (true) or not (false). The error
  // when the system is out of descriptors or memory to find out: nothing is logged, the
  // caller closes the connection and pauses as after such a failed accept.
  [[nodiscard]] std::expected<bool, boost::system::error_code> admit_tcp(const util::SocketAddress& ours,
                                                                         const util::SocketAddress& peer);
  // The connected Unix-domain socket `fd` may be served; `where` is its path.
  [[nodiscard]] bool admit_unix(int fd, std::string_view where);

 private:
  bool admit(const std::expected<platform::LocalUser, platform::PlatformError>& owner, std::string_view peer);

  measurement::EventRateLimiter refusals_;
};

}  // namespace tolv::grpc
