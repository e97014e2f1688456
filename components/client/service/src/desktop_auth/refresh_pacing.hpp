#pragma once

// How often the issuer is asked for a refresh, whoever asks. A refresh waits at
// least 1 s after the one before it; each refresh in a row that gave no lasting
// token (the issuer failed, the token was already too short for its caller, or
// a caller refused it) doubles that wait, up to 60 s. A refresh whose token no
// caller refused starts over at 1 s. So no combination of issuer and API
// answers makes the service ask the issuer more than once a second, and a
// refused token costs fewer requests the longer the refusals last. A refresh
// wanted within the shortest spacing waits for it; one wanted within a longer
// spacing is refused at once, and its caller tries again on its own back-off.
//
// Touched only under `refresh_lock`: the callers of one refresh share its pace.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolv::desktop_auth {

inline constexpr std::chrono::milliseconds kShortestRefreshSpacing{1000};
inline constexpr std::chrono::milliseconds kLongestRefreshSpacing{60000};

class RefreshPacing {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // How long a refresh wanted at `now` must still wait; zero when it may go.
  [[nodiscard]] std::chrono::milliseconds remaining(Instant now) const;
  // The wait between two refreshes as things stand.
  [[nodiscard]] std::chrono::milliseconds spacing() const;

  void started(Instant now);
  // The refresh gave no token its caller could use.
  void failed();
  // The refresh installed `access_token`, good for its caller.
  void succeeded(std::string_view access_token);
  // A caller had `access_token` refused: when the last refresh gave it, that
  // refresh did not help after all.
  void refused(std::string_view access_token);
  // A new sign-in, or none: nothing before it counts.
  void reset();

 private:
  std::optional<Instant> last_attempt_;
  std::uint32_t failures_ = 0;
  // The last refresh's token while no caller refused it (its hash: no copy of a credential).
  std::optional<std::size_t> unrefused_;
};

}  // namespace tolv::desktop_auth
