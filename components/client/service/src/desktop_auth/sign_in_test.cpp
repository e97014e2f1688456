/*
 * Tests for the three sign-in changes (configure, install and clear), each run to completion
 * through the fixture's `run` against a fake credential store, a configuration file under a
 * temporary home and fake issuer and messaging servers. Each test checks the answer, then the
 * stored token and its binding comment, the file's bytes, the stored auth state and what status
 * watchers saw. Most tests loop over case tables under `SCOPED_TRACE`, resetting the store and the
 * data folder between cases. Later tests photograph both files around every credential write and
 * replay each picture through a fresh load, and plant damaged files to show they are set aside
 * once and never block the next install.
 */
#include "desktop_auth/sign_in.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "desktop_auth/deactivation.hpp"
#include "desktop_auth/desktop_auth_test_support.hpp"
#include "desktop_auth/token_refresh.hpp"
#include "logging/capture.hpp"
#include "platform/atomic_file.hpp"
#include "platform/credential_store.hpp"
#include "rt/unless_cancelled.hpp"
#include "session_report/session_report_store.hpp"
#include "state/client_core_state.hpp"

namespace tolv::desktop_auth {
namespace {

namespace fs = std::filesystem;
using test::access_token_for;

// Reads the whole file as raw bytes through its stream buffer, so NULs and bytes that are not
// UTF-8 come back unchanged; `file_bytes` checks that the path exists first where absence matters.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Turns a stored configuration back into raw input with blanks around the client id and "//" after
// the API base, e.g. "desktop-client" becomes " desktop-client ". Tests then expect the file to
// hold the untouched encoding, which shows that validation trims and normalises before comparing
// or writing.
DesktopOAuthConfig input_of(const PersistedAuthConfig& c) {
  return DesktopOAuthConfig{.client_id = " " + c.client_id + " ",
                            .issuer_url = c.issuer_url,
                            .redirect_uri = c.redirect_uri,
                            .scopes = c.scopes,
                            .api_base_url = c.api_base_url + "//"};
}

// Each helper wraps one coroutine in the fixture's `run` and returns its result, so a test body
// reads as plain calls in order.
class SignIn : public test::AuthFixture {
 protected:
  // Grant for `user` whose padded access token expires in an hour; expiry 0 and empty user and
  // session ids leave install to derive them from the token, and the install id " inst-1 " is
  // padded so the answer's "inst-1" shows it was trimmed.
  DesktopSessionGrant grant(std::string_view user, std::string refresh_token, std::string install_id = " inst-1 ") {
    return DesktopSessionGrant{.config = input_of(config_for_issuer()),
                               .access_token = " " + access_token_for(user, in(3600)) + " ",
                               .refresh_token = std::move(refresh_token),
                               .expires_at_unix_seconds = 0,
                               .user_id = "",
                               .session_id = "",
                               .admin_enabled = false,
                               .developer_menu_enabled = false,
                               .install_id = std::move(install_id)};
  }
  std::expected<DesktopIdentity, std::string> configure(DesktopAuth& auth, std::optional<DesktopOAuthConfig> c) {
    return run(configure_desktop_auth(auth, std::move(c)));
  }
  std::expected<DesktopIdentity, std::string> install(DesktopAuth& auth, DesktopSessionGrant g) {
    return run(install_desktop_auth_session(auth, std::move(g)));
  }
  std::expected<DesktopIdentity, std::string> clear(DesktopAuth& auth) { return run(clear_desktop_auth_session(auth)); }
  // `read_auth_state` gives an access object; its state is returned as an `AuthState` value, so
  // later changes to the auth don't alter what the test compares.
  AuthState stored(DesktopAuth& auth) {
    auto access = run(auth.read_auth_state());
    return access.state();
  }
  // Points sign-out at a fake deactivation target whose store lives under the temporary home; the
  // fake is returned so a test can read the calls it records.
  std::shared_ptr<test::FakeMessagingDeactivation> enable_messaging(DesktopAuth& auth) {
    auto messaging = std::make_shared<test::FakeMessagingDeactivation>();
    auth.set_deactivation_target(
        desktop_messaging::DeactivationStore{.path = home / "deactivations.sqlite", .messaging_scope = "prod:key"},
        messaging);
    return messaging;
  }
  // Where configure and install write the configuration and clear deletes it.
  fs::path file() const { return home / "data" / "desktop-auth.json"; }
};

// Validation errors come before any write, a configuration equal after normalising only rewrites
// the file, and a real change of scopes and API base drops the session but keeps the refresh
// token.
TEST_F(SignIn, ConfigureRewritesTheFileAndAppliesOnlyAChange) {
  // A local-mode API session on loopback, handed to `make_auth`; once the signed-in session is
  // dropped this same pointer must be current again.
  const auto local =
      std::make_shared<const state::ApiSession>(state::ApiSession::bearer("http://127.0.0.1:1", "l", {}));
  store->set_token("rt");
  auto auth = make_auth(signed_in_state("user-1", in(3600)), local);
  auto status = subscribe_desktop_auth_status(*auth);

  EXPECT_EQ(configure(*auth, std::nullopt).error(), "desktop oauth config is required");
  DesktopOAuthConfig blank = input_of(config_for_issuer());
  blank.client_id = " ";
  EXPECT_EQ(configure(*auth, blank).error(), "client_id must not be empty");
  // Both rejected inputs left the disk alone: the file was never created.
  EXPECT_FALSE(fs::exists(file()));

  // The stored configuration written with blanks and slashes: equal once validated.
  const auto same = configure(*auth, input_of(config_for_issuer()));
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->user_id, "user-1");
  // The identity is unchanged, so watchers get no publication even though the file was rewritten.
  EXPECT_FALSE(status.has_changed()) << "nothing published";
  EXPECT_EQ(contents(file()), encode_persisted_auth_config(config_for_issuer()));

  PersistedAuthConfig other = config_for_issuer();
  other.scopes = "openid";
  other.api_base_url = "https://api2.test";
  const auto changed = configure(*auth, input_of(other));
  ASSERT_TRUE(changed) << changed.error();
  // Signed in but with no user: the session is gone while the kept token still counts as signed
  // in, and the answer is exactly what watchers receive.
  EXPECT_EQ(*changed, (DesktopIdentity{.signed_in = true}));
  EXPECT_EQ(status.borrow_and_update(), *changed);
  EXPECT_EQ(stored(*auth).config, other);
  EXPECT_FALSE(stored(*auth).session);
  EXPECT_EQ(state->api().current_api_session(), local) << "the local-mode session comes back";
  EXPECT_EQ(store->token(), "rt") << "same issuer and client: the refresh token stays";
  EXPECT_EQ(contents(file()), encode_persisted_auth_config(other));

  // A file that can't be written changes nothing.
  fs::create_directories(platform::atomic_temp_path(file()));
  EXPECT_EQ(configure(*auth, input_of(config_for_issuer())).error(),
            "write desktop auth config: Is a directory (os error 21)");
  EXPECT_EQ(stored(*auth).config, other);
  EXPECT_FALSE(status.has_changed());
}

TEST_F(SignIn, ConfigureForAnotherIssuerOrClientDropsTheRefreshToken) {
  // Shared by several cases: the same issuer with a different client id must count as another
  // binding.
  const auto other_client = [](PersistedAuthConfig& c) { c.client_id = "other-client"; };
  const std::string delete_error = "delete refresh token credential: 5";
  struct Case {
    const char* name;
    bool config_stored;
    void (*change)(PersistedAuthConfig&);
    // The one-megabyte id makes writing the previous file back fail, per that case's expected
    // "File too large" error.
    std::string previous_client_id;  // empty: the fixture's
    bool delete_fails;
    bool file_fails;
    std::string error;  // empty: success
    bool binding_fails = false;
  };
  // The token stored ("rt", as an earlier build stored it) is bound to the configuration it
  // came with before the new one takes the file.
  const Case cases[] = {
      {"another issuer", true, [](PersistedAuthConfig& c) { c.issuer_url += "/v2"; }, "", false, false, ""},
      {"another client", true, other_client, "", false, false, ""},
      {"a token of an unknown configuration", false, [](PersistedAuthConfig&) {}, "", false, false, ""},
      // The new file is in place first: the token kept must not meet it at the next start.
      {"the token can't be deleted: the previous file back", true, other_client, "", true, false, delete_error},
      {"the token can't be deleted: no file as before", false, other_client, "", true, false, delete_error},
      {"the token can't be deleted nor the previous file written", true, other_client,
       std::string(1024 * 1024, 'c'), true, false,
       delete_error + "; restore previous desktop auth config: write desktop auth config: File too large (os error 27)"},
      // A full disk: nothing changes, nobody is signed out.
      {"the file can't be written", true, other_client, "", false, true,
       "write desktop auth config: Is a directory (os error 21)"},
      {"the token can't be bound", true, other_client, "", false, false, "store down", true},
  };
  // The fake store outlives the loop, so each case resets its token, its recorded calls and both
  // failure switches before building a fresh auth.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->set_token("rt");
    store->clear_calls();
    store->fail_delete(c.delete_fails ? std::optional<std::string>(delete_error) : std::nullopt);
    store->fail_save(c.binding_fails ? std::optional<std::string>("store down") : std::nullopt);
    AuthState initial = signed_in_state("user-1", in(3600));
    // A non-empty `previous_client_id` replaces the stored configuration's client; `config_stored`
    // false starts from a state with no configuration at all.
    if (!c.previous_client_id.empty()) initial.config->client_id = c.previous_client_id;
    if (!c.config_stored) initial.config.reset();
    auto auth = make_auth(initial);
    auto messaging = enable_messaging(*auth);
    PersistedAuthConfig next = config_for_issuer();
    c.change(next);
    auto status = subscribe_desktop_auth_status(*auth);
    if (c.file_fails) fs::create_directories(platform::atomic_temp_path(file()));

    const auto answer = configure(*auth, input_of(next));
    // What the stored token's comment reads once it is bound to the configuration in force, or to
    // none when the state holds none.
    const std::string bound_as_before = refresh_token_binding(initial.config);
    // Early failures: no sign-out begins, so the identity generation stays 0, messaging is never
    // called and nothing is published. When only the file failed, the token was already bound to
    // the old configuration; when the binding failed the comment stays empty. The data folder is
    // removed because the planted folder lives in it.
    if (c.file_fails || c.binding_fails) {
      EXPECT_EQ(answer.error(), c.error);
      EXPECT_EQ(auth->identity_generation().load(), 0u);
      EXPECT_EQ(messaging->calls(), std::vector<std::string>{}) << "no sign-out begun";
      EXPECT_FALSE(status.has_changed()) << "nothing to publish";
      EXPECT_EQ(store->token(), "rt");
      EXPECT_EQ(store->comment(), c.binding_fails ? "" : bound_as_before) << "its meaning unchanged";
      EXPECT_EQ(stored(*auth).config, initial.config);
      EXPECT_TRUE(stored(*auth).session);
      EXPECT_FALSE(fs::exists(file()));
      fs::remove_all(home / "data");
      continue;
    }
    // Generation 1: the sign-out ran once, both when it went through and when the deletion failed
    // afterwards.
    EXPECT_EQ(auth->identity_generation().load(), 1u);
    // Without a configuration there is no token to remove with: the device's owner is recorded instead.
    EXPECT_EQ(messaging->calls().front(),
              c.config_stored ? "record user-1 0000000000000001" : "take owner 0000000000000001");
    EXPECT_TRUE(status.has_changed()) << "published either way";
    // The deletion failed after the file changed: the token keeps its old binding, the old
    // configuration and session come back into the state, and watchers see user-1 again. The
    // previous bytes, or no file if none existed, must be on disk, except in the megabyte case,
    // where writing them back failed.
    if (c.delete_fails) {
      EXPECT_EQ(answer.error(), c.error);
      EXPECT_EQ(store->token(), "rt");
      EXPECT_EQ(store->comment(), bound_as_before) << "whatever file the next start finds";
      EXPECT_EQ(stored(*auth).config, initial.config);
      EXPECT_TRUE(stored(*auth).session);
      EXPECT_EQ(status.borrow().user_id, "user-1");
      if (c.previous_client_id.empty()) {
        EXPECT_EQ(fs::exists(file()) ? std::optional(contents(file())) : std::nullopt,
                  initial.config ? std::optional(encode_persisted_auth_config(*initial.config)) : std::nullopt);
      }
    } else {
      // Success calls the store in this order: load the token, save it with a binding, delete it;
      // the answer is the empty identity and the file holds the new configuration.
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, DesktopIdentity{});
      EXPECT_EQ(store->token(), std::nullopt);
      EXPECT_EQ(store->calls(), (std::vector<std::string>{"load", "save", "delete"}));
      EXPECT_EQ(stored(*auth).config, next);
      EXPECT_FALSE(stored(*auth).signed_in);
      EXPECT_EQ(contents(file()), encode_persisted_auth_config(next));
    }
    fs::remove_all(home / "data");
  }
}

// Each case breaks one field of an otherwise valid grant, and the first error in check order is
// the answer.
TEST_F(SignIn, InstallChecksTheGrantInOrderBeforeTouchingAnything) {
  struct Case {
    const char* name;
    void (*change)(DesktopSessionGrant&);
    const char* error;
  };
  const Case cases[] = {
      {"blank refresh token first",
       [](DesktopSessionGrant& g) {
         // The refresh token blank together with no configuration and no access token still
         // answers the refresh-token error, so that check runs first.
         g.refresh_token = " \t";
         g.config.reset();
         g.access_token = "";
       },
       "desktop refresh token is required"},
      {"no configuration", [](DesktopSessionGrant& g) { g.config.reset(); }, "desktop oauth config is required"},
      {"configuration", [](DesktopSessionGrant& g) { g.config->issuer_url = "ftp://issuer.test"; },
       "issuer_url must be an http(s) URL"},
      {"blank access token", [](DesktopSessionGrant& g) { g.access_token = "  "; }, "access_token must not be empty"},
      {"not a token", [](DesktopSessionGrant& g) { g.access_token = "opaque"; }, "clerk access token is not a jwt"},
      {"no expiry anywhere", [](DesktopSessionGrant& g) { g.access_token = token_with_claims(R"({"sub":"user-1"})"); },
       "clerk access token is missing exp"},
      {"another user", [](DesktopSessionGrant& g) { g.user_id = "user-2"; },
       "desktop auth user id does not match access token"},
  };
  auto auth = make_auth();
  for (const Case& c : cases) {
    DesktopSessionGrant g = grant("user-1", "rt");
    c.change(g);
    EXPECT_EQ(install(*auth, g).error(), c.error) << c.name;
  }
  // Across every rejected grant the store was never called and no file appeared.
  EXPECT_TRUE(store->calls().empty());
  EXPECT_FALSE(fs::exists(file()));
}

// A valid grant stores the token as received, writes the file, applies the session and API
// session, and opens capture.
TEST_F(SignIn, InstallStoresTheTokenTheFileAndTheSession) {
  // Capture starts closed so the final check shows install opened it.
  state->capture().set_capture_gate(false);
  auto auth = make_auth();
  DesktopSessionGrant g = grant("user-1", " rt-1 ");
  // The token carries a session id and a "dev" role but no "exp"; the grant supplies expiry, user
  // and a different session id. The expected answer has the developer menu enabled although the
  // grant leaves it false, and the session id "from-request" shows the grant's id wins over the
  // token's.
  g.access_token = token_with_claims(R"({"sub":"user-1","sid":"from-token","roles":["dev"]})");
  g.expires_at_unix_seconds = in(600);
  g.user_id = " user-1 ";
  g.session_id = " from-request ";
  g.admin_enabled = true;

  const auto answer = install(*auth, g);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (DesktopIdentity{.user_id = "user-1",
                                      .install_id = "inst-1",
                                      .signed_in = true,
                                      .admin_enabled = true,
                                      .developer_menu_enabled = true}));
  // Every other field is trimmed, but the refresh token is stored byte for byte with its blanks.
  EXPECT_EQ(store->token(), " rt-1 ") << "the refresh token exactly as received";
  EXPECT_EQ(store->comment(), refresh_token_binding(config_for_issuer())) << "bound to its issuer and client";
  EXPECT_EQ(contents(file()), encode_persisted_auth_config(config_for_issuer()));
  const AuthState now = stored(*auth);
  EXPECT_EQ(now.session->session_id, "from-request");
  EXPECT_EQ(now.session->expires_at, in(600));
  const auto api = state->api().current_api_session();
  ASSERT_TRUE(api);
  EXPECT_EQ(api->access_token, g.access_token);
  // The "//" that `input_of` appended is gone from the base URL the API session uses.
  EXPECT_EQ(api->base_url, "https://api.test");
  EXPECT_EQ(api->expires_at, in(600));
  EXPECT_TRUE(state->capture().capture_gate());
  EXPECT_EQ(state->sessions().session_registry().lock()->user_id(), "user-1");
}

// A grant counts as a repeat only when install id, user and refresh token all match the stored
// ones and the stored token is not bound to another issuer or client.
TEST_F(SignIn, ARepeatIsSkippedOnlyWithTheSameInstallUserAndRefreshToken) {
  PersistedAuthConfig other_client = config_for_issuer();
  other_client.client_id = "other-client";
  struct Case {
    const char* name;
    std::string user;
    std::string refresh_token;
    std::string install_id;
    // An empty binding stands for an unbound token; the second case shows such a token still
    // counts as the same.
    std::string binding;  // of the stored token; empty: an earlier build's
    bool skipped;
  };
  const Case cases[] = {
      {"the same grant again", "user-1", "rt-1", "inst-1", refresh_token_binding(config_for_issuer()), true},
      {"the same grant again, an earlier build's token", "user-1", "rt-1", "inst-1", "", true},
      {"the same token stored for another client", "user-1", "rt-1", "inst-1", refresh_token_binding(other_client),
       false},
      {"a new refresh token", "user-1", "rt-2", "inst-1", "", false},
      {"another user", "user-2", "rt-1", "inst-1", "", false},
      {"another install", "user-1", "rt-1", "inst-2", "", false},
      {"no install id", "user-1", "rt-1", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->set_token("rt-1", c.binding);
    auto auth = make_auth(signed_in_state("user-1", in(60)));
    // Calls are cleared after `make_auth`, so only install's own calls are counted.
    store->clear_calls();
    auto status = subscribe_desktop_auth_status(*auth);
    DesktopSessionGrant g = grant(c.user, c.refresh_token, c.install_id);
    const auto answer = install(*auth, g);
    ASSERT_TRUE(answer) << answer.error();
    // A skip touches the store once, a load to compare tokens, and leaves the session with its
    // one-minute expiry; a full install writes the new token bound to the fixture's configuration
    // and takes the grant token's one-hour expiry.
    if (c.skipped) {
      EXPECT_EQ(store->calls(), std::vector<std::string>{"load"});
      EXPECT_FALSE(status.has_changed());
      EXPECT_EQ(stored(*auth).session->expires_at, in(60)) << "the stored session stays";
    } else {
      EXPECT_EQ(store->token(), c.refresh_token);
      EXPECT_EQ(store->comment(), refresh_token_binding(config_for_issuer()));
      EXPECT_TRUE(status.has_changed());
      EXPECT_EQ(stored(*auth).session->user_id, c.user);
      EXPECT_EQ(stored(*auth).session->expires_at, in(3600));
    }
  }
  // A credential that can't be read is not the same token: the install runs and fails on it.
  store->set_token("rt-1");
  auto auth = make_auth(signed_in_state("user-1", in(60)));
  // A load failure can't prove the token is the same, so the grant installs and fails with the
  // store's error.
  store->fail_load("read refresh token credential: 5");
  EXPECT_EQ(install(*auth, grant("user-1", "rt-1", "inst-1")).error(), "read refresh token credential: 5");
}

// Install queues the new owner first; a different outgoing user is recorded, removed against the
// API base and then cleared with its receipt.
TEST_F(SignIn, InstallHandsOverMessagingToTheNewUser) {
  struct Case {
    const char* name;
    std::optional<std::string> stored_user;
    bool store_fails;
    std::vector<std::string> calls;
    // How many "deactivation deferred" warnings the case must log.
    std::size_t deferred;
  };
  const Case cases[] = {
      {"first sign-in", std::nullopt, false, {"queue owner user-2 0000000000000001"}, 0},
      {"the same user", "user-2", false, {"queue owner user-2 0000000000000001"}, 0},
      {"another user",
       "user-1",
       false,
       {"queue owner user-2 0000000000000001", "record user-1 0000000000000001", "remove user-1 https://api.test",
        "clear user-1 0000000000000001 receipt-1"},
       0},
      {"deactivation store down",
       "user-1",
       true,
       {"queue owner user-2 0000000000000001", "record user-1 0000000000000001", "remove user-1 https://api.test"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No stored token in any case, so nothing short-circuits the install as a repeat.
    store->set_token(std::nullopt);
    auto auth = make_auth(c.stored_user ? signed_in_state(*c.stored_user, in(60)) : AuthState{});
    auto messaging = enable_messaging(*auth);
    messaging->store_fails = c.store_fails;
    auto watch = auth->messaging_watch().subscribe();
    logging::CaptureSink capture(logging::Level::kWarn);
    ASSERT_TRUE(install(*auth, grant("user-2", "rt")));
    EXPECT_EQ(messaging->calls(), c.calls);
    EXPECT_EQ(capture.find("desktop messaging deactivation deferred").size(), c.deferred);
    for (const auto& event : capture.find("desktop messaging deactivation deferred")) {
      EXPECT_EQ(event.field("reason"), "persistence unavailable");
      EXPECT_EQ(event.field("dependency"), "deactivation_receipt");
    }
    // Whatever happened to the outgoing user, the messaging watch ends on user-2.
    EXPECT_EQ(watch.borrow().user_id, "user-2");
  }
}

// A sign-in for another user asks one thing of the outside: the removal of the outgoing
// user's messaging, held here. The new refresh token and the file are stored before it, and
// stay when the service's stop cuts the caller, the caller's task is aborted or the removal
// fails; the sign-in itself runs to its end.
TEST_F(SignIn, ASignInStoresItsTokenBeforeAskingAnything) {
  const struct {
    const char* name;
    std::optional<test::CallCut> cut;  // none: the removal fails
  } ends[] = {{"stop", test::CallCut::kStop}, {"abort", test::CallCut::kAbort}, {"removal fails", std::nullopt}};
  // The messaging removal is scripted to answer 503 and held until `release_held`, so the disk can
  // be read while the request is still open.
  control_plane::testing::FakeControlPlane messaging_api;
  messaging_api.script("DELETE", "/v1/client/messaging/registration",
                       control_plane::testing::ScriptedReply{.status = 503, .held = true});
  for (const auto& end : ends) {
    SCOPED_TRACE(end.name);
    messaging_api.clear_requests();
    fs::remove_all(home / "data");
    store->set_token("rt-1", refresh_token_binding(config_for_issuer()));
    auto auth = make_auth(signed_in_state("user-1", in(60)));
    auto messaging = enable_messaging(*auth);
    messaging->control_plane = &messaging_api;
    rt::CancellationToken stop;
    DesktopSessionGrant g = grant("user-2", "rt-2");
    // `unless_cancelled` ties the call to `stop`, so a cut ends the caller while the sign-in's own
    // task keeps running.
    auto running = spawn(rt::unless_cancelled(stop, install_desktop_auth_session(*auth, std::move(g))));
    // One request seen means install reached the removal, its only outside request.
    ASSERT_TRUE(messaging_api.wait_for_requests(1)) << "the outgoing user's removal";
    EXPECT_EQ(store->token(), "rt-2") << "stored before the removal was asked";
    EXPECT_EQ(contents(file()), encode_persisted_auth_config(config_for_issuer()));
    // Stop or abort cuts the caller while the removal is held; the token stored earlier stays.
    if (end.cut) test::cut_call(*end.cut, stop, running);
    EXPECT_EQ(store->token(), "rt-2");
    messaging_api.release_held();
    // Only an uncut caller receives an answer, and it is user-2 despite the removal's 503.
    if (!end.cut) {
      const auto answer = state::test::take(running);
      ASSERT_TRUE(answer && *answer);
      EXPECT_EQ((*answer)->user_id, "user-2");
    }
    // In every case the stored session ends as user-2, so the sign-in finished on its own task
    // whether or not anyone waited.
    state::test::wait_until([&] { return stored(*auth).session->user_id == "user-2"; }, "the sign-in's end");
    EXPECT_EQ(store->token(), "rt-2");
    EXPECT_EQ(store->comment(), refresh_token_binding(config_for_issuer()));
  }
}

// A start over another data folder keeps a bound token beside no file, signed out. A
// configuration for the issuer and client it names signs in with it, as the next start over
// that file would; any other deletes it, as a configuration for another issuer does.
TEST_F(SignIn, AConfigurationBesideAKeptTokenSignsInOnlyForItsOwnIssuerAndClient) {
  PersistedAuthConfig other_client = config_for_issuer();
  other_client.client_id = "other-client";
  struct Case {
    const char* name;
    std::optional<std::string> binding;  // none: no token stored
    bool signs_in;
  };
  const Case cases[] = {
      {"bound to the configured issuer and client", refresh_token_binding(config_for_issuer()), true},
      {"bound to another client", refresh_token_binding(other_client), false},
      {"bound to no known configuration", std::string(kUnknownIssuerBinding), false},
      {"an earlier build's", std::string(), false},
      {"no token", std::nullopt, false},
  };
  // Answers any refresh with a fresh one-hour token for user-1, used only by the case that signs
  // in.
  issuer.script("POST", "/tenant/oauth/token",
                control_plane::testing::ScriptedReply{
                    .status = 200, .body = R"({"access_token":")" + access_token_for("user-1", in(3600)) + "\"}"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / "data");
    // The token is "rt" with the given comment, or no token at all when the case has no binding.
    store->set_token(c.binding ? std::optional<std::string>("rt") : std::nullopt, c.binding.value_or(""));
    auto auth = make_auth();  // as a start beside no file leaves it
    enable_messaging(*auth);
    const auto answer = configure(*auth, input_of(config_for_issuer()));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, DesktopIdentity{.signed_in = c.signs_in});
    EXPECT_EQ(stored(*auth).config, config_for_issuer());
    EXPECT_EQ(stored(*auth).signed_in, c.signs_in);
    // Capture opens only when the kept token signs in.
    EXPECT_EQ(state->capture().capture_gate(), c.signs_in);
    EXPECT_EQ(store->token(), c.signs_in ? std::optional<std::string>("rt") : std::nullopt);
    if (!c.signs_in) continue;
    issuer.clear_requests();
    // A refresh due within 30 seconds must send the kept "rt" with the configured client id.
    const auto refreshed = run(fresh_access_token(*auth, in(30), std::nullopt, false));
    ASSERT_TRUE(refreshed && *refreshed) << (refreshed ? "none" : refreshed.error());
    EXPECT_EQ(issuer.requests_to("POST", "/tenant/oauth/token").back().body,
              "grant_type=refresh_token&client_id=desktop-client&refresh_token=rt");
  }
}

// The file write fails during install: the answer is that error, the token is still "old", the
// state keeps the previous install id, and watchers are published that state again.
TEST_F(SignIn, AFailedInstallRepublishesTheStateInForce) {
  store->set_token("old");
  auto auth = make_auth(signed_in_state("user-1", in(60)));
  auto status = subscribe_desktop_auth_status(*auth);
  fs::create_directories(platform::atomic_temp_path(file()));
  const auto answer = install(*auth, grant("user-1", "new", "inst-9"));
  EXPECT_EQ(answer.error(), "write desktop auth config: Is a directory (os error 21)");
  EXPECT_EQ(store->token(), "old");
  EXPECT_TRUE(status.has_changed());
  EXPECT_EQ(status.borrow().install_id, "inst-1");
  EXPECT_EQ(stored(*auth).install_id, "inst-1");
}

// Clear removes the token, the file and every part of the state and closes capture; clearing again
// with nothing left succeeds.
TEST_F(SignIn, ClearSignsOutAndForgetsTheConfiguration) {
  store->set_token("rt");
  auto auth = make_auth(signed_in_state("user-1", in(60)));
  auto messaging = enable_messaging(*auth);
  // A real file and an applied session, so clear has both to remove.
  ASSERT_TRUE(save_desktop_auth_config(file(), config_for_issuer()));
  apply_desktop_session(*auth, signed_in_state("user-1", in(60)));

  const auto answer = clear(*auth);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, DesktopIdentity{});
  // The outgoing user is recorded with the deactivation store first.
  EXPECT_EQ(messaging->calls().front(), "record user-1 0000000000000001");
  EXPECT_EQ(store->token(), std::nullopt);
  EXPECT_FALSE(fs::exists(file()));
  const AuthState now = stored(*auth);
  EXPECT_FALSE(now.config || now.session || now.install_id || now.signed_in);
  EXPECT_EQ(state->api().current_api_session(), nullptr);
  EXPECT_FALSE(state->capture().capture_gate());
  EXPECT_TRUE(clear(*auth)) << "nothing left to remove is no failure";

  // A folder in the file's place is kept aside, not in the way.
  store->set_token("rt");
  fs::create_directories(file() / "inside");
  ASSERT_TRUE(clear(*make_auth(signed_in_state("user-1", in(60)))));
  EXPECT_FALSE(fs::exists(file()));
  // The folder in the file's place was moved, not deleted: it is the one entry left in the data
  // folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(home / "data"), fs::directory_iterator()), 1);
  fs::remove_all(home / "data");

  // The token goes first: once it is gone nobody is signed in, whatever the file does.
  struct Case {
    const char* name;
    bool delete_fails;
    const char* error;
  };
  const Case failures[] = {
      {"the credential", true, "delete refresh token credential: 5"},
      {"the file", false, "delete desktop auth config: Not a directory (os error 20)"},
  };
  // The data folder is replaced by a plain file, so deleting the configuration fails with "Not a
  // directory" in both cases.
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    store->set_token("rt");
    store->fail_delete(c.delete_fails ? std::optional<std::string>(c.error) : std::nullopt);
    // The data folder is a file: nothing below it can be looked at.
    std::ofstream(home / "data") << "x";
    auto kept = make_auth(signed_in_state("user-1", in(60)));
    auto status = subscribe_desktop_auth_status(*kept);
    EXPECT_EQ(clear(*kept).error(), c.error);
    EXPECT_TRUE(status.has_changed());
    const AuthState now = stored(*kept);
    EXPECT_TRUE(now.config) << "as the file it could not delete";
    // When the credential can't be deleted, the token, the session and the published user all
    // stay; when only the file fails, the token is gone, so the state and watchers are signed out
    // while the configuration stays.
    if (c.delete_fails) {
      EXPECT_EQ(store->token(), "rt");
      EXPECT_TRUE(now.session);
      EXPECT_EQ(status.borrow().user_id, "user-1");
    } else {
      EXPECT_EQ(store->token(), std::nullopt);
      EXPECT_FALSE(now.session || now.install_id || now.signed_in);
      EXPECT_EQ(status.borrow(), DesktopIdentity{});
    }
    fs::remove_all(home / "data");
  }
}

// Two failed refreshes leave the next refresh deferred; a new grant clears that history, so after
// the shortest spacing a refresh sends a request again.
TEST_F(SignIn, ANewGrantIsNotHeldBackByTheFailedRefreshesBefore) {
  store->set_token("rt");
  // The session expires in ten seconds, inside the thirty the refresh asks for, so the refresh
  // must go to the issuer.
  auto auth = make_auth(signed_in_state("user-1", in(10)));
  issuer.script("POST", "/tenant/oauth/token",
                control_plane::testing::ScriptedReply{.status = 503, .body = "<html>"});
  const auto refresh = [&](bool force) { return run(fresh_access_token(*auth, in(30), std::nullopt, force)); };
  EXPECT_TRUE(refresh(false).error().starts_with("clerk token request failed"));
  // The second attempt right after the failure sends nothing and is deferred.
  EXPECT_EQ(refresh(false).error(), kRefreshDeferred);
  ASSERT_TRUE(install(*auth, grant("user-1", "rt-2")));
  // A second after the last request, where the failure alone would still defer it.
  clock->advance(kShortestRefreshSpacing);
  EXPECT_TRUE(refresh(true).error().starts_with("clerk token request failed"));
  // Two requests in all: the deferred attempt sent none and the attempt after the install was not
  // held back.
  EXPECT_EQ(issuer.requests_to("POST", "/tenant/oauth/token").size(), 2u);
}

// The entries beside `path` that hold it kept aside.
std::size_t kept_aside_copies(const fs::path& path) {
  std::size_t copies = 0;
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    copies += entry.path().filename().string().starts_with(path.filename().string() + ".unreadable-");
  }
  return copies;
}

// The two sign-in files as a power cut, a broken disk or a hand can leave them, at a start
// or while the service runs: what does not read as the file is logged once and kept aside,
// the service says signed out and sends nothing the damaged file held, and the next sign-in
// answers OK at its first attempt.
TEST_F(SignIn, DamagedFilesAreKeptAsideAndNeverBlockNorFakeASignIn) {
  using Plant = std::function<void(const fs::path&)>;
  // Replaces whatever sits at the path with a new file holding exactly `content`.
  const auto bytes = [](std::string content) -> Plant {
    return [content](const fs::path& path) {
      fs::remove(path);
      std::ofstream(path, std::ios::binary) << content;
    };
  };
  // Reads the current bytes, passes them through `edit` and writes the result in place, e.g.
  // `cut_in_half` turns 10 bytes into the first 5.
  const auto edited = [bytes](std::function<std::string(std::string)> edit) -> Plant {
    return [bytes, edit](const fs::path& path) { bytes(edit(contents(path)))(path); };
  };
  const Plant cut_in_half = edited([](std::string whole) { return whole.substr(0, whole.size() / 2); });
  const Plant nuls = edited([](std::string whole) { return std::string(whole.size(), '\0'); });
  const Plant not_utf8 = edited([](std::string whole) { return whole.replace(whole.size() / 2, 1, "\xC3"); });
  const Plant ff_first = edited([](std::string whole) { return "\xFF" + whole; });
  const Plant folder = [](const fs::path& path) {
    fs::remove(path);
    fs::create_directories(path / "inside");
  };
  const Plant link = [](const fs::path& path) {
    fs::remove(path);
    fs::create_symlink("/dev/zero", path);
  };
  const Plant fifo = [](const fs::path& path) {
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  };
  // Gives the file to another user; only root may do this, which is why the case is marked
  // root-only.
  const Plant another_users = [](const fs::path& path) { ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0); };
  const std::string binding = refresh_token_binding(config_for_issuer());
  struct Case {
    const char* name;
    bool credential;  // else desktop-auth.json
    Plant plant;
    bool root_only = false;
  };
  const Case cases[] = {
      {"credential emptied", true, bytes("")},
      {"credential of 64 NULs", true, bytes(std::string(64, '\0'))},
      {"credential of NULs of its length", true, nuls},
      {"credential cut in half", true, cut_in_half},
      {"credential of 0xFF alone", true, bytes("\xFF")},
      {"credential of 0xFF and a line feed", true, bytes("\xFF\n")},
      {"credential binding without a token", true, bytes("\xFF" + binding + "\n")},
      {"credential binding not UTF-8", true, bytes("\xFFRT\xC3(X\nRT-live")},
      {"credential token alone not UTF-8", true, bytes("RT\xC3(X")},
      {"credential token alone holding a line feed", true, bytes("RT-live\n")},
      {"credential that lost its first byte", true, edited([](std::string whole) { return whole.substr(1); })},
      {"credential token alone beginning as a binding", true, bytes("issuer-client-unknown")},
      {"credential folder", true, folder},
      {"credential link", true, link},
      {"credential FIFO", true, fifo},
      {"credential of another user", true, another_users, true},
      {"config emptied", false, bytes("")},
      {"config of NULs of its length", false, nuls},
      {"config cut in half", false, cut_in_half},
      {"config with a byte that is not UTF-8", false, not_utf8},
      {"config with 0xFF first", false, ff_first},
      {"config folder", false, folder},
      {"config link", false, link},
      {"config FIFO", false, fifo},
  };
  for (const Case& c : cases) {
    // Root-only cases are skipped for any other user.
    if (c.root_only && ::geteuid() != 0) continue;  // only root can give a file away
    // The configuration is read at a start alone; the credential at every sign-in and refresh too.
    for (const bool at_start : c.credential ? std::vector<bool>{true, false} : std::vector<bool>{true}) {
      SCOPED_TRACE(std::string(c.name) + (at_start ? ", at the start" : ", while running"));
      util::TempDir root("tolv-desktop-auth-damage");
      const fs::path config_file = root / "data" / "desktop-auth.json";
      // The credential folder sits under the config home that `env` hands out, and the data folder
      // under the data directory variable; no other variable resolves.
      const fs::path credentials = root / "config" / "TOLV" / "credentials";
      const fs::path credential =
          credentials / platform::credential_file_name(platform::credential_target("lumisk.desktop"));
      const platform::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
        if (name == "CORVAN_SERVICE_DATA_DIR") return (root / "data").string();
        if (name == "XDG_CONFIG_HOME") return (root / "config").string();
        return std::nullopt;
      };
      // Signed in, as a run before left it.
      ASSERT_TRUE(save_desktop_auth_config(config_file, config_for_issuer()));
      ASSERT_TRUE(platform::CredentialFileStore(credentials, platform::credential_target("lumisk.desktop"))
                      .save_refresh_token("RT-live", binding));
      // The case's single damaged file: the credential or the configuration.
      const fs::path damaged = c.credential ? credential : config_file;
      logging::CaptureSink capture(logging::Level::kWarn);

      if (at_start) c.plant(damaged);
      auto auth = load_desktop_auth(state::new_client_core_state(1, clock), std::nullopt, false, env);
      // Damage planted before the load leaves it signed out; planted afterwards, the load still
      // saw the good pair and signed in.
      EXPECT_EQ(auth->status_watch().borrow().signed_in, !at_start);
      if (!at_start) c.plant(damaged);
      issuer.clear_requests();
      // A forced refresh that must find no usable token and send nothing, whether the damage was
      // seen at the start or only now.
      const auto refreshed = run(fresh_access_token(*auth, 0, std::nullopt, true));
      EXPECT_TRUE(!refreshed || !*refreshed) << "no token";
      EXPECT_EQ(issuer.requests().size(), 0u) << "nothing sent";
      EXPECT_EQ(run(desktop_identity_snapshot(*auth)), DesktopIdentity{});
      // `symlink_status` makes a planted link count as present, so the path is truly empty, and
      // exactly one copy was kept aside.
      EXPECT_FALSE(fs::exists(fs::symlink_status(damaged)));
      EXPECT_EQ(kept_aside_copies(damaged), 1u);
      // A damaged configuration can't tell which issuer the token belongs to, so the token beside
      // it is deleted.
      if (!c.credential) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(credential))) << "the token beside it is deleted";
      }

      const auto installed = install(*auth, grant("user-1", "RT-new"));
      ASSERT_TRUE(installed) << installed.error();
      EXPECT_EQ(installed->user_id, "user-1");
      // Install succeeds at its first attempt and leaves no kept-aside credential behind.
      EXPECT_EQ(kept_aside_copies(credential), 0u) << "a token kept aside does not outlive the sign-in";
      const auto warnings = capture.events();
      // One warning across the load, the refresh and the install, and it names the kept-aside
      // path.
      ASSERT_EQ(warnings.size(), 1u) << "logged once";
      EXPECT_NE(warnings[0].field("error").value_or("").find(damaged.string() + ".unreadable-"), std::string::npos)
          << warnings[0].field("error").value_or("");

      issuer.script("POST", "/tenant/oauth/token",
                    control_plane::testing::ScriptedReply{
                        .status = 200, .body = R"({"access_token":")" + access_token_for("user-1", in(7200)) + "\"}"});
      // The next refresh must send the newly installed token.
      ASSERT_TRUE(run(fresh_access_token(*auth, in(3600), std::nullopt, false)));
      const auto posts = issuer.requests_to("POST", "/tenant/oauth/token");
      ASSERT_EQ(posts.size(), 1u);
      EXPECT_EQ(posts[0].body, "grant_type=refresh_token&client_id=desktop-client&refresh_token=RT-new");
    }
  }
}

// What a kill leaves on disk: the configuration file and the credential, none when absent.
struct Disk {
  std::optional<std::string> config;
  std::optional<std::string> credential;
  friend bool operator==(const Disk&, const Disk&) = default;
};

// Absence is kept apart from an empty file.
std::optional<std::string> file_bytes(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  return contents(path);
}

// The credential file store, with a picture of both files taken before and after each of
// its writes. The configuration file is written between them, so the pictures are every
// state a kill can leave, the one after the last write included.
class PhotographedStore final : public platform::RefreshTokenStore {
 public:
  PhotographedStore(fs::path folder, fs::path config)
      : store_(std::move(folder), platform::credential_target("lumisk.desktop")), config_(std::move(config)) {}

  // Loads don't change the disk, so they take no pictures.
  std::expected<platform::RefreshTokenLoad, std::string> load_refresh_token() const override {
    return store_.load_refresh_token();
  }
  // Pictures before and after the write catch both files as a kill on either side would leave
  // them.
  std::expected<void, std::string> save_refresh_token(std::string_view token, std::string_view comment) const override {
    shoot();
    auto saved = store_.save_refresh_token(token, comment);
    shoot();
    return saved;
  }
  std::expected<void, std::string> delete_refresh_token() const override {
    shoot();
    auto deleted = store_.delete_refresh_token();
    shoot();
    return deleted;
  }

  // Records a picture only when it differs from the last, so the list holds each distinct state
  // once; `mu_` guards the mutable list written from const members.
  void shoot() const {
    const Disk now{file_bytes(config_), file_bytes(*store_.file())};
    std::lock_guard lock(mu_);
    if (pictures_.empty() || pictures_.back() != now) pictures_.push_back(now);
  }
  std::vector<Disk> pictures() const {
    std::lock_guard lock(mu_);
    return pictures_;
  }
  // Direct access to the wrapped store, so setup writes take no pictures.
  const platform::CredentialFileStore& files() const { return store_; }

 private:
  platform::CredentialFileStore store_;
  fs::path config_;
  mutable std::mutex mu_;
  mutable std::vector<Disk> pictures_;
};

// Issuer A and issuer B, each with its own client; the user is signed in at B. A call is
// cut after each of its writes: the next start either refreshes the pair that belongs
// together at its own issuer, or is signed out. A sign-in answered OK is never lost.
class CutShort : public SignIn {
 protected:
  // Both issuers answer refreshes with a one-hour token for user-1, each at its own path.
  CutShort() {
    for (auto* server : {&issuer, &issuer_b}) {
      server->script("POST", server == &issuer ? "/a/oauth/token" : "/b/oauth/token",
                     control_plane::testing::ScriptedReply{
                         .status = 200, .body = R"({"access_token":")" + access_token_for("user-1", in(3600)) + "\"}"});
    }
  }
  PersistedAuthConfig config_a() const {
    PersistedAuthConfig c = config_for_issuer("/a");
    c.client_id = "a-1";
    return c;
  }
  // The second server's URL under "/b" with client "b-1"; the three-character client ids suit the
  // parse in `restart_and_refresh`.
  PersistedAuthConfig config_b() const {
    PersistedAuthConfig c = config_for_issuer("/b");
    c.issuer_url = issuer_b.base_url() + "/b";
    c.client_id = "b-1";
    return c;
  }
  // The refresh a restart over `disk` makes: "<issuer> <client_id> <refresh_token>", or
  // "signed out" when it sends nothing.
  std::string restart_and_refresh(const Disk& disk) {
    // Each replay gets a fresh root with an owner-only credentials folder; a file is written only
    // when the picture holds it.
    util::TempDir root("tolv-desktop-auth-restart");
    const fs::path folder = root / "config" / "TOLV" / "credentials";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    if (disk.config) {
      fs::create_directories(root / "data");
      std::ofstream(root / "data" / "desktop-auth.json", std::ios::binary) << *disk.config;
    }
    if (disk.credential) {
      std::ofstream(folder / platform::credential_file_name(platform::credential_target("lumisk.desktop")),
                    std::ios::binary)
          << *disk.credential;
    }
    const platform::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      if (name == "CORVAN_SERVICE_DATA_DIR") return (root / "data").string();
      if (name == "XDG_CONFIG_HOME") return (root / "config").string();
      return std::nullopt;
    };
    issuer.clear_requests();
    issuer_b.clear_requests();
    auto restarted = load_desktop_auth(state::new_client_core_state(1, clock), std::nullopt, false, env);
    const auto token = run(fresh_access_token(*restarted, 0, std::nullopt, true));
    std::vector<std::string> sent;
    for (const auto* server : {&issuer, &issuer_b}) {
      for (const auto& request : server->requests_to("POST", server == &issuer ? "/a/oauth/token" : "/b/oauth/token")) {
        std::string form = request.body;
        // Takes the three characters after "client_id=" and everything after "refresh_token=", the
        // last field of the form body.
        const std::string client = form.substr(form.find("client_id=") + 10, 3);
        const std::string refresh = form.substr(form.find("refresh_token=") + 14);
        sent.push_back(std::string(server == &issuer ? "A " : "B ") + client + " " + refresh);
      }
    }
    // No request at either issuer means signed out, and the refresh must also yield no token.
    if (sent.empty()) {
      EXPECT_TRUE(token && !*token) << "no request, no token";
      return "signed out";
    }
    // A start refreshes at one issuer at most.
    EXPECT_EQ(sent.size(), 1u);
    return sent.front();
  }
  // The state before the call: signed in at B with "RTB-1", as this build or an earlier one stored it.
  // On an empty disk.
  std::shared_ptr<PhotographedStore> signed_in_at_b(bool earlier_build) {
    // Starts from an empty home holding configuration B and "RTB-1" bound to B.
    fs::remove_all(home.path());
    fs::create_directories(home.path());
    auto files = std::make_shared<PhotographedStore>(home / "config" / "TOLV" / "credentials", file());
    EXPECT_TRUE(save_desktop_auth_config(file(), config_b()));
    EXPECT_TRUE(files->files().save_refresh_token("RTB-1", refresh_token_binding(config_b())));
    // An earlier build's credential is overwritten as the bare token without its binding.
    if (earlier_build) std::ofstream(*files->files().file(), std::ios::binary | std::ios::trunc) << "RTB-1";
    // The picture of the state before the call.
    files->shoot();
    return files;
  }
  // Builds the auth directly over the photographed store, with an initial state signed in at B
  // that matches what `signed_in_at_b` put on disk.
  std::shared_ptr<DesktopAuth> auth_over(std::shared_ptr<PhotographedStore> files) {
    DesktopAuthParts parts;
    parts.state = state;
    parts.config_path = file();
    parts.refresh_token_store = std::move(files);
    parts.http_client = http;
    AuthState initial = signed_in_state("user-1", in(3600));
    initial.config = config_b();
    parts.initial = std::move(initial);
    return std::make_shared<DesktopAuth>(std::move(parts));
  }

  control_plane::testing::FakeControlPlane issuer_b;
};

TEST_F(CutShort, AConfigurationForAnotherIssuerNeverHandsItTheOldToken) {
  for (const bool earlier_build : {false, true}) {
    SCOPED_TRACE(earlier_build ? "a token an earlier build stored" : "a bound token");
    auto files = signed_in_at_b(earlier_build);
    auto auth = auth_over(files);
    DesktopOAuthConfig to_a = input_of(config_a());
    ASSERT_TRUE(configure(*auth, to_a));
    // A final picture after the call, in case anything changed after the last credential write.
    files->shoot();
    std::vector<std::string> outcomes;
    for (const Disk& disk : files->pictures()) outcomes.push_back(restart_and_refresh(disk));
    // Before, after the binding (an earlier build's token), after the file, after the deletion.
    std::vector<std::string> expected{"B b-1 RTB-1"};
    // Only an unbound token takes the binding step first, which adds one picture still refreshing
    // at B.
    if (earlier_build) expected.push_back("B b-1 RTB-1");
    expected.insert(expected.end(), {"signed out", "signed out"});
    EXPECT_EQ(outcomes, expected);
  }
}

TEST_F(CutShort, ASignInAtAnotherIssuerNeverPairsItsTokenWithTheOldFile) {
  for (const bool earlier_build : {false, true}) {
    SCOPED_TRACE(earlier_build ? "a token an earlier build stored" : "a bound token");
    auto files = signed_in_at_b(earlier_build);
    auto auth = auth_over(files);
    DesktopSessionGrant at_a = grant("user-1", "RTA-1");
    at_a.config = input_of(config_a());
    // Install writes the new token over the old one, bound or not, so both loops expect three
    // pictures.
    ASSERT_TRUE(install(*auth, at_a));
    files->shoot();
    std::vector<std::string> outcomes;
    for (const Disk& disk : files->pictures()) outcomes.push_back(restart_and_refresh(disk));
    // Before, after the token, after the file: the answered sign-in holds.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"B b-1 RTB-1", "signed out", "A a-1 RTA-1"}));
  }
}

// A client that gives up on the call while the sign-out waits for desktop messaging does not
// stop the change half-way: it runs to its end, and the old token goes.
TEST_F(SignIn, AnAbandonedConfigurationRunsToItsEnd) {
  store->set_token("rt", refresh_token_binding(config_for_issuer()));
  auto auth = make_auth(signed_in_state("user-1", in(3600)));
  auto messaging = enable_messaging(*auth);
  // The removal never answers, so the sign-out waits until the deactivation timeout passes.
  messaging->removal_hangs = true;
  PersistedAuthConfig other = config_for_issuer();
  other.client_id = "other-client";
  auto call = spawn(configure_desktop_auth(*auth, input_of(other)));
  // Two messaging calls, the record and then the hanging removal; by then the new file is already
  // written.
  state::test::wait_until([&] { return messaging->calls().size() == 2; }, "the removal request");
  EXPECT_EQ(contents(file()), encode_persisted_auth_config(other));
  // Aborting the caller must not stop the configuration's own task.
  call.abort();
  state::test::wait_until([&] { return call.is_finished(); }, "the abandoned call");
  EXPECT_EQ(store->token(), "rt") << "still waiting for desktop messaging";
  // Passing the timeout lets the sign-out go on without the removal: the old token is deleted and
  // the state signs out under the new configuration.
  clock->advance(kDeactivationTimeout);
  state::test::wait_until([&] { return !store->token(); }, "the old token's deletion");
  state::test::wait_until([&] { return !stored(*auth).signed_in; }, "the signed-out state");
  EXPECT_EQ(stored(*auth).config, other);
  EXPECT_FALSE(stored(*auth).session);
  EXPECT_EQ(subscribe_desktop_auth_status(*auth).borrow(), DesktopIdentity{});
  // The change held the session lock to its end; a successful `try_lock` now shows it was
  // released.
  EXPECT_TRUE(auth->session_lock().try_lock()) << "its locks released at its end";
}

}  // namespace
}  // namespace tolv::desktop_auth
