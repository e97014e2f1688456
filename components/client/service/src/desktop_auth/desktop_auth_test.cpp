#include "desktop_auth/desktop_auth.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "rt/runtime.hpp"
#include "rt/spawn.hpp"

namespace tolv::desktop_auth {
namespace {

StoredSession session_of(std::string user) {
  return StoredSession{.access_token = "tok", .user_id = std::move(user), .session_id = "sid", .expires_at = 9,
                       .admin_enabled = true, .developer_menu_enabled = false};
}

TEST(DesktopAuthStatusView, FollowsTheThreeShapesOfTheSignIn) {
  struct Case {
    const char* name;
    AuthState state;
    DesktopIdentity identity;
  };
  const Case cases[] = {
      {"signed out", AuthState{}, DesktopIdentity{}},
      {"token stored, no session yet",
       AuthState{.session = std::nullopt, .install_id = std::nullopt, .signed_in = true},
       DesktopIdentity{.user_id = "", .install_id = "", .signed_in = true}},
      {"install id without a session is not shown",
       AuthState{.session = std::nullopt, .install_id = "inst", .signed_in = true},
       DesktopIdentity{.user_id = "", .install_id = "", .signed_in = true}},
      {"signed in", AuthState{.session = session_of("user-1"), .install_id = "inst", .signed_in = true},
       DesktopIdentity{.user_id = "user-1", .install_id = "inst", .signed_in = true, .admin_enabled = true}},
      {"a session counts as signed in whatever the flag says",
       AuthState{.session = session_of(" user-1 "), .install_id = std::nullopt, .signed_in = false},
       DesktopIdentity{.user_id = " user-1 ", .install_id = "", .signed_in = true, .admin_enabled = true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktop_auth_status_view(c.state), c.identity) << c.name;
  }
}

TEST(DesktopIdentitySnapshot, WaitsForAWriterAndSeesItsChange) {
  rt::Runtime runtime(2);
  runtime.start();
  DesktopAuth auth(nullptr);
  auto take_write = [&]() -> boost::asio::awaitable<std::optional<DesktopAuth::WriteAccess>> {
    co_return co_await auth.write_auth_state();
  };
  auto writer = rt::block_on(runtime.executor(), take_write());
  auto reading = rt::spawn(runtime.executor(), "snapshot", desktop_identity_snapshot(auth));
  writer->state().session = session_of("user-2");
  writer->state().signed_in = true;
  EXPECT_FALSE(reading.is_finished()) << "the read side waits while the writer holds the lock";
  { auto released = std::move(writer); }
  auto identity = reading.blocking_join();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->user_id, "user-2");
  EXPECT_TRUE(identity->signed_in);
}

}  // namespace
}  // namespace tolv::desktop_auth
