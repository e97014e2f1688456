#pragma once

// How often the issuer is asked for a refresh, whoever asks. A refresh waits at
// least 1 s after the issuer answered the one before it (or it was given up),
// so the issuer sees them apart however its answers are delayed. Each refresh
// in a row that gave no lasting token (the issuer failed, the token was already
// expired, or a caller refused it) doubles that wait, up to 60 s. A refresh
// whose token no caller refused starts over at 1 s, and so does a new sign-in,
// still 1 s after the last request. So no combination of issuer and API answers
// makes the service ask the issuer more than once a second, and a refused token
// costs fewer requests the longer the refusals last. A refresh wanted within
// the shortest spacing waits for it; one wanted within a longer spacing is
// refused at once, and its caller tries again on its own back-off.
//
// Callers that queued behind a refresh take its outcome rather than asking
// again: however slow the issuer, they cost one request between them.
//
// Touched only under `refresh_lock`, but for `refreshes_ended`, which a caller
// reads before it queues.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolv::desktop_auth {

inline constexpr std::chrono::milliseconds kShortestRefreshSpacing{1000};
inline constexpr std::chrono::milliseconds kLongestRefreshSpacing{60000};

// How a refresh ended for its caller: its error, or what it left stored (a
// token, or no session after a sign-out) is the answer.
using RefreshEnd = std::expected<void, std::string>;

class RefreshPacing {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // How long a refresh wanted at `now` must still wait; zero when it may go.
  [[nodiscard]] std::chrono::milliseconds remaining(Instant now) const;
  // The wait between two refreshes as things stand.
  [[nodiscard]] std::chrono::milliseconds spacing() const;

  void started(Instant now);
  // The issuer answered the refresh started last, or the request was given up.
  void answered(Instant now);
  // The refresh gave no token its caller could use.
  void failed();
  // The refresh installed `access_token`, good for its caller.
  void succeeded(std::string_view access_token);
  // A caller had `access_token` refused: when the last refresh gave it, that
  // refresh did not help after all.
  void refused(std::string_view access_token);
  // A new sign-in, or none: the failures before it and the outcome of the last
  // refresh no longer count; the time of the last request does.
  void reset();

  // Counts the refreshes that ended; a caller takes it before it queues.
  [[nodiscard]] std::uint64_t refreshes_ended() const { return ended_.load(std::memory_order_acquire); }
  void ended(RefreshEnd end);
  // The last refresh's outcome when it ended after `refreshes_ended` read
  // `seen` and no sign-in changed since; else none.
  [[nodiscard]] const RefreshEnd* outcome_since(std::uint64_t seen) const;

 private:
  // The last request's start, then its answer.
  std::optional<Instant> last_attempt_;
  std::uint32_t failures_ = 0;
  // The last refresh's token while no caller refused it (its hash: no copy of a credential).
  std::optional<std::size_t> unrefused_;
  std::atomic<std::uint64_t> ended_{0};
  std::optional<RefreshEnd> last_end_;
};

}  // namespace tolv::desktop_auth
