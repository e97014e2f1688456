#include "grpc/peer_check.hpp"

#include <cstdint>
#include <string>

#include "logging/log.hpp"
#include "util/accept_backoff.hpp"
#include "util/saturating.hpp"

namespace tolv::grpc {

namespace {
constexpr std::string_view kLogTarget = "tolv_service::grpc";
constexpr std::string_view kRefused = "closed local API connection of another user";
}  // namespace

LocalPeerCheck::LocalPeerCheck()
    : refusals_{std::nullopt, 0, util::Duration::from_chrono(kPeerRefusalLogInterval)} {}

std::expected<bool, boost::system::error_code> LocalPeerCheck::admit_tcp(const util::SocketAddress& ours,
                                                                        const util::SocketAddress& peer) {
  if (!peer.is_loopback_including_v4_mapped()) return true;
  const auto owner = platform::tcp_peer_user(ours, peer);
  if (!owner) {
    const boost::system::error_code ec(owner.error().code.value(), boost::system::system_category());
    if (owner.error().code.category() == std::system_category() && util::AcceptBackoff::is_exhaustion(ec)) {
      return std::unexpected(ec);
    }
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

}  // namespace tolv::grpc
