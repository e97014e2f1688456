/*
 * Runs one upload attempt of an analytics batch and races it against cancellation.
 * deliver_analytics_events races attempt against the cancellation token. attempt first waits until
 * the recorded traffic session is no longer live. It then checks the signed-in user against the
 * recorded one and checks the wire-stats gate. Next it gets a token through token_of, encodes the
 * batch (on a blocking worker for packet-only batches) and posts it, with one token refresh and
 * replay on a 401. Each early exit becomes a retry or a rejection with a reason text, and the
 * final status goes through classify_upload_status.
 */
#include "session_telemetry/interaction_delivery.hpp"

#include <limits>
#include <random>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "desktop_auth/token_refresh.hpp"
#include "rt/blocking.hpp"
#include "rt/select.hpp"
#include "session_telemetry/analytics_upload.hpp"
#include "session_telemetry/service.hpp"
#include "session_telemetry/wire_stats_gate.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "util/text_trim.hpp"

namespace tolv::session_telemetry {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Kind = AnalyticsDeliveryOutcome::Kind;

// These texts are the reasons callers see. kAuthUnavailable covers both a signed-out identity and
// a token source that returns no token.
constexpr std::string_view kAuthUnavailable = "desktop authentication unavailable";
constexpr std::string_view kRefreshUnavailable = "desktop authentication refresh unavailable";
constexpr std::string_view kUserChanged = "desktop authentication user changed";
constexpr std::string_view kWireStatsOff = "gns wire stats feature disabled";

AnalyticsDeliveryOutcome retry(std::string_view reason) { return {Kind::kRetry, std::string(reason)}; }

// Each thread keeps its own generator, seeded once from random_device, and only the low bit of
// each draw is used.
bool coin_flip() {
  thread_local std::minstd_rand random{std::random_device{}()};
  return (random() & 1) != 0;
}

bool wire_stats_allowed(const state::ClientCoreState& state, const ::tolv::api::v1::AnalyticsBatchRequest& batch) {
  return wire_stats_request_allowed(state.control(), batch);
}

// The token must stay valid until now plus a margin: 40 s for packet-only batches and 30 s
// otherwise, so now 1000 gives 1040 or 1030. Near the top of the range the sum saturates at the
// maximum instead of wrapping.
std::uint64_t token_deadline(const state::StateClock& clock, bool packet_only) {
  const std::uint64_t now = state::unix_seconds(clock);
  const std::uint64_t margin = packet_only ? 40 : 30;
  return now > std::numeric_limits<std::uint64_t>::max() - margin ? std::numeric_limits<std::uint64_t>::max()
                                                                  : now + margin;
}

// A token of `user`, or the outcome that ends the attempt.
asio::awaitable<std::expected<DesktopAccessToken, AnalyticsDeliveryOutcome>> token_of(
    const InteractionDeliveryContext& context, AccessTokenQuery query, std::string_view user, bool recorded,
    std::string_view none_reason) {
  auto answer = co_await context.fresh_access_token(std::move(query));
  // A failure of the token source becomes a retry carrying its text; an answer with no token
  // becomes a retry with `none_reason`.
  if (!answer) co_return std::unexpected(retry(answer.error()));
  if (!*answer) co_return std::unexpected(retry(none_reason));
  // A token of another user is rejected only when the interaction has a recorded user; with none
  // recorded it is retried.
  if ((*answer)->user_id != user) {
    co_return std::unexpected(AnalyticsDeliveryOutcome{recorded ? Kind::kRejected : Kind::kRetry, std::string(kUserChanged)});
  }
  co_return std::move(**answer);
}

asio::awaitable<AnalyticsDeliveryOutcome> attempt(::tolv::api::v1::AnalyticsBatchRequest batch,
                                                  const InteractionDeliveryContext& context) {
  // Nothing below runs, and no token is asked for, until the recorded session is no longer live.
  co_await wait_out_traffic_session(context.state, context.traffic_session_id);
  const desktop_auth::DesktopIdentity identity = co_await context.identity();
  // The id is trimmed, so an identity of " u1 " matches "u1"; an id that is blank after trimming
  // counts as signed out.
  const std::string user(util::trim_white_space(identity.user_id));
  if (!identity.signed_in || user.empty()) co_return retry(kAuthUnavailable);
  const bool recorded = context.recorded_user_id.has_value();
  // With a recorded user, any other signed-in user rejects the interaction; with none recorded,
  // any signed-in user may upload it.
  if (recorded && *context.recorded_user_id != user) co_return AnalyticsDeliveryOutcome{Kind::kRejected, std::string(kUserChanged)};
  // The gate is checked again before each post, because the state can change across every co_await
  // in between.
  if (!wire_stats_allowed(*context.state, batch)) co_return retry(kWireStatsOff);

  const bool packet_only = is_packet_only(batch);
  const std::uint64_t deadline = token_deadline(*context.state->shared_clock(), packet_only);
  AccessTokenQuery first_query{.min_valid_until_unix_seconds = deadline, .rejected_access_token = std::nullopt, .force_refresh = false};
  auto token = co_await token_of(context, std::move(first_query), user, recorded, kAuthUnavailable);
  if (!token) co_return std::move(token.error());

  std::expected<EncodedAnalyticsRequest, AnalyticsEncodeError> encoded;
  if (packet_only) {
    // Level-9 gzip of up to 7 MiB: off the run-time's threads. The job owns its copy,
    // as it runs on when this attempt is cancelled.
    auto job = rt::spawn_blocking("analytics encoding", [copy = batch] { return encode_analytics_request(copy); });
    auto done = co_await std::move(job);
    if (!done) co_return retry("analytics encoding worker: " + done.error().reason);
    encoded = std::move(*done);
  } else {
    encoded = encode_analytics_request(batch);
  }
  // An encode error, such as a batch over the event limit, rejects the interaction before any
  // post.
  if (!encoded) co_return AnalyticsDeliveryOutcome{Kind::kRejected, std::move(encoded.error().text)};
  // Read once, so a replay after a 401 carries the same instance id as the first post.
  const std::uint64_t client_instance_id = context.state->client_instance_id();
  if (!wire_stats_allowed(*context.state, batch)) co_return retry(kWireStatsOff);
  PostResult sent = co_await post_analytics_batch(*context.http, *token, *encoded, client_instance_id);
  if (!sent) co_return retry(sent.error());

  if (*sent == 401) {
    // The replay keeps the first deadline, hands back the token the API refused and forces a
    // refresh. The same encoded body is posted again without re-encoding.
    AccessTokenQuery refresh{.min_valid_until_unix_seconds = deadline, .rejected_access_token = token->access_token, .force_refresh = true};
    auto second = co_await token_of(context, std::move(refresh), user, recorded, kRefreshUnavailable);
    if (!second) co_return std::move(second.error());
    if (!wire_stats_allowed(*context.state, batch)) co_return retry(kWireStatsOff);
    sent = co_await post_analytics_batch(*context.http, *second, *encoded, client_instance_id);
    if (!sent) co_return retry(sent.error());
  }
  // A second 401 is not refreshed again. It is retried, as every upload retries it: the
  // sign-in is failing, not the event, and the retry's pause is the back-off that keeps
  // a refusing API from getting one refresh and replay after another.
  UploadOutcome outcome = classify_upload_status(sent);
  switch (outcome.kind) {
    case UploadOutcome::Kind::kDelivered: co_return AnalyticsDeliveryOutcome{Kind::kDelivered, {}};
    case UploadOutcome::Kind::kRetry: co_return AnalyticsDeliveryOutcome{Kind::kRetry, std::move(outcome.reason)};
    // kReject leaves the switch and falls through to the rejection below.
    case UploadOutcome::Kind::kReject: break;
  }
  co_return AnalyticsDeliveryOutcome{Kind::kRejected, std::move(outcome.reason)};
}

}  // namespace

// The lambda shares ownership of `auth`, so the DesktopAuth lives as long as any copy of the
// returned function.
DesktopIdentityRead desktop_identity_read(std::shared_ptr<desktop_auth::DesktopAuth> auth) {
  return [auth = std::move(auth)]() { return desktop_auth::desktop_identity_snapshot(*auth); };
}

FreshAccessToken desktop_fresh_access_token(std::shared_ptr<desktop_auth::DesktopAuth> auth) {
  // Each query field is forwarded, and the rejected token is moved out of the by-value query.
  return [auth = std::move(auth)](AccessTokenQuery query) {
    return desktop_auth::fresh_access_token(*auth, query.min_valid_until_unix_seconds,
                                            std::move(query.rejected_access_token), query.force_refresh);
  };
}

asio::awaitable<void> wait_out_traffic_session(std::shared_ptr<state::ClientCoreState> state,
                                               std::optional<std::string> recorded) {
  // With no recorded session there is nothing to wait for.
  if (!recorded) co_return;
  auto routes = state->sessions().active_route_generation().subscribe();
  auto ended = state->sessions().traffic_session_ended_generation().subscribe();
  rt::Select select(co_await asio::this_coro::executor, rt::Select::Order::random);
  const std::size_t kRoutes = select.add(routes);
  select.add(ended);
  // Each wake re-reads the live session. The wait ends when no session is live or the live one has
  // another id, and also when the receiver that woke is closed.
  for (;;) {
    const auto live = active_traffic_session(*state);
    if (!live || live->traffic_session_id != *recorded) co_return;
    const std::size_t woke = co_await select.wait();
    // `kRoutes` is the index `add` returned for the route receiver; any other index is the
    // session-end receiver.
    auto& receiver = woke == kRoutes ? routes : ended;
    if (receiver.is_closed()) co_return;
    receiver.mark_seen();
  }
}

asio::awaitable<AnalyticsDeliveryOutcome> deliver_analytics_events(::tolv::api::v1::AnalyticsBatchRequest batch,
                                                                   const InteractionDeliveryContext& context,
                                                                   rt::CancellationToken token) {
  const AnalyticsDeliveryOutcome cancelled{Kind::kCancelled, {}};
  // A coin flip decides which operand of || comes first. The variant index of the winner follows
  // that order: index 0 is the left operand.
  if (coin_flip()) {
    auto won = co_await (token.cancelled() || attempt(std::move(batch), context));
    if (won.index() == 0) co_return cancelled;
    co_return std::move(std::get<1>(won));
  }
  auto won = co_await (attempt(std::move(batch), context) || token.cancelled());
  if (won.index() == 1) co_return cancelled;
  co_return std::move(std::get<0>(won));
}

}  // namespace tolv::session_telemetry
