/*
 * Holds the current API session and lets coroutines wait for a usable one. ApiSessionStore keeps
 * the session, a revoked flag and the desktop user, and publishes through three counter watches:
 * one bumped on every store, one holding a hash of the session identity (0 for none), and one
 * bumped on each refresh request. next_api_session returns a usable session at once; otherwise it
 * takes the refresh lock, asks for a refresh and waits on the change watch until a new usable
 * session arrives, the deadline passes or the session is revoked. The other waits wrap it with
 * cancellation, retry rounds or a classification of the outcome.
 */
#include "state/api_session/api_session.hpp"

#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "desktop_auth/tokens/access_token.hpp"
#include "logging/log.hpp"
#include "rt/mutex.hpp"
#include "state/api_session/api_session_store.hpp"
#include "state/api_session/api_session_waits.hpp"
#include "state/clock.hpp"
#include "state/log_target.hpp"
#include "state/sessions/traffic_session_store.hpp"
#include "state/watch_channel.hpp"

namespace tolv::state {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Unix seconds + margin, saturating; a clock before 1970 counts as 0.
std::uint64_t min_valid_until(const StateClock& clock, std::chrono::nanoseconds margin) {
  // Fractions of a second are dropped, and a negative margin adds nothing. Example: now = 1000 and
  // a 30.9 s margin give 1030.
  const auto margin_seconds = std::chrono::duration_cast<std::chrono::seconds>(margin).count();
  const std::uint64_t add = margin_seconds < 0 ? 0 : static_cast<std::uint64_t>(margin_seconds);
  const std::uint64_t now = unix_seconds(clock);
  // Saturates at the maximum, so a huge margin cannot wrap around to a small horizon.
  return now > std::numeric_limits<std::uint64_t>::max() - add ? std::numeric_limits<std::uint64_t>::max()
                                                                : now + add;
}

}  // namespace

bool api_session_expiring(const ApiSession& session, std::uint64_t min_valid_until) {
  // Basic sessions and sessions without an expiry never count as expiring. A session whose expiry
  // equals the horizon already counts.
  return !session.is_basic() && session.expires_at && *session.expires_at <= min_valid_until;
}

bool api_session_usable(const ApiSession& session, std::uint64_t min_valid_until,
                        const std::optional<std::string>& rejected_token) {
  if (session.is_basic()) return true;
  if (api_session_expiring(session, min_valid_until)) return false;
  // A bearer session is refused when its token equals the one the caller had rejected, even if it
  // has not expired.
  return !rejected_token || *rejected_token != session.access_token;
}

std::optional<DesktopUserIdentity> desktop_user_identity(const ApiSession& session) {
  if (session.is_basic()) return std::nullopt;
  // A bearer token whose subject cannot be read gives no identity.
  auto subject = desktop_auth::access_token_subject(session.access_token);
  if (!subject) return std::nullopt;
  return DesktopUserIdentity{session.base_url, std::move(*subject)};
}

std::uint64_t api_session_identity(const ApiSession& session) {
  std::string user;
  if (session.is_basic()) {
    user = session.access_token;
  } else {
    // When the subject cannot be read, the whole token stands in as the user.
    user = desktop_auth::access_token_subject(session.access_token).value_or(session.access_token);
  }
  // FNV-1a over length-prefixed parts, so that no two part lists run together.
  std::uint64_t h = 0xCBF29CE484222325ull;
  auto mix = [&h](std::string_view part) {
    const std::uint64_t n = part.size();
    // The 8 length bytes are mixed low byte first before the part's bytes.
    for (int i = 0; i < 8; ++i) h = (h ^ ((n >> (8 * i)) & 0xFF)) * 0x100000001B3ull;
    for (unsigned char c : part) h = (h ^ c) * 0x100000001B3ull;
  };
  mix(session.base_url);
  // Mixes only the first byte of kind's object representation.
  mix(std::string_view(reinterpret_cast<const char*>(&session.kind), 1));
  mix(user);
  // 0 is reserved for "no session" in the identity watch, so a hash of 0 becomes 1.
  return h == 0 ? 1 : h;
}

// ---------------------------------------------------------------------------
// Waits

boost::asio::awaitable<ApiSessionRef> next_api_session(ApiSessionStore& api, std::chrono::nanoseconds timeout,
                                                       std::chrono::nanoseconds min_validity,
                                                       std::optional<std::string> rejected_token) {
  // A revoked store gives null without waiting.
  if (api.api_session_revoked()) co_return nullptr;
  const std::shared_ptr<const StateClock> clock = api.clock();
  // The deadline is fixed once, so the lock wait and every loop round share the same total
  // timeout.
  const MonotonicInstant deadline = clock->now() + timeout;
  std::uint64_t horizon = min_valid_until(*clock, min_validity);

  // Fast path: no lock is needed when the current session already meets the horizon and is not the
  // rejected token.
  if (ApiSessionRef session = api.current_api_session();
      session && api_session_usable(*session, horizon, rejected_token)) {
    co_return session;
  }
  if (clock->now() >= deadline) co_return nullptr;

  // Whichever finishes first wins. Index 0 means the lock was taken; a timeout gives null.
  auto acquired = co_await (api.api_session_refresh_lock().lock() || clock->sleep_until(deadline));
  if (acquired.index() != 0) co_return nullptr;
  // The guard is held until return, so only one waiter at a time requests a refresh and waits for
  // it.
  const rt::Mutex::Guard refresh_lock = std::move(std::get<0>(acquired));

  // Another waiter's refresh may have landed while this one queued.
  horizon = min_valid_until(*clock, min_validity);
  const ApiSessionRef seen = api.current_api_session();
  if (api.api_session_revoked()) co_return nullptr;
  // seen is kept so the loop below only accepts a session that differs from it.
  if (seen && api_session_usable(*seen, horizon, rejected_token)) co_return seen;

  // Stores the rejected token and horizon for the refresher, then bumps the request counter.
  api.request_api_session_refresh(rejected_token, horizon);

  for (;;) {
    if (clock->now() >= deadline) co_return nullptr;
    // Registered before the read, so a store in between still wakes us.
    auto listener = api.subscribe_api_session_changes();
    if (api.api_session_revoked()) co_return nullptr;
    const ApiSessionRef session = api.current_api_session();
    // A new session pointer is needed. It must be basic or not expiring at the horizon; a null
    // session keeps waiting.
    if (session && session != seen && (session->is_basic() || !api_session_expiring(*session, horizon))) {
      // A replacement that carries the same rejected token ends the wait with null.
      if (!session->is_basic() && rejected_token && *rejected_token == session->access_token) co_return nullptr;
      co_return session;
    }
    // Index 0 means the session changed, so the loop rechecks; a timeout gives null.
    auto woke = co_await (listener.changed() || clock->sleep_until(deadline));
    if (woke.index() != 0) co_return nullptr;
  }
}

boost::asio::awaitable<ApiSessionRefresh> wait_for_api_session(ApiSessionStore& api, ApiSessionRef rejected) {
  using Kind = ApiSessionRefresh::Kind;
  // Only a bearer session can be refreshed.
  if (!rejected || rejected->is_basic()) co_return ApiSessionRefresh{Kind::RefreshFailed, nullptr};
  // No receiver on the refresh-request watch means nothing would act on a request, so the call
  // fails without waiting.
  if (api.api_session_refresh_requests().receiver_count() == 0) {
    co_return ApiSessionRefresh{Kind::RefreshFailed, nullptr};
  }
  if (ApiSessionRef session =
          co_await next_api_session(api, kApiSessionWaitTimeout, kApiSessionValidityMargin, rejected->access_token)) {
    co_return ApiSessionRefresh{Kind::Refreshed, std::move(session)};
  }
  const ApiSessionRef current = api.current_api_session();
  // After a timeout, the result is NotReplaced only if a refresher still listens and the rejected
  // session is still current. A change, a sign-out or a lost refresher counts as failure.
  if (api.api_session_refresh_requests().receiver_count() == 0 || !current || current != rejected) {
    co_return ApiSessionRefresh{Kind::RefreshFailed, nullptr};
  }
  co_return ApiSessionRefresh{Kind::NotReplaced, std::move(rejected)};
}

boost::asio::awaitable<ApiSessionRef> wait_for_api_session_or_cancel(ApiSessionStore& api,
                                                                     rt::CancellationToken cancel) {
  const std::shared_ptr<const StateClock> clock = api.clock();
  for (;;) {
    if (cancel.is_cancelled()) co_return nullptr;
    // Subscribed before the round, so a change during the round still wakes the wait below.
    auto listener = api.subscribe_api_session_changes();
    const MonotonicInstant round_end = clock->now() + kApiSessionWaitTimeout;
    // Cancellation is index 0; otherwise the round's result is at index 1 and may be null.
    auto round = co_await (cancel.cancelled() ||
                           next_api_session(api, kApiSessionWaitTimeout, kApiSessionValidityMargin, std::nullopt));
    if (round.index() == 0) co_return nullptr;
    if (ApiSessionRef session = std::get<1>(round)) co_return session;
    // A round cut short (signed out) would otherwise spin: wait for the next
    // session change, still in 30-second rounds.
    if (clock->now() < round_end) {
      auto woke = co_await (cancel.cancelled() || listener.changed() || clock->sleep_until(round_end));
      if (woke.index() == 0) co_return nullptr;
    }
  }
}

boost::asio::awaitable<ApiSessionWait> next_api_session_or_cancel(ApiSessionStore& api, rt::CancellationToken cancel,
                                                                  std::chrono::nanoseconds timeout,
                                                                  std::chrono::nanoseconds min_validity,
                                                                  std::optional<std::string> rejected_token) {
  // Checked up front so an already-cancelled token returns without starting next_api_session.
  if (cancel.is_cancelled()) co_return ApiSessionWait{WaitBranch::Cancelled, nullptr};
  auto result =
      co_await (cancel.cancelled() || next_api_session(api, timeout, min_validity, std::move(rejected_token)));
  if (result.index() == 0) co_return ApiSessionWait{WaitBranch::Cancelled, nullptr};
  co_return ApiSessionWait{WaitBranch::Completed, std::get<1>(std::move(result))};
}

boost::asio::awaitable<WaitBranch> api_session_change_or_cancel(rt::CancellationToken cancel,
                                                                WatchReceiver<std::uint64_t>& listener) {
  if (cancel.is_cancelled()) co_return WaitBranch::Cancelled;
  // A change already pending is consumed without waiting.
  if (!listener.has_changed()) {
    auto result = co_await (cancel.cancelled() || listener.changed());
    if (result.index() == 0) co_return WaitBranch::Cancelled;
  }
  // Marks the current value seen so the next call waits for a later change.
  listener.mark_seen();
  co_return WaitBranch::Completed;
}

// ---------------------------------------------------------------------------
// The store

struct ApiSessionStore::Channels {
  // Bumped on every store. The initial 0 only matters as a starting value.
  CounterWatch api_session_changed = new_watch<std::uint64_t>(0);
  // Holds api_session_identity of the current session, or 0 when there is none.
  CounterWatch session_identity = new_watch<std::uint64_t>(0);
  // Counts refresh requests; a refresher reads the token and horizon after each bump.
  CounterWatch api_session_refresh_requests = new_watch<std::uint64_t>(0);
  // The refresh lock that next_api_session holds while it requests a refresh and waits for it.
  rt::Mutex api_session_refresh_lock;
};

ApiSessionStore::ApiSessionStore(std::shared_ptr<const StateClock> clock, TrafficSessionStore& sessions)
    : clock_(std::move(clock)), sessions_(sessions), channels_(std::make_unique<Channels>()) {}

ApiSessionStore::~ApiSessionStore() = default;

WatchReceiver<std::uint64_t> ApiSessionStore::subscribe_api_session_changes() const {
  return channels_->api_session_changed.subscribe();
}

WatchReceiver<std::uint64_t> ApiSessionStore::session_identity_watch() const {
  return channels_->session_identity.subscribe();
}

std::optional<std::uint64_t> ApiSessionStore::current_session_identity() const {
  const std::uint64_t identity = channels_->session_identity.borrow();
  // 0 is the value published for "no session", so it maps to none.
  if (identity == 0) return std::nullopt;
  return identity;
}

void ApiSessionStore::signal_first_mile_change() {
  // With no subscriber to the change watch, nothing is signalled.
  if (channels_->api_session_changed.receiver_count() > 0) signal_session_change();
}

void ApiSessionStore::publish_session_identity(const ApiSessionRef& session) {
  const std::uint64_t identity = session ? api_session_identity(*session) : 0;
  // The identity is sent while the traffic store's route-state lock is held.
  auto route_state = sessions_.route_state().lock();
  // Subscribers are woken only when the identity value actually changes.
  channels_->session_identity.send_if_modified([identity](std::uint64_t& value) {
    if (value == identity) return false;
    value = identity;
    return true;
  });
}

CounterWatch& ApiSessionStore::api_session_refresh_requests() { return channels_->api_session_refresh_requests; }

rt::Mutex& ApiSessionStore::api_session_refresh_lock() { return channels_->api_session_refresh_lock; }

void ApiSessionStore::request_api_session_refresh(std::optional<std::string> rejected_token,
                                                  std::uint64_t min_valid_until) {
  {
    auto rejected = api_session_rejected_token_.write();
    // A poisoned lock is logged, and the token is still written.
    if (rejected.poisoned()) TOLV_WARN(kTarget, "api session rejected token lock poisoned on write");
    *rejected = std::move(rejected_token);
  }
  // The token and horizon are written before the counter bump, so a refresher woken by the bump
  // reads the new values.
  api_session_refresh_min_valid_until_.store(min_valid_until, std::memory_order_release);
  channels_->api_session_refresh_requests.send_modify([](std::uint64_t& value) {
    // The counter wraps from the maximum to 1, never to 0.
    value = value == std::numeric_limits<std::uint64_t>::max() ? 1 : value + 1;
  });
}

void ApiSessionStore::signal_session_change() {
  channels_->api_session_changed.send_modify([](std::uint64_t& value) { ++value; });
}

void ApiSessionStore::store_api_session(ApiSessionRef session, bool revoked) {
  // The desktop user is updated first, so the packet analysis owner changes before waiters see the
  // new session.
  set_desktop_user(session);
  const ApiSessionRef stored = session;
  api_session_.store(std::move(session));
  api_session_revoked_.store(revoked, std::memory_order_release);
  // After the store: whoever wakes on the identity reads this session.
  publish_session_identity(stored);
  // Every store bumps the change counter, even when the identity is unchanged.
  signal_session_change();
}

void ApiSessionStore::set_api_session(std::string base_url, std::string access_token, bool has_expiry,
                                      std::uint64_t expiry) {
  store_api_session(std::make_shared<const ApiSession>(ApiSession::bearer(
                        std::move(base_url), std::move(access_token),
                        has_expiry ? std::optional<std::uint64_t>(expiry) : std::nullopt)),
                    false);
}

void ApiSessionStore::set_basic_api_session(std::string base_url, std::string credential) {
  store_api_session(std::make_shared<const ApiSession>(ApiSession::basic(std::move(base_url), std::move(credential))),
                    false);
}

void ApiSessionStore::set_local_api_session(std::string base_url, std::string token) {
  // A local session is a bearer session with no expiry, so it never counts as expiring.
  set_api_session(std::move(base_url), std::move(token), false, 0);
}

void ApiSessionStore::install_desktop_api_session(ApiSessionRef session) {
  store_api_session(std::move(session), false);
}

// A revoke empties the session and sets the flag, which makes every wait return null until a later
// store clears it.
void ApiSessionStore::revoke_api_session() { store_api_session(nullptr, true); }

// An empty cell may stay marked: the sign-out empties it through here too.
void ApiSessionStore::clear_api_session() { store_api_session(nullptr, api_session_revoked()); }

std::optional<std::string> ApiSessionStore::rejected_api_token() const {
  auto rejected = api_session_rejected_token_.read();
  // A poisoned lock is logged, and the value is still returned.
  if (rejected.poisoned()) TOLV_WARN(kTarget, "api session rejected token lock poisoned on read");
  return *rejected;
}

bool ApiSessionStore::set_desktop_user(const ApiSessionRef& session) {
  // A null session, a basic session or an unreadable token all give no identity.
  std::optional<DesktopUserIdentity> identity = session ? desktop_user_identity(*session) : std::nullopt;
  auto slot = desktop_user_.lock();
  if (slot.poisoned()) TOLV_WARN(kTarget, "desktop user lock poisoned on write");
  // Returns false without touching the traffic store when the identity is unchanged.
  if (*slot == identity) return false;
  *slot = std::move(identity);
  // The owner is set while the desktop user lock is still held.
  sessions_.set_packet_analysis_owner(*slot);
  return true;
}

std::optional<DesktopUserIdentity> ApiSessionStore::desktop_user() const {
  auto slot = desktop_user_.lock();
  return *slot;
}

}  // namespace tolv::state
