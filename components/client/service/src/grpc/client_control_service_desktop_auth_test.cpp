/*
 * Tests the desktop sign-in methods of the control service against the fixture's desktop
 * authentication, credential store and issuer. The first test runs a table of refusals and checks
 * each status code and text, then checks that none of them reached the credential store. It then
 * checks the access-token and clear failures. The second test follows one session through install,
 * status read, a repeated install, a token fetch, clear and configure, both in the replies and on
 * the status watch stream, and ends the stream by cancelling the shutdown token. The service is
 * built on first use, so a test can change fixture members before its first call.
 */
#include <gtest/gtest.h>

#include "corvan_client_control_v1.pb.h"
#include "desktop_auth/desktop_auth_test_support.hpp"
#include "grpc/client_control_service.hpp"
#include "grpc/service_call_test_support.hpp"
#include "logging/capture.hpp"
#include "platform/atomic_file.hpp"

namespace tolv::grpc {
namespace {

using desktop_auth::test::access_token_for;
using Service = ClientControlService;

// Adds the service and helpers to AuthFixture. The service is built from state, auth and shutdown
// on first use, so these must be set before the first call.
class DesktopAuthMethods : public desktop_auth::test::AuthFixture {
 public:
  Service& service() {
    if (!service_) {
      ClientControlServiceParts parts;
      parts.state = state;
      parts.desktop_auth = auth;
      parts.shutdown = shutdown;
      service_ = std::make_unique<Service>(std::move(parts));
    }
    return *service_;
  }

  template <class Result, class Req>
  Result call(boost::asio::awaitable<Result> (Service::*operation)(Request<Req>), Req message = Req{}) {
    return test::call_operation(runtime.executor(), service(), operation, std::move(message));
  }

  // A wire copy of the fixture's issuer config, so a request's config matches what
  // config_for_issuer holds. Refusal cases then change a single field of it.
  pb::DesktopOAuthConfig config_message() const {
    const desktop_auth::PersistedAuthConfig c = config_for_issuer();
    pb::DesktopOAuthConfig m;
    m.set_client_id(c.client_id);
    m.set_issuer_url(c.issuer_url);
    m.set_redirect_uri(c.redirect_uri);
    m.set_scopes(c.scopes);
    m.set_api_base_url(c.api_base_url);
    return m;
  }
  // Builds a grant that installs cleanly: a valid config, an access token for the user that
  // expires at in(3600), refresh token "rt" and install id "inst-1". The user id is left unset,
  // yet the reply still reads user-1.
  pb::InstallDesktopAuthSessionRequest install_request(std::string_view user) const {
    pb::InstallDesktopAuthSessionRequest r;
    *r.mutable_config() = config_message();
    r.set_access_token(access_token_for(user, in(3600)));
    r.set_refresh_token("rt");
    r.set_install_id("inst-1");
    return r;
  }
  // Flattens a status for comparison. Signed out with empty ids gives "out  ", with two spaces
  // from the empty user and install ids. Signed in as user-1 with inst-1 and admin gives "in
  // user-1 inst-1 admin".
  static std::string status_text(const pb::DesktopAuthStatus& s) {
    return (s.signed_in() ? "in " : "out ") + s.user_id() + " " + s.install_id() + (s.admin_enabled() ? " admin" : "") +
           (s.developer_menu_enabled() ? " dev" : "");
  }

  // The desktop authentication the service is built on; tests also change its state directly
  // through write_auth_state.
  std::shared_ptr<desktop_auth::DesktopAuth> auth = make_auth();
  rt::CancellationToken shutdown;
  // Captures info level and above, enough to see both the install and clear events.
  logging::CaptureSink capture{logging::Level::kInfo};

 private:
  std::unique_ptr<Service> service_;
};

TEST_F(DesktopAuthMethods, RefusalsCarryTheirStatusAndText) {
  struct Case {
    const char* name;
    std::function<UnaryResult<pb::GetDesktopAuthStatusResponse>(DesktopAuthMethods&)> call;
    StatusCode code;
    std::string text;
  };
  // Every case here is refused before anything is stored; the store check after the loop relies on
  // that holding for all six.
  const Case cases[] = {
      {"configure without a configuration",
       [](DesktopAuthMethods& t) { return t.call(&Service::configure_desktop_auth); }, StatusCode::kInvalidArgument,
       "desktop oauth config is required"},
      {"configure with a plain http issuer",
       [](DesktopAuthMethods& t) {
         pb::ConfigureDesktopAuthRequest r;
         *r.mutable_config() = t.config_message();
         r.mutable_config()->set_issuer_url("http://issuer.example");
         return t.call(&Service::configure_desktop_auth, r);
       },
       StatusCode::kInvalidArgument, "issuer_url must use https unless the host is loopback"},
      {"install with a host that the HTTP client would read otherwise",
       [](DesktopAuthMethods& t) {
         pb::InstallDesktopAuthSessionRequest r = t.install_request("user-1");
         // Inside the raw string the URL holds one backslash; the expected text quotes the URL
         // with that backslash escaped.
         r.mutable_config()->set_api_base_url(R"(https://api.test\x/v1)");
         return t.call(&Service::install_desktop_auth_session, r);
       },
       StatusCode::kInvalidArgument,
       R"(api_base_url must not hold a backslash before its path: "https://api.test\\x/v1")"},
      {"install with a blank refresh token",
       [](DesktopAuthMethods& t) {
         pb::InstallDesktopAuthSessionRequest r = t.install_request("user-1");
         r.set_refresh_token(" ");
         return t.call(&Service::install_desktop_auth_session, r);
       },
       StatusCode::kInvalidArgument, "desktop refresh token is required"},
      {"install for another user",
       [](DesktopAuthMethods& t) {
         pb::InstallDesktopAuthSessionRequest r = t.install_request("user-1");
         r.set_user_id("user-2");
         return t.call(&Service::install_desktop_auth_session, r);
       },
       StatusCode::kInvalidArgument, "desktop auth user id does not match access token"},
      {"install with an expiry before 1970 and none in the token",
       [](DesktopAuthMethods& t) {
         pb::InstallDesktopAuthSessionRequest r = t.install_request("user-1");
         r.set_access_token(desktop_auth::token_with_claims(R"({"sub":"user-1"})"));
         // The service clamps -5 to 0, and this token holds only a sub claim, so no expiry is left
         // and the install is refused for a missing exp.
         r.set_expires_at_unix_seconds(-5);
         return t.call(&Service::install_desktop_auth_session, r);
       },
       StatusCode::kInvalidArgument, "clerk access token is missing exp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = c.call(*this);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, c.code);
    EXPECT_EQ(reply.error().message, c.text);
  }
  // No refusal above made any call on the credential store.
  EXPECT_TRUE(store->calls().empty());

  // A token that can't be had: status 9 with the refresh's text.
  pb::GetDesktopAuthAccessTokenRequest wanted;
  wanted.set_force_refresh(true);
  // A stored refresh token and a signed_in flag set directly, with no configure call ever made, so
  // the forced refresh has no configuration to run with.
  store->set_token("rt");
  run(auth->write_auth_state()).state().signed_in = true;
  const auto token = call(&Service::get_desktop_auth_access_token, wanted);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(token.error().message, "desktop oauth configuration is unavailable");

  // A sign-out that can't delete the credential: status 13, and no event.
  store->fail_delete("delete refresh token credential: 5");
  const auto cleared = call(&Service::clear_desktop_auth_session);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().code, StatusCode::kInternal);
  EXPECT_EQ(cleared.error().message, "delete refresh token credential: 5");
  // The cleared event follows only a successful clear, so none is captured here.
  EXPECT_TRUE(capture.find("desktop auth session cleared").empty());
}

TEST_F(DesktopAuthMethods, InstallTokenAndClearAsTheStatusStreamSeesThem) {
  // The stream is opened before anything changes, so its first item is the initial signed-out
  // status.
  auto opened = call(&Service::watch_desktop_auth_status);
  ASSERT_TRUE(opened);
  std::unique_ptr<ItemStream<pb::DesktopAuthStatus>> stream = std::move(opened->stream);
  // Turns one poll into text: the status text, "pending" when nothing is queued, or "ended" once
  // the stream has finished.
  const auto next = [&]() -> std::string {
    auto item = stream->poll_next();
    if (auto* status = std::get_if<pb::DesktopAuthStatus>(&item)) return status_text(*status);
    return std::holds_alternative<StreamPending>(item) ? "pending" : "ended";
  };
  EXPECT_EQ(next(), "out  ");
  // After the initial item, nothing more is queued until a change is published.
  EXPECT_EQ(next(), "pending");

  pb::InstallDesktopAuthSessionRequest install = install_request("user-1");
  install.set_admin_enabled(true);
  const auto installed = call(&Service::install_desktop_auth_session, install);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(status_text(installed->message.status()), "in user-1 inst-1 admin");
  const auto events = capture.find("desktop auth session installed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "tolv_service::grpc");
  EXPECT_EQ(events[0].field("user_id"), "user-1");
  // The install published exactly one new status, matching the reply and the status read.
  EXPECT_EQ(next(), "in user-1 inst-1 admin");
  EXPECT_EQ(status_text(call(&Service::get_desktop_auth_status)->message.status()), "in user-1 inst-1 admin");

  // The same grant again answers the current status, and is logged all the same.
  EXPECT_TRUE(call(&Service::install_desktop_auth_session, install));
  EXPECT_EQ(capture.find("desktop auth session installed").size(), 2u);
  EXPECT_EQ(next(), "pending") << "nothing published";

  pb::GetDesktopAuthAccessTokenRequest wanted;
  // The token must stay valid past in(60); the installed one lasts until in(3600), so the cached
  // token is enough.
  wanted.set_min_valid_until_unix_seconds(in(60));
  // Whitespace only, so the service treats it as no rejected token at all.
  wanted.set_rejected_access_token("   ");
  wanted.set_force_refresh(false);
  const auto token = call(&Service::get_desktop_auth_access_token, wanted);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->message.access_token(), install.access_token());
  EXPECT_EQ(token->message.user_id(), "user-1");
  EXPECT_EQ(token->message.expires_at_unix_seconds(), in(3600));
  // The issuer saw no requests: the token came from the installed session, not from a refresh.
  EXPECT_EQ(issuer.requests().size(), 0u);

  ASSERT_TRUE(call(&Service::clear_desktop_auth_session));
  EXPECT_EQ(capture.find("desktop auth session cleared").size(), 1u);
  // Clearing publishes the signed-out status to the stream.
  EXPECT_EQ(next(), "out  ");
  // Configured, but no refresh token: nobody is signed in, which is no failure.
  pb::ConfigureDesktopAuthRequest configure;
  *configure.mutable_config() = config_message();
  ASSERT_TRUE(call(&Service::configure_desktop_auth, configure));
  // Configuring publishes a status as well, still signed out because no refresh token is left.
  EXPECT_EQ(next(), "out  ");
  const auto none = call(&Service::get_desktop_auth_access_token, wanted);
  ASSERT_TRUE(none) << none.error().message;
  // With nobody signed in, the token call succeeds with an empty reply of zero bytes.
  EXPECT_EQ(none->message.ByteSizeLong(), 0u);

  shutdown.cancel();
  // Cancelling the shutdown token ends the watch stream.
  EXPECT_EQ(next(), "ended");
  // No captured log line anywhere in the test may contain the installed access token.
  for (const auto& event : capture.events()) {
    EXPECT_EQ(event.line.find(install.access_token()), std::string::npos) << event.line;
  }
}

}  // namespace
}  // namespace tolv::grpc
