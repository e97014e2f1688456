/*
 * Tracks one exhaustion episode: the pause doubles from the episode's first failure and is cleared
 * by the next successful accept.
 */
#include "util/accept_backoff.hpp"

#include <algorithm>
#include <cerrno>

namespace tolv::util {

bool AcceptBackoff::is_exhaustion(const boost::system::error_code& ec) {
  // Only system-category codes count, so EMFILE in the generic category is not exhaustion.
  if (ec.category() != boost::system::system_category()) return false;
  const int code = ec.value();
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

std::optional<std::chrono::milliseconds> AcceptBackoff::after_failure(const boost::system::error_code& ec) {
  // Cleared on every failure, so only the failure that starts an episode reports it.
  began_ = false;
  if (!is_exhaustion(ec)) return std::nullopt;
  if (!pause_) {
    began_ = true;
    pause_ = kFirstPause;
  } else {
    pause_ = std::min(*pause_ * 2, kLongestPause);
  }
  return pause_;
}

void AcceptBackoff::after_success() {
  pause_.reset();
  began_ = false;
}

}  // namespace tolv::util
