#pragma once
// Which local connections the control API serves: those whose socket belongs to the
// service's own user, or to root. The owner of every TCP connection is looked up once,
// when it is accepted, before anything is read from it, in the system's tables of this
// machine's sockets; the peer's address decides nothing there. A TCP connection found
// in no table (from another machine) is served only when the endpoint is not a loopback
// address (possible only with --local) and the peer's address is none of this
// machine's own. A refused connection is closed by the caller.
// Refusals are logged as WARN "closed local API connection of another user" (target
// tolv_service::grpc) with the peer and its uid (or why it is unknown): the first, then
// at most one per 10 s with `burst`, the number of refusals it stands for. A peer that
// closed its socket before it was looked up has no owner to tell: it is refused with a
// DEBUG line only, rate-limited alike.
//
//   LocalPeerCheck check(endpoint);             // one per listener; used by one task
//   if (!check.admit_tcp(fd, ours, peer)) close();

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
  // For a Unix-domain socket.
  LocalPeerCheck();
  // For a TCP listener on `endpoint` (its address as configured, 0.0.0.0 or [::] too).
  explicit LocalPeerCheck(const util::SocketAddress& endpoint);

  // The accepted connection `fd` from `peer` to `ours` may be served (true) or not
  // (false). The error when the system is out of descriptors or memory to find out:
  // nothing is logged, the caller closes the connection and pauses as after such a
  // failed accept.
  [[nodiscard]] std::expected<bool, boost::system::error_code> admit_tcp(int fd, const util::SocketAddress& ours,
                                                                         const util::SocketAddress& peer);
  // The connected Unix-domain socket `fd` may be served; `where` is its path.
  [[nodiscard]] bool admit_unix(int fd, std::string_view where);

 private:
  bool admit(const std::expected<platform::LocalUser, platform::PlatformError>& owner, std::string_view peer);
  void note_closed(std::string_view peer);

  bool remote_peers_ = false;
  measurement::EventRateLimiter refusals_;
  measurement::EventRateLimiter closed_;
};

}  // namespace tolv::grpc
