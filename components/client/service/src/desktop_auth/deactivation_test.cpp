/*
 * Tests the sign-out deactivation against a fake messaging backend whose recorded calls show which
 * of the record, remove, clear and owner steps ran, in order. Before desktop messaging hands over
 * its target nothing changes. Afterwards the identity generation grows by one and only the
 * messaging channel shows the same user signed out. A table of cases varies session, store and
 * failure flags, and a fake clock checks the two-second bound.
 */
#include "desktop_auth/deactivation.hpp"

#include <gtest/gtest.h>

#include "desktop_auth/desktop_auth_test_support.hpp"
#include "logging/capture.hpp"

namespace tolv::desktop_auth {
namespace {

using namespace std::chrono_literals;

class Deactivation : public test::AuthFixture {
 protected:
  std::shared_ptr<test::FakeMessagingDeactivation> messaging = std::make_shared<test::FakeMessagingDeactivation>();
  // The store handed over in the tests; the fake only echoes what it is asked to do.
  const desktop_messaging::DeactivationStore target{.path = "/data/deactivations.sqlite",
                                                    .messaging_scope = "prod:key"};
};

// No set_deactivation_target call here, so deactivation_enabled stays false: the generation stays
// 0 and the watch sees no change.
TEST_F(Deactivation, DoesNothingUntilDesktopMessagingStarted) {
  auto auth = make_auth(signed_in_state("user-1", in(60)));
  auto watch = auth->messaging_watch().subscribe();
  run(deactivate_desktop_messaging(*auth));
  EXPECT_EQ(auth->identity_generation().load(), 0u);
  EXPECT_FALSE(watch.has_changed());
}

TEST_F(Deactivation, RecordsRemovesAndClearsForTheOutgoingUser) {
  struct Case {
    const char* name;
    bool session;
    bool store;
    bool store_fails;
    bool removal_fails;
    std::optional<std::string> owner;
    std::vector<std::string> calls;
    std::size_t deferred;
  };
  // `calls` is the fake's exact call sequence; `deferred` counts the WARN expected, which occurs
  // only when the store fails.
  const Case cases[] = {
      {"signed in",
       true,
       true,
       false,
       false,
       std::nullopt,
       {"record user-1 0000000000000001", "remove user-1 https://api.test", "clear user-1 0000000000000001 receipt-1"},
       0},
      {"removal refused: the record stays",
       true,
       true,
       false,
       true,
       std::nullopt,
       {"record user-1 0000000000000001", "remove user-1 https://api.test"},
       0},
      {"store down: the removal still goes",
       true,
       true,
       true,
       false,
       std::nullopt,
       {"record user-1 0000000000000001", "remove user-1 https://api.test"},
       1},
      {"no store handed over", true, false, false, false, std::nullopt, {"remove user-1 https://api.test"}, 0},
      {"no session: the device's owner", false, true, false, false, "user-0", {"take owner 0000000000000001"}, 0},
      {"no session and no owner", false, true, false, false, std::nullopt, {"take owner 0000000000000001"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto auth = make_auth(c.session ? signed_in_state("user-1", in(60)) : AuthState{});
    auto fake = std::make_shared<test::FakeMessagingDeactivation>();
    fake->store_fails = c.store_fails;
    fake->removal_fails = c.removal_fails;
    fake->owner = c.owner;
    // Passing none keeps the earlier store, and a fresh auth has none, so "no store handed over"
    // sends only the removal.
    auth->set_deactivation_target(c.store ? std::optional(target) : std::nullopt, fake);
    // Applied first so both watch channels hold the identity the deactivation then marks signed
    // out.
    apply_desktop_session(*auth, c.session ? signed_in_state("user-1", in(60)) : AuthState{});
    auto watch = auth->messaging_watch().subscribe();
    const DesktopIdentity before = watch.borrow();
    logging::CaptureSink capture(logging::Level::kWarn);

    run(deactivate_desktop_messaging(*auth));

    EXPECT_EQ(auth->identity_generation().load(), 1u);
    EXPECT_TRUE(watch.has_changed());
    DesktopIdentity signed_out = before;
    signed_out.signed_in = false;
    EXPECT_EQ(watch.borrow(), signed_out) << "the same user, no longer signed in";
    // Deactivation must leave the status channel unchanged; only the messaging channel moves.
    EXPECT_EQ(auth->status_watch().borrow(), before) << "the status channel is the caller's to publish";
    EXPECT_EQ(fake->calls(), c.calls);
    EXPECT_EQ(capture.find("desktop messaging deactivation deferred").size(), c.deferred);
    EXPECT_EQ(capture.events().size(), c.deferred) << "nothing else is logged";
  }
}

TEST_F(Deactivation, AnUnansweredRemovalIsGivenUpAfterTwoSeconds) {
  auto auth = make_auth(signed_in_state("user-1", in(60)));
  messaging->removal_hangs = true;
  auth->set_deactivation_target(target, messaging);
  logging::CaptureSink capture(logging::Level::kWarn);
  auto deactivating = spawn(deactivate_desktop_messaging(*auth));
  // Waiting for one sleeper makes sure the timeout is armed before the clock moves; advancing
  // earlier would not expire it.
  state::test::wait_until([&] { return clock->sleepers() == 1; }, "deactivation waiting");
  // 1999 ms keeps the removal pending; the next 1 ms reaches the 2 s bound.
  clock->advance(1999ms);
  EXPECT_FALSE(deactivating.is_finished());
  clock->advance(1ms);
  state::test::take(deactivating);
  EXPECT_EQ(messaging->calls(),
            (std::vector<std::string>{"record user-1 0000000000000001", "remove user-1 https://api.test"}));
  // A timed-out removal logs nothing, and with no clear call its record stays pending.
  EXPECT_TRUE(capture.events().empty());
}

}  // namespace
}  // namespace tolv::desktop_auth
