/*
 * Tests GeoLookupClient against three local HTTP servers, scripted per path and standing for the
 * primary, fallback and destination services. A manual clock means cache lifetimes and time limits
 * move only when a test advances them. where runs one destination lookup to completion, ask starts
 * one beside the test and returns a future, and total_requests sums the requests all three servers
 * received. The tests check answers, cache hits (through request counts), and log lines collected
 * by CaptureSink.
 */
#include "ui_data/geo_client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "control_plane/testing/fake_control_plane.hpp"
#include "logging/capture.hpp"
#include "rt/test_support.hpp"
#include "state/clock.hpp"
#include "state/state_test_support.hpp"
#include "tls/http_client.hpp"

namespace tolv::ui_data {
namespace {

using control_plane::testing::FakeControlPlane;
using control_plane::testing::ScriptedReply;
using namespace std::chrono_literals;

// The expected result turns this org value, with its "AS" number and extra spaces, into "Example
// Net".
constexpr std::string_view kPrimaryBody =
    R"({"ip":"203.0.113.9","city":"Berlin","region":"Land Berlin","country_name":"Germany",)"
    R"("org":"AS64500  Example   Net","latitude":52.5,"longitude":13.4})";
// isp is empty here, so the client is expected to use org instead.
constexpr std::string_view kFallbackBody =
    R"({"status":"success","query":"203.0.113.7","city":"Paris","regionName":"IDF","country":"France",)"
    R"("isp":"","org":"AS64500 Example Net","lat":48.8,"lon":2.3})";

// fmt writes the bool as true or false, which keeps the JSON valid. The city's surrounding spaces
// are expected to be trimmed.
std::string destination_body(std::string_view ip, bool success = true, double latitude = 37.4) {
  return fmt::format(R"({{"ip":"{}","success":{},"city":" Mountain View ","region":"California",)"
                     R"("country":"United States","latitude":{},"longitude":-122.1}})",
                     ip, success, latitude);
}

class GeoClientTest : public ::testing::Test {
 protected:
  // A client with empty caches over the three fakes.
  std::shared_ptr<GeoLookupClient> fresh_client(std::optional<std::string> fallback_origin = std::nullopt) {
    // fallback_origin lets a test point the fallback at an address where nothing listens.
    return std::make_shared<GeoLookupClient>(
        GeoServiceOrigins{primary.base_url(), fallback_origin.value_or(fallback.base_url()), destination.base_url()},
        tls::new_http_client(), std::string("tolv-service/tolv-ui"), clock, stop);
  }

  std::optional<GeoLookupResult> user() { return runtime.run(client->lookup_user_geo()); }
  std::optional<DestinationGeo> where(std::string addr) {
    // A lambda without captures whose parameters are copied into the coroutine frame, so the
    // client and the address outlive this expression; captures would not.
    return runtime.run([](std::shared_ptr<GeoLookupClient> c, std::string a)
                           -> boost::asio::awaitable<std::optional<DestinationGeo>> {
      co_return co_await c->lookup_destination_geo(a);
    }(client, std::move(addr)));
  }
  // A lookup running beside the test's own calls.
  std::future<std::optional<DestinationGeo>> ask(std::string addr) {
    // Runs on the runtime's executor beside the test thread, so several lookups can be in flight
    // at once.
    return rt::detail::start_for_future(runtime.ex(), [](std::shared_ptr<GeoLookupClient> c, std::string a)
                                                          -> boost::asio::awaitable<std::optional<DestinationGeo>> {
      co_return co_await c->lookup_destination_geo(a);
    }(client, std::move(addr)));
  }
  std::size_t total_requests() const {
    return primary.requests().size() + fallback.requests().size() + destination.requests().size();
  }

  rt::test::TestRuntime runtime;
  FakeControlPlane primary;
  FakeControlPlane fallback;
  FakeControlPlane destination;
  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  rt::CancellationToken stop;
  // Tests that need empty caches replace this with fresh_client().
  std::shared_ptr<GeoLookupClient> client = fresh_client();
};

TEST_F(GeoClientTest, UserLocationFromThePrimaryIsCachedForEveryLaterCaller) {
  primary.script("GET", "/json/", ScriptedReply{.body = std::string(kPrimaryBody)});
  const auto found = user();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (GeoLookupResult{.ip = "203.0.113.9",
                                     .city = "Berlin",
                                     .region = "Land Berlin",
                                     .country = "Germany",
                                     .isp = "Example Net",
                                     .latitude = 52.5,
                                     .longitude = 13.4}));
  EXPECT_EQ(primary.requests().at(0).header("User-Agent"), "tolv-service/tolv-ui");

  // A fresh token never fires, so the race ends with the cached location.
  const auto outcome = runtime.run(client->lookup_user_geo_until(rt::CancellationToken{}));
  EXPECT_FALSE(outcome.cancelled);
  EXPECT_EQ(outcome.location, found);
  EXPECT_EQ(user(), found);
  // The three later calls were all served from user_cache_.
  EXPECT_EQ(total_requests(), 1U) << "answered from memory after the first success";
}

TEST_F(GeoClientTest, PrimaryFailuresAskTheFallbackAndLogWhy) {
  struct Case {
    std::string name;
    ScriptedReply primary_reply;
    std::optional<std::string> message;  // debug event of the primary
    std::string field;
    std::string text;
  };
  // 65 KiB is past the 64 KiB kGeoBodyLimit; it is tried with a declared length and chunked.
  const std::string big(65 * 1024, ' ');
  // The first five cases log one line about the primary. The last two lack a coordinate or the IP,
  // which the client refuses without logging.
  const Case cases[] = {
      {"error true", {.body = R"({"error":true,"reason":"RateLimited"})"}, "geo: ipapi returned error", "reason",
       "RateLimited"},
      {"503", {.status = 503, .body = "busy"}, "geo: ipapi non-2xx", "status", "503 Service Unavailable"},
      {"trailing", {.body = "{}x"}, "geo: ipapi json decode failed", "error", "trailing characters at line 1 column 3"},
      {"65 KiB", {.body = "{}" + big}, "geo: ipapi json decode failed", "error", "response body exceeds 65536 bytes"},
      {"65 KiB streamed", {.body = "{}" + big, .chunked = true}, "geo: ipapi json decode failed", "error",
       "response body exceeds 65536 bytes"},
      {"no latitude", {.body = R"({"ip":"203.0.113.9","longitude":1})"}, std::nullopt, "", ""},
      {"empty ip", {.body = R"({"ip":"","latitude":1,"longitude":1})"}, std::nullopt, "", ""},
  };
  fallback.script("GET", "/json/", ScriptedReply{.body = std::string(kFallbackBody)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client per case, since a found location would otherwise be cached and the primary
    // never asked again.
    client = fresh_client();
    primary.clear_requests();
    fallback.clear_requests();
    primary.script("GET", "/json/", c.primary_reply);
    logging::CaptureSink capture;
    const auto found = user();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->ip, "203.0.113.7");
    EXPECT_EQ(found->region, "IDF");
    EXPECT_EQ(found->isp, "Example Net") << "org stands in for an empty isp";
    EXPECT_EQ(fallback.requests().size(), 1U);
    const auto events = capture.events();
    if (!c.message) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    // One event only: the fallback succeeds and logs nothing.
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].message, *c.message);
    EXPECT_EQ(events[0].target, kTarget);
    EXPECT_EQ(events[0].field(c.field), c.text);
  }
}

TEST_F(GeoClientTest, FallbackAnswersThatFailAreNotCached) {
  // The primary fails with 404 on every pass, so each case reaches the fallback.
  primary.script("GET", "/json/", ScriptedReply{.status = 404});
  const std::string big(65 * 1024, ' ');
  struct Case {
    std::string body;
    std::optional<std::string> logged;  // the fallback's own line
  };
  // The first four answers are refused silently. The last two cannot be read (past 64 KiB, or cut
  // short) and log a decode failure.
  const Case cases[] = {
      {R"({"status":"Success","query":"1.2.3.4","lat":1,"lon":1})", std::nullopt},
      {R"({"status":"fail","query":"1.2.3.4","lat":1,"lon":1})", std::nullopt},
      {R"({"status":"success","query":"","lat":1,"lon":1})", std::nullopt},
      {R"({"status":"success","query":"1.2.3.4","lat":null,"lon":1})", std::nullopt},
      {R"({"status":"success","query":"1.2.3.4","lat":1,"lon":1})" + big, "geo: ip-api json decode failed"},
      {R"({"status":"success","query":"1.2.3.4",)", "geo: ip-api json decode failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    fallback.script("GET", "/json/", ScriptedReply{.body = c.body, .chunked = true});
    fallback.clear_requests();
    logging::CaptureSink capture;
    // The same client throughout: each case still asks the fallback, which shows no failure was
    // cached.
    EXPECT_FALSE(user());
    EXPECT_EQ(fallback.requests().size(), 1U);
    EXPECT_EQ(capture.find("geo: ipapi non-2xx").size(), 1U);
    if (c.logged) {
      EXPECT_EQ(capture.find(*c.logged).size(), 1U);
    }
    EXPECT_EQ(capture.events().size(), c.logged ? 2U : 1U) << "an answer the service gives is no failed request";
  }
  fallback.script("GET", "/json/", ScriptedReply{.body = std::string(kFallbackBody)});
  EXPECT_TRUE(user()) << "nothing was cached after the failures";
}

TEST_F(GeoClientTest, FallbackTransportFailureIsLogged) {
  primary.script("GET", "/json/", ScriptedReply{.status = 500});
  // Nothing listens on port 1: the connection is refused.
  client = fresh_client("http://127.0.0.1:1");
  logging::CaptureSink capture;
  EXPECT_FALSE(user());
  EXPECT_EQ(capture.find("geo: ip-api request failed").size(), 1U);
}

TEST_F(GeoClientTest, CancelledTokenEndsTheTelemetryForm) {
  // A primary that never answers, so only the already-cancelled token can end the race.
  primary.script("GET", "/json/", ScriptedReply{.no_answer = true});
  rt::CancellationToken token;
  token.cancel();
  const auto outcome = runtime.run(client->lookup_user_geo_until(token));
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_FALSE(outcome.location);
}

TEST_F(GeoClientTest, DestinationAddressesThatAreNotLookedUpSendNothing) {
  // Refused: no port, leading or trailing spaces, a private IPv4 address, a link-local IPv6
  // address, a zone index, and the empty string.
  for (const char* addr : {"8.8.8.8", " 8.8.8.8:1", "8.8.8.8:1 ", "192.168.1.20:27015", "[fe80::1]:1",
                           "[2606:4700::1111%1]:1", ""}) {
    EXPECT_FALSE(where(addr)) << addr;
  }
  EXPECT_EQ(total_requests(), 0U);
}

TEST_F(GeoClientTest, DestinationFromTheDestinationServiceIsCachedPerAddressForAnHour) {
  destination.script("GET", "/1.1.1.1", ScriptedReply{.body = destination_body("1.1.1.1")});
  const auto found = where("1.1.1.1:1");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (DestinationGeo{.ip = "1.1.1.1",
                                    .city = "Mountain View",
                                    .region = "California",
                                    .country = "United States",
                                    .latitude = 37.4,
                                    .longitude = -122.1}));
  EXPECT_EQ(destination.requests().at(0).target,
            "/1.1.1.1?fields=ip,success,city,region,country,latitude,longitude");
  // The cache key is the IP alone, so a different port hits the same entry.
  EXPECT_EQ(where("1.1.1.1:27015"), found) << "another port, the same entry";
  // 3599 s is still before the entry's deadline.
  clock->advance(3599s);
  EXPECT_EQ(where("1.1.1.1:2"), found);
  EXPECT_EQ(total_requests(), 1U);
  // At 3600 s the deadline equals now, and the join purges the entry.
  clock->advance(1s);
  EXPECT_EQ(where("1.1.1.1:2"), found);
  EXPECT_EQ(total_requests(), 2U) << "asked again once the hour is up";
}

TEST_F(GeoClientTest, RefusedDestinationAnswersFallBackToThePrimary) {
  struct Case {
    std::string name;
    ScriptedReply reply;
  };
  const Case cases[] = {
      {"success false", {.body = destination_body("8.8.8.8", false)}},
      {"other ip", {.body = destination_body("8.8.4.4")}},
      {"latitude 91", {.body = destination_body("8.8.8.8", true, 91)}},
      {"404", {.status = 404, .body = destination_body("8.8.8.8")}},
      {"string latitude", {.body = R"({"ip":"8.8.8.8","success":true,"latitude":"1","longitude":1})"}},
      {"65 KiB", {.body = destination_body("8.8.8.8") + std::string(65 * 1024, ' ')}},
  };
  primary.script("GET", "/8.8.8.8/json/",
                 ScriptedReply{.body = R"({"ip":"8.8.8.8","city":"Ashburn","latitude":39,"longitude":-77.5})"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client = fresh_client();
    primary.clear_requests();
    destination.script("GET", "/8.8.8.8", c.reply);
    const auto found = where("8.8.8.8:27015");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->city, "Ashburn");
    EXPECT_EQ(primary.requests().size(), 1U);
  }
  // A 3xx is no refusal: its body is read like any other.
  destination.script("GET", "/8.8.8.8", ScriptedReply{.status = 302, .body = destination_body("8.8.8.8")});
  client = fresh_client();
  primary.clear_requests();
  EXPECT_EQ(where("8.8.8.8:1")->city, "Mountain View");
  EXPECT_TRUE(primary.requests().empty());
}

TEST_F(GeoClientTest, FailedDestinationIsRememberedForAMinuteAndV6AnswersInStandardForm) {
  // The destination service refuses (success false), and the primary answers for another IP, which
  // the check refuses, so the lookup fails after two requests.
  destination.script("GET", "/2606:4700::1111", ScriptedReply{.body = destination_body("2606:4700:0:0:0:0:0:1111", false)});
  primary.script("GET", "/2606:4700::1111/json/", ScriptedReply{.body = R"({"ip":"2606:4700::1112","latitude":1,"longitude":1})"});
  EXPECT_FALSE(where("[2606:4700::1111]:443"));
  EXPECT_EQ(total_requests(), 2U);
  // 30 s into the 60 s failure lifetime: still cached, with no new request.
  clock->advance(30s);
  EXPECT_FALSE(where("[2606:4700::1111]:443"));
  EXPECT_EQ(total_requests(), 2U);
  // 61 s in total: the failure has expired.
  clock->advance(31s);
  destination.script("GET", "/2606:4700::1111", ScriptedReply{.body = destination_body("2606:4700:0:0:0:0:0:1111")});
  // Another spelling of the same address shares its cache key; the answer's IP comes back in
  // compressed form.
  const auto found = where("[2606:4700:0::1111]:1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ip, "2606:4700::1111");
  EXPECT_EQ(total_requests(), 3U);
}

TEST_F(GeoClientTest, SixtyFifthAddressEvictsTheEntryThatExpiresFirst) {
  // One found location (expires in an hour) among failures (a minute each).
  destination.script("GET", "/8.8.8.8", ScriptedReply{.body = destination_body("8.8.8.8")});
  ASSERT_TRUE(where("8.8.8.8:1"));
  // No 9.9.9.i is scripted on either service, so each fails after two requests and is cached for a
  // minute. The 100 ms steps give each a later deadline.
  for (int i = 1; i <= 63; ++i) {
    EXPECT_FALSE(where(fmt::format("9.9.9.{}:1", i)));
    clock->advance(100ms);
  }
  const std::size_t before = total_requests();
  EXPECT_FALSE(where("9.9.9.64:1"));  // the 65th: evicts 9.9.9.1
  EXPECT_EQ(total_requests(), before + 2);
  EXPECT_FALSE(where("9.9.9.2:1"));
  EXPECT_TRUE(where("8.8.8.8:1"));
  EXPECT_EQ(total_requests(), before + 2) << "9.9.9.2 and 8.8.8.8 stayed";
  // Asked again with two requests, since its entry was the one evicted.
  EXPECT_FALSE(where("9.9.9.1:1"));
  EXPECT_EQ(total_requests(), before + 4) << "9.9.9.1 was evicted";

  // Once every failure expired, a found location can be the one evicted first.
  clock->advance(61s);
  for (int i = 1; i <= 63; ++i) {
    destination.script("GET", fmt::format("/7.7.7.{}", i), ScriptedReply{.body = destination_body(fmt::format("7.7.7.{}", i))});
    ASSERT_TRUE(where(fmt::format("7.7.7.{}:1", i)));
  }
  const std::size_t full = total_requests();
  EXPECT_FALSE(where("9.9.9.99:1"));  // 65th: evicts 8.8.8.8, the earliest deadline
  EXPECT_TRUE(where("8.8.8.8:1"));
  EXPECT_EQ(total_requests(), full + 3);
}

// The recipe of a service that answers one address and hangs on every other.
TEST_F(GeoClientTest, LookupsInFlightNeverHoldUpOtherAddressesOrTheCache) {
  destination.script("GET", "/8.8.8.8", ScriptedReply{.body = destination_body("8.8.8.8")});
  // Eleven addresses that no service answers, so only time limits end their lookups.
  std::vector<std::string> hanging = {"9.9.9.9"};
  for (int i = 1; i <= 10; ++i) hanging.push_back(fmt::format("9.9.8.{}", i));
  for (const std::string& ip : hanging) {
    destination.script("GET", "/" + ip, ScriptedReply{.no_answer = true});
    primary.script("GET", "/" + ip + "/json/", ScriptedReply{.no_answer = true});
  }
  const auto finished = [](const auto& call) { return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  // Only against a lost wake-up: an answer from memory takes microseconds.
  const auto answers_soon = [](auto& call) { return call.wait_for(std::chrono::seconds(20)) == std::future_status::ready; };

  ASSERT_TRUE(where("8.8.8.8:27015"));
  auto first = ask("9.9.9.9:27015");
  auto same = ask("9.9.9.9:1");  // the same address: one lookup
  // Three sleepers: the lookup's time limit and each caller's own deadline. The second caller
  // joined the first lookup.
  state::test::wait_until([&] { return clock->sleepers() == 3; }, "the lookup and its two callers wait");
  auto cached = ask("8.8.8.8:27015");
  ASSERT_TRUE(answers_soon(cached)) << "a cached answer waits for no lookup";
  EXPECT_TRUE(cached.get());
  ASSERT_TRUE(destination.wait_for_requests(2));
  EXPECT_EQ(destination.requests_to("GET", "/9.9.9.9").size(), 1U);

  // Ten new addresses at once: three more slots now, the rest wait for one.
  std::vector<std::future<std::optional<DestinationGeo>>> many;
  for (int i = 1; i <= 10; ++i) many.push_back(ask(fmt::format("9.9.8.{}:27015", i)));
  // 16 sleepers: the three from before, ten callers, and the three new lookups' limits. Queued
  // lookups have no limit running yet.
  state::test::wait_until([&] { return clock->sleepers() == 3 + 10 + 3; }, "ten callers and three more lookups wait");
  ASSERT_TRUE(destination.wait_for_requests(5));
  EXPECT_EQ(destination.requests().size(), 2U + 3U) << "8.8.8.8, 9.9.9.9 and three of the ten";
  EXPECT_FALSE(finished(first));
  EXPECT_FALSE(finished(many[9]));

  // Each lookup ends at its own limit; every caller within one limit of its call.
  clock->advance(kDestinationLookupTimeLimit);
  ASSERT_TRUE(answers_soon(first));
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(same.get());
  // Queued callers reach their call time plus limit plus slack and give up, although their lookups
  // still run.
  clock->advance(kDestinationAnswerSlack);
  for (auto& call : many) {
    ASSERT_TRUE(answers_soon(call));
    EXPECT_FALSE(call.get());
  }
  // The timed-out lookup counted as asked, so its failure is cached.
  EXPECT_FALSE(where("9.9.9.9:2")) << "the timed-out lookup is remembered as a failure";
  EXPECT_EQ(destination.requests_to("GET", "/9.9.9.9").size(), 1U);
}

TEST_F(GeoClientTest, AStopEndsEveryDestinationLookupWithoutAnAnswer) {
  // Five addresses a server never answers: four lookups under way, one waiting for a slot.
  // The clock stays still, so only the stop can end their callers' waits.
  std::vector<std::future<std::optional<DestinationGeo>>> calls;
  for (int i = 1; i <= 5; ++i) {
    destination.script("GET", fmt::format("/9.9.8.{}", i), ScriptedReply{.no_answer = true});
    calls.push_back(ask(fmt::format("9.9.8.{}:27015", i)));
  }
  // Four requests mean every slot is busy and the fifth address is queued.
  ASSERT_TRUE(destination.wait_for_requests(kDestinationLookupSlots));
  // Each race ends on its stop branch and caches nothing. The first lookup to settle starts the
  // fifth, which sees the stop and sends no request.
  stop.cancel();
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "only a hang takes this long";
    EXPECT_FALSE(call.get());
  }
  // A new address after the stop takes a free slot but sends nothing.
  EXPECT_FALSE(where("9.9.8.6:27015")) << "asked after the stop";
  EXPECT_EQ(destination.requests().size(), kDestinationLookupSlots) << "none starts after the stop";
  // The stop ended the lookups before the primary was asked.
  EXPECT_EQ(primary.requests().size(), 0U);
}

TEST_F(GeoClientTest, EachKindOfFailedRequestWarnsOnceThenLogsAtDebug) {
  destination.script("GET", "/8.8.8.8", ScriptedReply{.status = 503});
  // A 503 and then an unreadable body: two kinds of failure in each lookup.
  primary.script("GET", "/8.8.8.8/json/", ScriptedReply{.body = "{"});
  const auto levels = [](const logging::CaptureSink& capture, std::string_view message) {
    std::vector<logging::Level> out;
    for (const auto& e : capture.find(message)) out.push_back(e.level);
    return out;
  };
  logging::CaptureSink capture;
  EXPECT_FALSE(where("8.8.8.8:1"));
  // Expires the cached failure, so the second call repeats both requests.
  clock->advance(61s);  // the failure is asked for again
  EXPECT_FALSE(where("8.8.8.8:1"));
  using L = logging::Level;
  EXPECT_EQ(levels(capture, "geo: ipwho non-2xx"), (std::vector{L::kWarn, L::kDebug}));
  EXPECT_EQ(levels(capture, "geo: ipapi json decode failed"), (std::vector{L::kWarn, L::kDebug}));
  const auto warned = capture.find("geo: ipwho non-2xx").at(0);
  EXPECT_EQ(warned.field("status"), "503 Service Unavailable");
  // The warning counts only itself: nothing was held back before it.
  EXPECT_EQ(warned.field("burst"), "1");
  EXPECT_EQ(warned.target, kTarget);
}

}  // namespace
}  // namespace tolv::ui_data
