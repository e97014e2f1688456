#include "grpc/peer_check.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "logging/log.hpp"
#include "util/accept_backoff.hpp"
#include "util/saturating.hpp"

namespace tolv::grpc {

namespace {
constexpr std::string_view kLogTarget = "tolv_service::grpc";
constexpr std::string_view kRefused = "closed local API connection of another user";
constexpr std::string_view kClosed = "local API peer closed before its owner was known";

std::optional<boost::system::error_code> exhaustion(const platform::PlatformError& error) {
  if (error.code.category() != std::system_category()) return std::nullopt;
  const boost::system::error_code ec(error.code.value(), boost::system::system_category());
  if (!util::AcceptBackoff::is_exhaustion(ec)) return std::nullopt;
  return ec;
}

bool is_errno(const platform::PlatformError& error, int value) {
  return error.code == std::error_code(value, std::system_category());
}

// A connection the peer has reset has nobody at the other end any more.
bool still_connected(int fd) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0;
}
}  // namespace

LocalPeerCheck::LocalPeerCheck()
    : refusals_{std::nullopt, 0, util::Duration::from_chrono(kPeerRefusalLogInterval)},
      closed_{std::nullopt, 0, util::Duration::from_chrono(kPeerRefusalLogInterval)} {}

LocalPeerCheck::LocalPeerCheck(const util::SocketAddress& endpoint) : LocalPeerCheck() {
  remote_peers_ = !endpoint.is_loopback_including_v4_mapped();
}

std::expected<bool, boost::system::error_code> LocalPeerCheck::admit_tcp(int fd, const util::SocketAddress& ours,
                                                                        const util::SocketAddress& peer) {
  const auto owner = platform::tcp_peer_user(ours, peer);
  if (owner) return admit(owner, peer.to_string());
  if (const auto ec = exhaustion(owner.error())) return std::unexpected(*ec);
  // Whether the peer closed is told by the sockets, not by its address: a socket of this
  // machine that is still held is found with its owner, one let go without.
  const bool missing = is_errno(owner.error(), ENOENT);
  if (is_errno(owner.error(), ENOTCONN) || (missing && !still_connected(fd))) {
    note_closed(peer.to_string());
    return false;
  }
  if (missing && remote_peers_) {
    // No socket of this machine: another machine's, unless the address says otherwise.
    const auto own = platform::is_own_address(peer);
    if (!own) {
      if (const auto ec = exhaustion(own.error())) return std::unexpected(*ec);
      return admit(std::unexpected(own.error()), peer.to_string());
    }
    if (!*own) return true;
  }
  return admit(owner, peer.to_string());
}

bool LocalPeerCheck::admit_unix(int fd, std::string_view where) {
  return admit(platform::unix_peer_user(fd), where);
}

bool LocalPeerCheck::admit(const std::expected<platform::LocalUser, platform::PlatformError>& owner,
                           std::string_view peer) {
  if (owner && platform::may_use_service(*owner)) return true;
  // Anyone on the machine can connect at will: the line must not flood the log.
  const auto held_back = measurement::allow_event_now(refusals_);
  if (!held_back) return false;
  const std::uint64_t burst = util::saturating_add(*held_back, 1);
  if (owner) {
    TOLV_WARN(kLogTarget, kRefused,
              {{"peer", peer}, {"peer_uid", static_cast<std::uint64_t>(owner->id)}, {"burst", burst}});
  } else {
    TOLV_WARN(kLogTarget, kRefused, {{"peer", peer}, {"error", owner.error().display()}, {"burst", burst}});
  }
  return false;
}

void LocalPeerCheck::note_closed(std::string_view peer) {
  const auto held_back = measurement::allow_event_now(closed_);
  if (!held_back) return;
  TOLV_DEBUG(kLogTarget, kClosed, {{"peer", peer}, {"burst", util::saturating_add(*held_back, 1)}});
}

}  // namespace tolv::grpc
