#pragma once

// The control-plane API session: base URL and credential of every
// control-plane request, shared immutable once published. The credential is
// never logged or formatted by anything here.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tolv::state {

inline constexpr std::uint8_t kApiSessionBearer = 0;  // refreshable access token
inline constexpr std::uint8_t kApiSessionBasic = 1;   // static credential, never refreshed

struct ApiSession {
  std::uint8_t kind = kApiSessionBearer;
  std::string access_token;
  std::optional<std::uint64_t> expires_at;  // Unix seconds
  std::string base_url;

  static ApiSession bearer(std::string base_url, std::string token, std::optional<std::uint64_t> expires_at) {
    return ApiSession{kApiSessionBearer, std::move(token), expires_at, std::move(base_url)};
  }
  static ApiSession basic(std::string base_url, std::string credential) {
    return ApiSession{kApiSessionBasic, std::move(credential), std::nullopt, std::move(base_url)};
  }
  bool is_basic() const { return kind == kApiSessionBasic; }
};

using ApiSessionRef = std::shared_ptr<const ApiSession>;

// Waits of the control-plane callers.
inline constexpr std::chrono::seconds kApiSessionWaitTimeout{30};
inline constexpr std::chrono::seconds kApiSessionValidityMargin{30};

// A bearer session with an expiry at or before `min_valid_until` (Unix seconds).
bool api_session_expiring(const ApiSession& session, std::uint64_t min_valid_until);
// Basic, or a bearer session that is not expiring and whose token is not the
// rejected one (an absent rejected token never matches).
bool api_session_usable(const ApiSession& session, std::uint64_t min_valid_until,
                        const std::optional<std::string>& rejected_token);

// Which desktop user a session belongs to: the base URL and the token's
// subject. None for basic sessions and tokens without a readable subject.
struct DesktopUserIdentity {
  std::string base_url;
  std::string subject;
  friend bool operator==(const DesktopUserIdentity&, const DesktopUserIdentity&) = default;
};
std::optional<DesktopUserIdentity> desktop_user_identity(const ApiSession& session);

// An 8-byte identity of the session's base URL, kind and user, never 0.
std::uint64_t api_session_identity(const ApiSession& session);

// Result of waiting for a replacement after the server refused a session.
struct ApiSessionRefresh {
  enum class Kind : std::uint8_t {
    Refreshed,      // `session` is the replacement
    RefreshFailed,  // nothing can or did replace it
    NotReplaced,    // the wait ended and the refused session is still the current one
  };
  Kind kind = Kind::RefreshFailed;
  ApiSessionRef session;

  bool refreshed() const { return kind == Kind::Refreshed; }
  // The not-refreshed form's flag: true unless the refused session is still current.
  bool refresh_failed() const { return kind == Kind::RefreshFailed; }
};

// Which branch of a cancellable wait completed; the cancellation is checked first.
enum class WaitBranch : std::uint8_t { Cancelled = 0, Completed = 1 };

struct ApiSessionWait {
  WaitBranch branch = WaitBranch::Cancelled;
  ApiSessionRef session;  // with Completed: the session, or null when none came
};

}  // namespace tolv::state
