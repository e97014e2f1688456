/*
 * Tracks when the issuer may next be asked for a refresh. started and answered stamp the last
 * request, failed and refused count failures, and succeeded remembers a hash of the token it
 * installed. spacing derives the wait from those. ended and outcome_since let queued callers take
 * the last refresh's outcome.
 */
#include "desktop_auth/refresh_pacing.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace tolv::desktop_auth {

namespace {

std::size_t token_hash(std::string_view access_token) { return std::hash<std::string_view>{}(access_token); }

}  // namespace

std::chrono::milliseconds RefreshPacing::spacing() const {
  // A token nobody refused counts as no failures. Capping at 6 keeps the shift small: 6 failures
  // give 1 s << 6 = 64 s, which is clamped to 60 s.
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
  // A success nobody refused before the next start wipes earlier failures.
  if (unrefused_) failures_ = 0;
  unrefused_.reset();
  last_attempt_ = now;
}

void RefreshPacing::answered(Instant now) { last_attempt_ = now; }

void RefreshPacing::failed() {
  if (failures_ != UINT32_MAX) ++failures_;
}

void RefreshPacing::succeeded(std::string_view access_token) { unrefused_ = token_hash(access_token); }

void RefreshPacing::refused(std::string_view access_token) {
  // Only a refusal of the token the last refresh installed counts, and only once, since unrefused_
  // is cleared.
  if (!unrefused_ || *unrefused_ != token_hash(access_token)) return;
  unrefused_.reset();
  failed();
}

void RefreshPacing::reset() {
  failures_ = 0;
  unrefused_.reset();
  last_end_.reset();
}

void RefreshPacing::ended(RefreshEnd end) {
  last_end_ = std::move(end);
  ended_.fetch_add(1, std::memory_order_release);
}

const RefreshEnd* RefreshPacing::outcome_since(std::uint64_t seen) const {
  // None after reset, or when no refresh ended since the caller read seen.
  if (!last_end_ || ended_.load(std::memory_order_relaxed) == seen) return nullptr;
  return &*last_end_;
}

}  // namespace tolv::desktop_auth
