// The desktop sign-in methods: thin over desktop authentication, which runs the
// sequences and owns their locks. Configure and install answer a refused value with
// status 3, the access token a failure with 9, clear a failure with 13; every text is
// desktop authentication's own. Without a sign-in service the status reads signed out
// and the other methods answer status 9.

#include <memory>
#include <utility>

#include "corvan_client_control_v1.pb.h"
#include "desktop_auth/desktop_auth.hpp"
#include "desktop_auth/sign_in.hpp"
#include "desktop_auth/token_refresh.hpp"
#include "grpc/client_control_service.hpp"
#include "grpc/watch_streams.hpp"
#include "logging/log.hpp"
#include "util/text_trim.hpp"

namespace tolv::grpc {

namespace {

// Log target for the install and clear events; the test checks that the install event carries
// exactly this target.
constexpr std::string_view kTarget = "tolv_service::grpc";

using desktop_auth::DesktopIdentity;

// Copies the five identity fields into one wire status item. The unary reply and each watch stream
// item are both built here, so they always report the same fields.
pb::DesktopAuthStatus status_item(const DesktopIdentity& identity) {
  pb::DesktopAuthStatus status;
  status.set_signed_in(identity.signed_in);
  status.set_user_id(identity.user_id);
  status.set_admin_enabled(identity.admin_enabled);
  status.set_developer_menu_enabled(identity.developer_menu_enabled);
  status.set_install_id(identity.install_id);
  return status;
}

// Wraps one status item in the reply shape that configure, install and the status read all return.
pb::GetDesktopAuthStatusResponse status_reply(const DesktopIdentity& identity) {
  pb::GetDesktopAuthStatusResponse reply;
  *reply.mutable_status() = status_item(identity);
  return reply;
}

// A field-for-field copy with no checks of its own. The https rule, the backslash rule and the
// other refusals the test expects all come from desktop authentication.
desktop_auth::DesktopOAuthConfig oauth_config(const pb::DesktopOAuthConfig& config) {
  return desktop_auth::DesktopOAuthConfig{.client_id = config.client_id(),
                                          .issuer_url = config.issuer_url(),
                                          .redirect_uri = config.redirect_uri(),
                                          .scopes = config.scopes(),
                                          .api_base_url = config.api_base_url()};
}

// An absent config message becomes nullopt, not a config built from empty strings. This lets
// desktop authentication tell a request without a config from one with blank fields, and refuse
// the first with "desktop oauth config is required".
std::optional<desktop_auth::DesktopOAuthConfig> request_config(bool has_config, const pb::DesktopOAuthConfig& config) {
  if (!has_config) return std::nullopt;
  return oauth_config(config);
}

// A service built without the sign-in (tests of other methods); the orchestrator always has one.
std::unexpected<Status> sign_in_unavailable() {
  return status_error(StatusCode::kFailedPrecondition, "desktop sign-in is unavailable");
}

// A refusal keeps desktop authentication's text unchanged under InvalidArgument; an identity
// becomes the ordinary status reply.
UnaryResult<pb::GetDesktopAuthStatusResponse> identity_or_refusal(std::expected<DesktopIdentity, std::string> answer) {
  if (!answer) return status_error(StatusCode::kInvalidArgument, std::move(answer.error()));
  return status_reply(*answer);
}

}  // namespace

boost::asio::awaitable<UnaryResult<pb::GetDesktopAuthStatusResponse>> ClientControlService::configure_desktop_auth(
    Request<pb::ConfigureDesktopAuthRequest> request) {
  // This check comes before the request is read, so a service without sign-in refuses every
  // configure call alike.
  if (!parts_.desktop_auth) co_return sign_in_unavailable();
  const pb::ConfigureDesktopAuthRequest& wanted = request.message;
  // The optional config is handed over as is; whether a missing one is acceptable is decided
  // inside desktop authentication.
  auto configuring =
      desktop_auth::configure_desktop_auth(*parts_.desktop_auth, request_config(wanted.has_config(), wanted.config()));
  co_return identity_or_refusal(co_await std::move(configuring));
}

boost::asio::awaitable<UnaryResult<pb::GetDesktopAuthStatusResponse>>
ClientControlService::install_desktop_auth_session(Request<pb::InstallDesktopAuthSessionRequest> request) {
  if (!parts_.desktop_auth) co_return sign_in_unavailable();
  const pb::InstallDesktopAuthSessionRequest& wanted = request.message;
  // Both 64-bit forms read the same bits; a date before 1970 is no expiry to fall back on.
  const std::int64_t expires_at = wanted.expires_at_unix_seconds();
  // The grant keeps the request's values except the expiry, which is clamped below. For example,
  // -5 becomes 0, while in(3600) passes unchanged.
  desktop_auth::DesktopSessionGrant grant{
      .config = request_config(wanted.has_config(), wanted.config()),
      .access_token = wanted.access_token(),
      .refresh_token = wanted.refresh_token(),
      .expires_at_unix_seconds = expires_at < 0 ? 0 : static_cast<std::uint64_t>(expires_at),
      .user_id = wanted.user_id(),
      .session_id = wanted.session_id(),
      .admin_enabled = wanted.admin_enabled(),
      .developer_menu_enabled = wanted.developer_menu_enabled(),
      .install_id = wanted.install_id()};
  // Desktop authentication validates the grant and stores it; every refusal in the test table
  // comes back through here before anything reaches the credential store.
  auto installing = desktop_auth::install_desktop_auth_session(*parts_.desktop_auth, std::move(grant));
  auto answer = co_await std::move(installing);
  // The event is written on every successful install, including a repeat of the same grant. It
  // carries the user id only; the test checks that no captured line holds the access token.
  if (answer) TOLV_INFO(kTarget, "desktop auth session installed", {{"user_id", answer->user_id}});
  co_return identity_or_refusal(std::move(answer));
}

boost::asio::awaitable<UnaryResult<pb::GetDesktopAuthStatusResponse>> ClientControlService::get_desktop_auth_status(
    Request<pb::GetDesktopAuthStatusRequest> /*request*/) {
  // Without a sign-in service, a default identity is reported: signed out with empty fields, as a
  // normal reply and not an error.
  if (!parts_.desktop_auth) co_return status_reply(DesktopIdentity{});
  co_return status_reply(co_await desktop_auth::desktop_identity_snapshot(*parts_.desktop_auth));
}

boost::asio::awaitable<UnaryResult<pb::GetDesktopAuthAccessTokenResponse>>
ClientControlService::get_desktop_auth_access_token(Request<pb::GetDesktopAuthAccessTokenRequest> request) {
  if (!parts_.desktop_auth) co_return sign_in_unavailable();
  const pb::GetDesktopAuthAccessTokenRequest& wanted = request.message;
  // A whitespace-only rejected token counts as none. "   " trims to empty, so rejected stays
  // nullopt and the cached token can still be handed back.
  std::optional<std::string> rejected;
  if (!util::trim_white_space(wanted.rejected_access_token()).empty()) rejected = wanted.rejected_access_token();
  // The minimum validity, the rejected token and the force flag together decide, inside desktop
  // authentication, whether a refresh is needed.
  auto fetching = desktop_auth::fresh_access_token(*parts_.desktop_auth, wanted.min_valid_until_unix_seconds(),
                                                   std::move(rejected), wanted.force_refresh());
  auto token = co_await std::move(fetching);
  // For example, a forced refresh with a refresh token but no configuration answers
  // FailedPrecondition with "desktop oauth configuration is unavailable".
  if (!token) co_return status_error(StatusCode::kFailedPrecondition, std::move(token.error()));
  pb::GetDesktopAuthAccessTokenResponse reply;
  // A success with no token, such as configured but nobody signed in, leaves the reply empty: zero
  // bytes on the wire, not an error.
  if (*token) {
    reply.set_access_token(std::move((*token)->access_token));
    reply.set_user_id(std::move((*token)->user_id));
    reply.set_expires_at_unix_seconds((*token)->expires_at_unix_seconds);
  }
  co_return reply;
}

boost::asio::awaitable<UnaryResult<pb::ClearDesktopAuthSessionResponse>>
ClientControlService::clear_desktop_auth_session(Request<pb::ClearDesktopAuthSessionRequest> /*request*/) {
  if (!parts_.desktop_auth) co_return sign_in_unavailable();
  auto cleared = co_await desktop_auth::clear_desktop_auth_session(*parts_.desktop_auth);
  // The cleared event is logged only after this check, so a clear whose credential delete fails
  // leaves no log line.
  if (!cleared) co_return status_error(StatusCode::kInternal, std::move(cleared.error()));
  TOLV_INFO(kTarget, "desktop auth session cleared");
  co_return pb::ClearDesktopAuthSessionResponse{};
}

boost::asio::awaitable<StreamResult<pb::DesktopAuthStatus>> ClientControlService::watch_desktop_auth_status(
    Request<pb::WatchDesktopAuthStatusRequest> /*request*/) {
  if (!parts_.desktop_auth) co_return sign_in_unavailable();
  // The builder's handle keeps the sign-in, and with it the channel's sending side, alive.
  StreamResponse<pb::DesktopAuthStatus> response;
  // Each identity published on the channel is mapped to a status item. The test shows the current
  // status arrives first, then "pending" until something publishes, and the stream ends once
  // parts_.shutdown is cancelled.
  response.stream = watch_item_stream(
      ChannelSubscription<DesktopIdentity>(desktop_auth::subscribe_desktop_auth_status(*parts_.desktop_auth)),
      [auth = parts_.desktop_auth](DesktopIdentity identity) { return status_item(identity); }, parts_.shutdown);
  co_return response;
}

}  // namespace tolv::grpc
