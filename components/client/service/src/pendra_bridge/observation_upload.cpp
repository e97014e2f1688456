/*
 * Posts platform-user observations to the control plane and, whenever the desktop user changes,
 * queues a remembered platform user for the new user. post_pendra_observation waits on shutdown or
 * the channel and hands each received observation to Uploader::deliver, one at a time. deliver
 * keeps one request id for all attempts and sleeps with a doubling delay between them. Each
 * attempt gets a token, checks the user and expiry, posts, and maps the answer to an Attempt.
 * run_observation_forwarder watches the desktop identity, clears the match record on each change
 * and sends any pending user through the same channel; every wait in the file is raced against the
 * shutdown token.
 */
#include "pendra_bridge/observation_upload.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "control_plane/api/api_request.hpp"
#include "logging/log.hpp"
#include "pendra_bridge/shutdown_race.hpp"
#include "proto/json/tolv_api_json.hpp"
#include "rt/select.hpp"
#include "session_telemetry/analytics_upload.hpp"
#include "state/clock.hpp"
#include "tls/crypto_provider.hpp"
#include "tls/http_client.hpp"
#include "tolv_api_v1.pb.h"
#include "util/uuid.hpp"

namespace tolv::pendra_bridge {
namespace {

namespace asio = boost::asio;

using HttpOutcome = std::expected<tls::HttpResponse, tls::HttpError>;

// Done ends delivery whether the observation was accepted or dropped, Retry sleeps on the back-off
// and tries again, and ShutDown stops the whole uploader.
enum class Attempt : std::uint8_t { Done, Retry, ShutDown };

std::shared_ptr<const tls::HttpClient> observation_client() {
  tls::ensure_crypto_provider();
  try {
    return tls::new_http_client(tls::HttpClientOptions{.request_timeout = kObservationRequestTimeout});
  } catch (const std::exception&) {
    // If building the client with the 5 s request limit throws, a default client is used instead,
    // so uploads still run, just without that limit.
    return tls::new_http_client();
  }
}

// Wraps the sign-in's token call in a coroutine that race_shutdown can run against the shutdown
// token; `rejected` names a refused token and `force_refresh` asks for a new one, as after a 401.
asio::awaitable<desktop_auth::AccessTokenOutcome> ask_token(std::shared_ptr<const BridgeSignIn> sign_in,
                                                            std::optional<std::string> rejected, bool force_refresh) {
  auto asked = sign_in->fresh_access_token(std::move(rejected), force_refresh);
  co_return co_await std::move(asked);
}

asio::awaitable<HttpOutcome> send_request(std::shared_ptr<const tls::HttpClient> http, tls::HttpRequest request) {
  auto sent = http->send(std::move(request));
  co_return co_await std::move(sent);
}

tls::HttpRequest observation_request(std::string url, const desktop_auth::DesktopAccessToken& token,
                                     const PendraObservation& observation, const std::string& request_id) {
  tls::HttpRequest request;
  request.method = tls::HttpMethod::Post;
  request.url = std::move(url);
  request.headers.push_back({"Authorization", "Bearer " + token.access_token, true});
  request.headers.push_back({std::string(control_plane::kClientRequestIdHeader), request_id});
  request.headers.push_back({"Content-Type", "application/json"});
  api::v1::PendraObservationRequest body;
  // Only the platform user id goes in the body; the desktop user is instead checked against the
  // token's user before sending.
  body.set_pendra_user_id(observation.pendra_user_id);
  proto_json::serialize_pendra_observation_request(body, request.body);
  // The answer's body is never looked at: none of it is kept.
  request.max_body_bytes = 0;
  return request;
}

// Holds the shared sign-in, shutdown token, HTTP client and clock; deliver must be awaited for one
// observation at a time, since nothing else orders the attempts.
class Uploader {
 public:
  Uploader(std::shared_ptr<const BridgeSignIn> sign_in, rt::CancellationToken shutdown,
           std::shared_ptr<const tls::HttpClient> http, std::shared_ptr<const rt::Clock> clock)
      : sign_in_(std::move(sign_in)), shutdown_(std::move(shutdown)), http_(std::move(http)), clock_(std::move(clock)) {}

  // Attempts until the observation is done with; false on shutdown.
  asio::awaitable<bool> deliver(const PendraObservation& observation) {
    // Made once per observation and reused on every retry, so all attempts of one observation
    // carry the same client request id.
    const std::string request_id = util::new_uuid_v4();
    std::chrono::seconds delay = kFirstRetryDelay;
    for (;;) {
      auto attempted = attempt(observation, request_id);
      const Attempt outcome = co_await std::move(attempted);
      if (outcome == Attempt::Done) co_return true;
      if (outcome == Attempt::ShutDown) co_return false;
      auto sleep = sleep_on(clock_, clock_->now() + delay);
      if (!co_await race_shutdown(shutdown_, std::move(sleep))) co_return false;
      // Doubling capped at 30 s: delays 1, 2, 4, 8, 16, 30, 30…, so attempts fall at 0, 1, 3, 7,
      // 15, 31, 61, 91 s.
      delay = std::min(delay * 2, std::chrono::seconds(kMaxRetryDelay));
    }
  }

 private:
  asio::awaitable<Attempt> attempt(const PendraObservation& observation, const std::string& request_id) {
    // Expired observations are dropped before any token is asked for; the check repeats after the
    // token wait because that wait can outlast the expiry.
    if (clock_->now() >= observation.expiry) co_return Attempt::Done;
    auto asking = ask_token(sign_in_, std::nullopt, false);
    auto asked = co_await race_shutdown(shutdown_, std::move(asking));
    if (!asked) co_return Attempt::ShutDown;
    // `asked` nests three layers: the race result, then the token outcome (an error, as when the
    // issuer fails), then an optional token; both an error and an empty token land here.
    if (!*asked || !**asked) {
      // No token: retried while someone is still signed in, dropped once signed out.
      auto reading = sign_in_->signed_in();
      co_return co_await std::move(reading) ? Attempt::Retry : Attempt::Done;
    }
    const desktop_auth::DesktopAccessToken token = std::move(***asked);
    // A token for a different desktop user means the observation no longer belongs to whoever is
    // signed in, so it is dropped rather than retried.
    if (token.user_id != observation.desktop_user_id) co_return Attempt::Done;
    if (clock_->now() >= observation.expiry) co_return Attempt::Done;
    auto url = session_telemetry::api_endpoint_url(token.api_base_url, kObservationPath);
    // When api_endpoint_url yields no URL for the token's base, as with an unparsable or
    // plain-http remote base, retrying cannot help, so the observation is dropped.
    if (!url) co_return Attempt::Done;

    auto sending = send_request(http_, observation_request(std::move(*url), token, observation, request_id));
    auto sent = co_await race_shutdown(shutdown_, std::move(sending));
    if (!sent) co_return Attempt::ShutDown;
    // A transport error, including the request timeout, is retried on the back-off.
    if (!*sent) co_return Attempt::Retry;
    const std::uint16_t status = (*sent)->status;
    if (status >= 200 && status <= 299) co_return Attempt::Done;
    // A 401 forces a refresh that names the refused token, then waits out the normal back-off; the
    // next attempt asks for a token afresh.
    if (status == 401) {
      auto refreshing = ask_token(sign_in_, token.access_token, true);
      if (!co_await race_shutdown(shutdown_, std::move(refreshing))) co_return Attempt::ShutDown;
      co_return Attempt::Retry;
    }
    // Other 4xx answers are final and logged; 429, 5xx and anything else fall through to a retry.
    if (status >= 400 && status <= 499 && status != 429) {
      TOLV_WARN(kLogTarget, "pendra observation rejected", {{"status", status}});
      co_return Attempt::Done;
    }
    co_return Attempt::Retry;
  }

  std::shared_ptr<const BridgeSignIn> sign_in_;
  rt::CancellationToken shutdown_;
  std::shared_ptr<const tls::HttpClient> http_;
  std::shared_ptr<const rt::Clock> clock_;
};

}  // namespace

asio::awaitable<void> post_pendra_observation(std::shared_ptr<const BridgeSignIn> sign_in,
                                              rt::mpsc::Receiver<PendraObservation> observations,
                                              rt::CancellationToken shutdown,
                                              std::shared_ptr<const tls::HttpClient> http,
                                              std::shared_ptr<const rt::Clock> clock) {
  if (!http) http = observation_client();
  if (!clock) clock = state::system_state_clock();
  Uploader uploader(std::move(sign_in), shutdown, std::move(http), std::move(clock));
  // kCancelled is the index that select.wait returns when shutdown fires; random order keeps
  // neither source from always winning.
  rt::Select select(co_await asio::this_coro::executor, rt::Select::Order::random);
  const std::size_t kCancelled = select.add(shutdown);
  select.add(observations);
  for (;;) {
    if (co_await select.wait() == kCancelled) co_return;
    auto next = observations.try_recv();
    // A wake-up with nothing to receive loops back to wait; a closed channel ends the loop, and
    // queued observations are still posted before that point, as the drain test shows.
    if (!next) {
      if (next.error() == rt::mpsc::TryRecvError::closed) co_return;
      continue;
    }
    const PendraObservation observation = std::move(*next);
    auto delivering = uploader.deliver(observation);
    // deliver returns false only on shutdown, so that ends the uploader.
    if (!co_await std::move(delivering)) co_return;
  }
}

asio::awaitable<void> run_observation_forwarder(rt::WatchReceiver<desktop_auth::DesktopIdentity> status,
                                                std::shared_ptr<MatchRecord> match_record,
                                                std::shared_ptr<PendingUserSlot> pending_user,
                                                rt::mpsc::Sender<PendraObservation> observations,
                                                rt::CancellationToken shutdown, std::shared_ptr<const rt::Clock> clock) {
  if (!clock) clock = state::system_state_clock();
  rt::Select select(co_await asio::this_coro::executor, rt::Select::Order::random);
  const std::size_t kCancelled = select.add(shutdown);
  select.add(status);
  // Starts empty, the same value a signed-out identity maps to, so an initial signed-out state is
  // no change.
  std::string last_user;
  for (;;) {
    // borrow_and_update marks this value as seen, so the next select.wait wakes only for a later
    // change.
    const desktop_auth::DesktopIdentity identity = status.borrow_and_update();
    // Signed out maps to the empty string whatever user id remains, so signing out and back in as
    // the same user counts as two changes.
    std::string current = identity.signed_in ? identity.user_id : std::string();
    if (current != last_user) {
      // A match record always belongs to one desktop user.
      clear_match_record(*match_record);
      // The pending user is taken with the current user and time; the tests show it is sent only
      // if remembered less than 300 s before.
      if (auto pending = take_pending_pendra_user(*pending_user, current, clock->now())) {
        auto sending = send_or_wait(shutdown, observations, std::move(*pending));
        if (!co_await std::move(sending)) co_return;
      }
      last_user = std::move(current);
    }
    if (co_await select.wait() == kCancelled) co_return;
    // Ends once the watch's sender is gone and no unseen value is left.
    if (status.is_closed() && !status.has_changed()) co_return;
  }
}

}  // namespace tolv::pendra_bridge
