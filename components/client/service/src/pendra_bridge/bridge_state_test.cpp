/*
 * Checks the desktop sign-in adapter against three auth states, each built from a fresh
 * DesktopAuth. Signed out gives no user and false. The flag alone gives no user but true. A
 * session gives its user id, true, and a fresh token taken from the stored session.
 */
#include "pendra_bridge/bridge_state.hpp"

#include <gtest/gtest.h>

#include "desktop_auth/desktop_auth.hpp"
#include "desktop_auth/test_tokens.hpp"
#include "rt/test_support.hpp"
#include "state/client_core_state.hpp"

namespace tolv::pendra_bridge {
namespace {

TEST(DesktopSignInTest, ReadsTheSessionTheFlagAndTheStoredToken) {
  rt::test::TestRuntime runtime;
  const std::string token = desktop_auth::token_with_claims(R"({"sub":"u1"})");
  struct Case {
    std::string what;
    bool with_session;
    bool flag;
    std::optional<std::string> user;
    bool signed_in;
  };
  for (const Case& c : {Case{"signed out", false, false, std::nullopt, false},
                        Case{"refresh token stored, no session yet", false, true, std::nullopt, true},
                        Case{"session", true, false, "u1", true}}) {
    desktop_auth::DesktopAuthParts parts;
    // A new core state per case, so no case sees another's auth state.
    parts.state = state::new_client_core_state(1);
    parts.initial.config.emplace();
    // The base URL is set so the token outcome can be checked for carrying it through.
    parts.initial.config->api_base_url = "https://api.test";
    if (c.with_session) {
      // expires_at is the largest unsigned 64-bit value, so the stored token's expiry plays no
      // part.
      parts.initial.session = desktop_auth::StoredSession{.access_token = token,
                                                          .user_id = "u1",
                                                          .session_id = "s",
                                                          .expires_at = ~0ull,
                                                          .admin_enabled = false,
                                                          .developer_menu_enabled = false};
    }
    parts.initial.signed_in = c.flag;
    const auto sign_in = desktop_sign_in(std::make_shared<desktop_auth::DesktopAuth>(std::move(parts)));
    EXPECT_EQ(runtime.run(sign_in->session_user_id()), c.user) << c.what;
    EXPECT_EQ(runtime.run(sign_in->signed_in()), c.signed_in) << c.what;
    // Only the session case has a token to hand out; the other cases stop after the two reads.
    if (!c.with_session) continue;
    const auto fresh = runtime.run(sign_in->fresh_access_token(std::nullopt, false));
    // The outcome is checked at both levels, the outer result and the token it holds, before
    // either is dereferenced.
    ASSERT_TRUE(fresh && *fresh) << c.what;
    EXPECT_EQ((*fresh)->user_id, "u1");
    EXPECT_EQ((*fresh)->access_token, token);
    EXPECT_EQ((*fresh)->api_base_url, "https://api.test");
  }
}

}  // namespace
}  // namespace tolv::pendra_bridge
