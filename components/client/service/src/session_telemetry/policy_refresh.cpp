/*
 * Fetches the session telemetry policy from the app bootstrap endpoint and republishes it while
 * the service runs. A fetch needs a user, an access token valid at least 30 s past now, and a 2xx
 * answer. After a 401 it forces one token refresh and replays once, provided the base URL and user
 * are unchanged. The refresh loop fetches at start, on each tick of kPolicyRefreshPeriod and on
 * each auth status change. After a failure it holds the same user back with a doubling back-off
 * and logs failures at a limited rate. Loop and fetch share the auth status watch: the loop reacts
 * to its changes and the fetch reads the user from it.
 */
#include "session_telemetry/policy_refresh.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "control_plane/api/api_request.hpp"
#include "client/measurement/event_rate_limiter.hpp"
#include "logging/log.hpp"
#include "proto/json/tolv_api_json.hpp"
#include "rt/select.hpp"
#include "rt/unless_cancelled.hpp"
#include "state/clock.hpp"
#include "util/deployment_env.hpp"
#include "util/saturating.hpp"
#include "util/uuid.hpp"

namespace tolv::session_telemetry {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "tolv_service::session_telemetry";
// Accepted batch span, inclusive on both ends; anything outside becomes kMaxBatchMs.
constexpr std::uint64_t kMinBatchMs = 10'000;
constexpr std::uint64_t kMaxBatchMs = 180'000;
constexpr std::chrono::seconds kTokenMargin{30};

// Each call makes a new request id, so the replay after a 401 carries its own.
tls::HttpRequest bootstrap_request(std::string url, const std::string& access_token, std::uint64_t client_instance_id) {
  tls::HttpRequest request;
  request.method = tls::HttpMethod::Get;
  request.url = std::move(url);
  request.headers.push_back({"Authorization", "Bearer " + access_token, true});
  request.headers.push_back({std::string(control_plane::kClientRequestIdHeader), util::new_uuid_v4()});
  request.headers.push_back(
      {std::string(control_plane::kClientInstanceIdHeader), control_plane::client_instance_id_text(client_instance_id)});
  request.headers.push_back({std::string(control_plane::kClientSourceHeader), std::string(control_plane::kClientSource)});
  request.headers.push_back({std::string(control_plane::kClientVersionHeader), util::desktop_version()});
  return request;
}

}  // namespace

// Whole seconds since the epoch, with a time before the epoch treated as 0, plus the margin; the
// sum saturates at UINT64_MAX. Example: 1'000 s and a margin of 30 s give 1'030.
std::uint64_t access_token_deadline(const rt::Clock& clock, std::chrono::seconds margin) {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  const std::uint64_t now = since < 0 ? 0 : static_cast<std::uint64_t>(since);
  const auto extra = static_cast<std::uint64_t>(margin.count());
  return now > UINT64_MAX - extra ? UINT64_MAX : now + extra;
}

// A provider that always answers "no token": the fetch returns no policy without sending anything,
// and this is not counted as a failure.
FreshAccessToken no_access_token() {
  return [](AccessTokenQuery) -> asio::awaitable<std::expected<std::optional<DesktopAccessToken>, std::string>> {
    co_return std::optional<DesktopAccessToken>{};
  };
}

// Without a config the default policy stands. Analytics are on unless the flag is present and
// false. Example spans: 60'000 is kept, while 5'000 or an unset 0 become 180'000.
TelemetryPolicy telemetry_policy_from_bootstrap(const ::tolv::api::v1::GetAppBootstrapResponse& answer) {
  TelemetryPolicy policy;
  if (!answer.has_config()) return policy;
  const auto& config = answer.config();
  policy.enabled = !config.has_game_session_network_analytics_enabled() || config.game_session_network_analytics_enabled();
  const std::uint64_t span = config.game_session_network_batch_duration_ms();
  policy.interval_ms = span >= kMinBatchMs && span <= kMaxBatchMs ? span : kMaxBatchMs;
  return policy;
}

asio::awaitable<std::expected<std::optional<TelemetryPolicy>, std::string>> fetch_telemetry_policy(
    PolicyRefreshInputs& in) {
  using Result = std::expected<std::optional<TelemetryPolicy>, std::string>;
  // No user: an empty result, which the loop takes as success with nothing to publish.
  if (!telemetry_user_id(in.auth_status.borrow_and_update())) co_return Result{};
  // One deadline for both token requests, so the replay asks for the same validity.
  const std::uint64_t deadline = access_token_deadline(*in.clock, kTokenMargin);
  // Arguments are named first: GCC 12 destroys temporaries passed into a coroutine
  // inside co_await twice.
  AccessTokenQuery query{.min_valid_until_unix_seconds = deadline, .rejected_access_token = std::nullopt, .force_refresh = false};
  // A token error is a failure; no token is an empty result like no user.
  auto first = co_await in.fresh_access_token(std::move(query));
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (!*first) co_return Result{};
  const DesktopAccessToken token = std::move(**first);

  auto url = api_endpoint_url(token.api_base_url, kAppBootstrapPath);
  if (!url) co_return std::unexpected("app bootstrap URL: " + url.error());
  tls::HttpRequest request = bootstrap_request(*url, token.access_token, in.client_instance_id);
  auto sent = co_await in.http->send(std::move(request));
  if (!sent) co_return std::unexpected("request app bootstrap: " + sent.error().display());
  // A 401 forces a refresh and names the rejected token so it is not handed back.
  if (sent->status == 401) {
    AccessTokenQuery refresh{
        .min_valid_until_unix_seconds = deadline, .rejected_access_token = token.access_token, .force_refresh = true};
    auto second = co_await in.fresh_access_token(std::move(refresh));
    if (!second) co_return std::unexpected(std::move(second.error()));
    if (!*second) co_return Result{};
    // The URL was built from the first base URL, and the user was checked before sending, so a
    // change fails this round rather than replaying under another identity.
    if ((*second)->api_base_url != token.api_base_url || (*second)->user_id != token.user_id) {
      co_return std::unexpected(std::string("desktop authentication changed"));
    }
    // Only one replay: a second 401 fails at the status check below.
    tls::HttpRequest replay = bootstrap_request(*url, (*second)->access_token, in.client_instance_id);
    sent = co_await in.http->send(std::move(replay));
    if (!sent) co_return std::unexpected("request app bootstrap: " + sent.error().display());
  }
  if (sent->status < 200 || sent->status > 299) {
    co_return std::unexpected("app bootstrap rejected: api returned " + control_plane::status_text(sent->status));
  }
  auto body = sent->take_body();
  if (!body) co_return std::unexpected("decode app bootstrap: " + body.error().display());
  auto decoded = proto_json::decode_get_app_bootstrap_response(*body);
  if (!decoded) co_return std::unexpected("decode app bootstrap: " + decoded.error().display());
  co_return telemetry_policy_from_bootstrap(*decoded);
}

asio::awaitable<void> run_telemetry_policy_refresh(PolicyRefreshInputs in) {
  if (!in.clock) in.clock = state::system_state_clock();
  if (!in.fresh_access_token) in.fresh_access_token = no_access_token();
  // Wake-up sources are the token and the auth status watch; kCancelled keeps the token's index so
  // the loop can tell them apart.
  rt::Select select(co_await asio::this_coro::executor, rt::Select::Order::random);
  const std::size_t kCancelled = select.add(in.token);
  select.add(in.auth_status);
  rt::Clock::Instant next_tick = in.clock->now();  // the first refresh at once
  // After a failure: no refresh before `not_before` for the same user. Every token
  // refresh republishes the status, so a 401 would otherwise refresh, replay and
  // fail again at once, for ever.
  std::optional<rt::Clock::Instant> not_before;
  // Doubles after each failure up to kPolicyRefreshPeriod and returns to kPolicyFirstBackoff after
  // a success.
  std::chrono::milliseconds backoff = kPolicyFirstBackoff;
  // User of the last attempt; a hold applies only while the current user is the same.
  std::optional<std::string> last_user;
  bool waiting = false;  // a refresh fell due during the back-off
  // Allows one failure log per kPolicyFailureLogInterval and counts those held back in between.
  measurement::EventRateLimiter failure_log{std::nullopt, 0, util::Duration::from_chrono(kPolicyFailureLogInterval)};
  for (;;) {
    bool due = false;
    while (!due) {
      if (in.token.is_cancelled()) co_return;
      const rt::Clock::Instant now = in.clock->now();
      // While held, neither ticks nor status changes for the same user start a fetch.
      const bool held = not_before && now < *not_before;
      // A refresh deferred during the hold runs as soon as the hold ends.
      if (!held && waiting) break;
      if (auto ready = select.poll()) {
        if (*ready == kCancelled) co_return;
        // A closed watch with nothing unread left can wake the loop no more.
        if (in.auth_status.is_closed() && !in.auth_status.has_changed()) co_return;
        // Another user (or none) is never held back by the last one's failures.
        const bool same_user = telemetry_user_id(in.auth_status.borrow_and_update()) == last_user;
        due = !held || !same_user;
        waiting = waiting || !due;
        continue;
      }
      // Example: with period P, next_tick T and now T + 2.5P, the quotient is 2, so next_tick
      // becomes T + 3P and one fetch stands for the missed ticks.
      if (now >= next_tick) {
        // Missed ticks are skipped: the next one falls on the period's grid.
        next_tick += kPolicyRefreshPeriod * ((now - next_tick) / kPolicyRefreshPeriod + 1);
        due = !held;
        waiting = waiting || held;
        continue;
      }
      // Sleeps until the next tick, or the end of the hold if that comes first, unless a source
      // wakes it.
      const rt::Clock::Instant wake = held ? std::min(next_tick, *not_before) : next_tick;
      co_await (select.wait() || in.clock->sleep_until(wake));
    }
    waiting = false;
    // Noted before fetching, so a failure holds back the user it happened to.
    last_user = telemetry_user_id(in.auth_status.borrow());
    // The request in flight ends with the tree: a stop never waits for the outside.
    auto fetching = rt::unless_cancelled(in.token, fetch_telemetry_policy(in));
    auto fetched = co_await std::move(fetching);
    // An empty result means the token was cancelled during the fetch.
    if (!fetched) co_return;
    auto& refreshed = *fetched;
    if (!refreshed) {
      // Example: first failure holds kPolicyFirstBackoff, the next twice that, and so on up to
      // kPolicyRefreshPeriod.
      not_before = in.clock->now() + backoff;
      backoff = std::min(backoff * 2, std::chrono::milliseconds(kPolicyRefreshPeriod));
      if (const auto held_back = measurement::allow_event_at(failure_log, in.clock->now())) {
        TOLV_WARN(kTarget, "session telemetry policy refresh failed",
                  {{"error", refreshed.error()}, {"burst", util::saturating_add(*held_back, 1)}});
      }
      continue;
    }
    not_before.reset();
    backoff = kPolicyFirstBackoff;
    // An empty result (no user or no token) resets the back-off but publishes nothing.
    if (*refreshed) in.policy.send(**refreshed);
  }
}

}  // namespace tolv::session_telemetry
