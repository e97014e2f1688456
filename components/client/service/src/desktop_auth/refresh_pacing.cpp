#include "desktop_auth/refresh_pacing.hpp"

#include <algorithm>
#include <functional>

namespace tolv::desktop_auth {

namespace {

std::size_t token_hash(std::string_view access_token) { return std::hash<std::string_view>{}(access_token); }

}  // namespace

std::chrono::milliseconds RefreshPacing::spacing() const {
  const std::uint32_t failures = unrefused_ ? 0 : std::min<std::uint32_t>(failures_, 6);
  return std::min(kShortestRefreshSpacing * (std::int64_t{1} << failures), kLongestRefreshSpacing);
}

std::chrono::milliseconds RefreshPacing::remaining(Instant now) const {
  if (!last_attempt_) return std::chrono::milliseconds::zero();
  const Instant allowed = *last_attempt_ + spacing();
  if (now >= allowed) return std::chrono::milliseconds::zero();
  // Rounded up: a wait of less than a millisecond is still a wait.
  return std::chrono::ceil<std::chrono::milliseconds>(allowed - now);
}

void RefreshPacing::started(Instant now) {
  if (unrefused_) failures_ = 0;
  unrefused_.reset();
  last_attempt_ = now;
}

void RefreshPacing::failed() {
  if (failures_ != UINT32_MAX) ++failures_;
}

void RefreshPacing::succeeded(std::string_view access_token) { unrefused_ = token_hash(access_token); }

void RefreshPacing::refused(std::string_view access_token) {
  if (!unrefused_ || *unrefused_ != token_hash(access_token)) return;
  unrefused_.reset();
  failed();
}

void RefreshPacing::reset() { *this = RefreshPacing{}; }

}  // namespace tolv::desktop_auth
