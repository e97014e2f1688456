/*
 * Runs the request layer against the fixture's scripted HTTP server. The cases cover the mapping
 * of statuses, size limits, cut-offs and timeouts to error texts, and the headers and URL each
 * request carries. They also check the scope checks on upsert answers and the superseding check
 * that runs once the lock is held. The last case shows that an abandoned DELETE keeps the
 * operation lock held while a GET still completes.
 */
#include "desktop_messaging/requests.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "desktop_messaging/messaging_test_support.hpp"
#include "desktop_messaging/notification_preferences.hpp"
#include "startup_preferences/notification_preference.hpp"

namespace tolv::desktop_messaging {
namespace {

using control_plane::testing::ScriptedReply;
using namespace std::chrono_literals;
namespace asio = boost::asio;

class MessagingRequestTest : public test::MessagingFixture {
 protected:
  // Returns the raw body or error text from execute_messaging_request with no decoding, so each
  // case's expected value is the body itself or an error text.
  std::expected<std::string, std::string> get(const MessagingHttpClient& client) {
    return run([&]() -> asio::awaitable<std::expected<std::string, std::string>> {
      co_return co_await execute_messaging_request(
          client, build_messaging_request(client, tls::HttpMethod::Get, kDeliveriesPath), std::nullopt);
    }());
  }
};

// Every way an answer can fail, for a read; the texts are what the task compares.
TEST_F(MessagingRequestTest, AnswersAndTheirTexts) {
  const auto client = client_for(signed_in());
  const std::string valid = "{\"deliveries\":[]}";
  // Valid JSON padded with spaces to exactly kMaxResponseBytes, showing that the cap rejects only
  // bodies strictly longer than it.
  std::string at_limit = valid + std::string(kMaxResponseBytes - valid.size(), ' ');
  struct Case {
    std::string name;
    ScriptedReply reply;
    std::expected<std::string, std::string> expected;
  };
  // A 302 counts as a rejection because redirects are not followed. "declared" sends the oversized
  // body in one piece while "streamed" sends it chunked, and both must give the limit text. A
  // connection closed after 4 body bytes is a response failure, and a reply delayed past the
  // timeout is a request failure.
  const Case cases[] = {
      {"401", {.status = 401, .body = "{}"}, std::unexpected(std::string(kAuthenticationRejected))},
      {"403", {.status = 403, .body = "{}"}, std::unexpected(std::string(kRequestRejected))},
      {"500", {.status = 500}, std::unexpected(std::string(kRequestRejected))},
      {"302", {.status = 302, .headers = {{"Location", "/elsewhere"}}}, std::unexpected(std::string(kRequestRejected))},
      {"declared past the limit", {.body = std::string(kMaxResponseBytes + 1, ' ')},
       std::unexpected(std::string(kResponseExceedsLimit))},
      {"streamed past the limit", {.body = std::string(kMaxResponseBytes + 1, ' '), .chunked = true},
       std::unexpected(std::string(kResponseExceedsLimit))},
      {"exactly the limit", {.body = at_limit, .chunked = true}, at_limit},
      {"cut off", {.body = valid, .close_after_body_bytes = 4}, std::unexpected(std::string(kResponseFailed))},
      {"silence", {.body = valid, .delay = request_timeout + 500ms}, std::unexpected(std::string(kRequestFailed))},
  };
  for (const auto& c : cases) {
    issuer.script("GET", "/v1/client/messaging/deliveries", c.reply);
    EXPECT_EQ(get(client), c.expected) << c.name;
  }
}

// The DELETE route is scripted with two replies in order: the empty body fails decoding, then "{}"
// decodes and the second delete succeeds.
TEST_F(MessagingRequestTest, EmptyBodiesAreInvalidAnswers) {
  const auto client = client_for(signed_in());
  issuer.script("GET", "/v1/client/messaging/deliveries", ScriptedReply{.body = ""});
  issuer.script("DELETE", "/v1/client/messaging/registration",
                std::vector<ScriptedReply>{{.body = ""}, {.body = "{}"}});
  EXPECT_EQ(run(fetch_messaging_deliveries(client)).error(), kInvalidResponse);
  EXPECT_EQ(run(delete_messaging_registration(client)).error(), kInvalidResponse);
  EXPECT_TRUE(run(delete_messaging_registration(client)));
}

TEST_F(MessagingRequestTest, RequestsCarryTheClientHeadersAndOneSlashBeforeThePath) {
  auto auth_state = signed_in();
  // A base URL with three trailing slashes must produce the same target as the bare one, as
  // checked below.
  auth_state.config->api_base_url = issuer.base_url() + "///";
  issuer.script("GET", "/v1/client/messaging/deliveries", ScriptedReply{.body = "{\"deliveries\":[]}"});
  ASSERT_TRUE(run(fetch_messaging_deliveries(client_for(auth_state))));
  auth_state.config->api_base_url = issuer.base_url();
  ASSERT_TRUE(run(fetch_messaging_deliveries(client_for(auth_state))));
  const auto seen = issuer.requests_to("GET", "/v1/client/messaging/deliveries");
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& request : seen) {
    EXPECT_EQ(request.target, "/v1/client/messaging/deliveries?limit=50");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + auth_state.session->access_token);
    EXPECT_EQ(request.header("X-Corvan-Client-Instance-ID"), "0000000000000001");
    EXPECT_EQ(request.header("X-Corvan-Client-Source"), "service");
    // Length 36 is the hyphenated UUID text form; the two requests must also carry different ids.
    EXPECT_EQ(request.header("X-Corvan-Client-Request-ID").value_or("").size(), 36u);
  }
  EXPECT_NE(seen[0].header("X-Corvan-Client-Request-ID"), seen[1].header("X-Corvan-Client-Request-ID"));
}

TEST_F(MessagingRequestTest, UpsertAnswersAreCheckedForScope) {
  auto auth = make_auth(signed_in());
  // The preference store is empty, which does not matter here because opt_out has enabled false
  // and skips the preference check.
  auto preferences = new_notification_preferences(std::unique_ptr<startup_preferences::NotificationPreferenceStore>());
  const auto client = client_for(signed_in());
  const RegistrationRequest opt_out{std::string(test::kProject), false, "1.2.3", "de-DE", "prod"};
  const ExpectedIdentity expected{std::string(test::kUser), 0, 0};
  struct Case {
    std::string answer;
    std::string_view error;
  };
  // "{}" has no registration, the next two fail the UUID and project checks, and an answer for
  // another user is accepted because the user id is only checked for UUID form.
  const Case cases[] = {
      {"{}", kRegistrationMissing},
      {registration_answer("not-a-uuid"), kRegistrationScopeMismatch},
      {registration_answer(test::kUser, "AnotherProjectKey00000"), kRegistrationScopeMismatch},
      {registration_answer(test::kOtherUser), {}},
  };
  for (const auto& c : cases) {
    issuer.script("PUT", "/v1/client/messaging/registration", ScriptedReply{.body = c.answer});
    auto answered = run(upsert_messaging_registration(client, opt_out, auth, preferences, expected));
    if (c.error.empty()) {
      EXPECT_TRUE(answered) << c.answer;
    } else {
      EXPECT_EQ(answered.error(), c.error) << c.answer;
    }
  }
  const auto sent = issuer.requests_to("PUT", "/v1/client/messaging/registration");
  ASSERT_FALSE(sent.empty());
  // The expected body has no enabled field for the false value.
  EXPECT_EQ(sent[0].body, "{\"project\":\"" + std::string(test::kProject) +
                              "\",\"appVersion\":\"1.2.3\",\"locale\":\"de-DE\",\"environment\":\"prod\"}");
}

// An upsert queued behind the lock while its user signs out is dropped unsent; an
// opt-out goes out whatever the preference says.
TEST_F(MessagingRequestTest, UpsertQueuedBehindASignOutIsSuperseded) {
  auto auth = make_auth(signed_in());
  auto preferences = new_notification_preferences(std::unique_ptr<startup_preferences::NotificationPreferenceStore>());
  const auto client = client_for(signed_in(), auth->operation_lock());
  issuer.script("PUT", "/v1/client/messaging/registration", ScriptedReply{.body = registration_answer()});
  const ExpectedIdentity expected{std::string(test::kUser), 0, 0};

  // Holding the lock queues the upsert; the sign-out below lands before the upsert can take the
  // lock and run its check.
  auto held = auth->operation_lock()->try_lock();
  ASSERT_TRUE(held);
  auto upsert = spawn(upsert_messaging_registration(
      client, RegistrationRequest{std::string(test::kProject), false, "1", "", "prod"}, auth, preferences, expected));
  auth->messaging_watch().send_modify([](desktop_auth::DesktopIdentity& identity) { identity.signed_in = false; });
  held->unlock();
  EXPECT_EQ(state::test::take(upsert).error(), kOperationSuperseded);
  // The superseded upsert never reached the server.
  EXPECT_TRUE(issuer.requests_to("PUT", "/v1/client/messaging/registration").empty());

  // Signed in again: an opt-out needs no stored preference, enabling does.
  auth->messaging_watch().send_modify([](desktop_auth::DesktopIdentity& identity) { identity.signed_in = true; });
  // With the store still empty, the opt-out passes the check while the enabling upsert is
  // superseded, since no stored, enabled preference exists.
  EXPECT_TRUE(run(upsert_messaging_registration(
      client, RegistrationRequest{std::string(test::kProject), false, "1", "", "prod"}, auth, preferences, expected)));
  EXPECT_EQ(run(upsert_messaging_registration(client,
                                              RegistrationRequest{std::string(test::kProject), true, "1", "", "prod"},
                                              auth, preferences, expected))
                .error(),
            kOperationSuperseded);
}

// A caller that gives up on its DELETE leaves it running with the lock held; reads never
// wait for that lock.
TEST_F(MessagingRequestTest, AbandonedDeleteKeepsTheLockWhileAGetGoesAhead) {
  // A lock of its own, so try_lock below observes exactly what the DELETE holds.
  auto lock = std::make_shared<rt::Mutex>();
  const auto client = client_for(signed_in(), lock);
  // held keeps the DELETE's answer back until release_held, so the mutation stays in flight.
  issuer.script("DELETE", "/v1/client/messaging/registration", ScriptedReply{.body = "{}", .held = true});
  issuer.script("GET", "/v1/client/messaging/deliveries", ScriptedReply{.body = "{\"deliveries\":[]}"});

  const auto gave_up = run([&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer patience(co_await asio::this_coro::executor, 200ms);
    // Index 1 means the 200ms timer won and the awaiting coroutine was cancelled, while the
    // spawned DELETE task keeps running.
    auto raced = co_await (delete_messaging_registration(client) || patience.async_wait(asio::use_awaitable));
    co_return raced.index() == 1;
  }());
  ASSERT_TRUE(gave_up);
  // Waits until the DELETE has reached the server, so the lock is known to be held by its task.
  ASSERT_TRUE(issuer.wait_for_requests(1));
  EXPECT_FALSE(lock->try_lock());
  // The GET completes while the lock is still held, and the lock remains held afterwards.
  EXPECT_TRUE(run(fetch_messaging_deliveries(client)));
  EXPECT_FALSE(lock->try_lock());

  issuer.release_held();
  // Once the held answer is released, the task finishes and frees the lock, which is polled until
  // try_lock succeeds.
  state::test::wait_until([&] { return lock->try_lock().has_value(); }, "the abandoned DELETE ends");
}

}  // namespace
}  // namespace tolv::desktop_messaging
