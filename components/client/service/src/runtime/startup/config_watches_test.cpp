/*
 * Drives each configuration watch against scripted channels and checks its log lines, pause
 * lengths, read counts and the state left behind. A watch runs until the RecordingSleep's N-th
 * pause cancels its token. So N equals the number of scripted subscriptions that are refused, lag
 * or end. Each scripted subscription is refused, lags, or delivers its items and then ends.
 */
#include "runtime/startup/config_watches.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bypass/bypass.hpp"
#include "logging/capture.hpp"
#include "rt/test_support.hpp"
#include "runtime/startup/config_test_support.hpp"
#include "state/client_core_state.hpp"
#include "state/net.hpp"
#include "state/state_test_support.hpp"

namespace tolv::runtime {
namespace {

using namespace std::chrono_literals;
namespace cp = control_plane;
using testing::RecordingSleep;
using testing::ScriptedEvents;
using Kind = cp::ChaosConfigUpdate::Kind;

// Every test starts with a state for client instance 42, empty scripts and a log capture.
class ConfigWatch : public ::testing::Test {
 protected:
  std::shared_ptr<state::ClientCoreState> state = state::new_client_core_state(42);
  std::shared_ptr<ScriptedEvents> events = std::make_shared<ScriptedEvents>();
  RecordingSleep sleep;
  logging::CaptureSink capture;
  rt::test::TestRuntime runtime;

  // Subscribed at construction, so routing_generation() reads the latest generation after the run.
  state::WatchReceiver<std::uint64_t> routing = state->probing().routing_generation().subscribe();
  std::uint64_t routing_generation() { return routing.borrow(); }
  // Checks one IPv4 address against the trie currently stored in the bypass cell.
  bool bypassed(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return bypass::bypass_contains(*state->packet_path().bypass_ranges().load(), {a, b, c, d});
  }
  std::size_t relay_count() { return state->probing().sdr_relay_catalog().load()->relay_addresses.size(); }

  template <class Watch>
  void run(Watch watch, int sleeps_until_cancel) {
    sleep.cancel_after = sleeps_until_cancel;
    rt::CancellationToken token;
    // The run finishes when the watch returns, which happens at the sleeps_until_cancel-th pause.
    runtime.run(watch(ConfigWatchInputs{events, state, sleep.fn()}, token));
  }
  // Keeps the captured messages in log order, limited to the wanted texts.
  std::vector<std::string> messages(std::initializer_list<std::string_view> wanted) {
    std::vector<std::string> out;
    for (const auto& e : capture.events()) {
      for (auto w : wanted) {
        if (e.message == w) out.push_back(e.message);
      }
    }
    return out;
  }
};

// Trace: subscription 1 is refused (pause 1). Subscription 2 delivers a three-entry list, then an
// empty list, then ends (pause 2). Subscription 3 lags (pause 3). Subscription 4 delivers one list
// and ends (pause 4, which cancels). That gives four pauses of 5000 ms each.
TEST_F(ConfigWatch, BypassListsReplaceTheTrieAndEveryFailureWaitsFiveSeconds) {
  events->bypass.subscriptions = {
      {.refused = std::string("subscribe refused")},
      {.items = {{"10.0.0.0/8", "not-a-cidr", "192.168.1.0/24"}, {}}},
      {.lagged = true},
      {.items = {{"172.16.0.0/12"}}},
  };
  run(watch_bypass_cidrs, 4);

  EXPECT_EQ(*sleep.delays, std::vector<std::chrono::milliseconds>(4, 5000ms)) << "fixed pause, no growth";
  EXPECT_EQ(events->bypass.read_count, 0) << "the bypass watch never reads the current list";
  EXPECT_EQ(messages({"bypass cidr watch start failed", "bypass cidr watch started", "bypass cidrs updated",
                      "bypass cidrs cleared", "bypass cidr watch error"}),
            (std::vector<std::string>{"bypass cidr watch start failed", "bypass cidr watch started",
                                      "bypass cidrs updated", "bypass cidrs cleared", "bypass cidr watch started",
                                      "bypass cidr watch error", "bypass cidr watch started",
                                      "bypass cidrs updated"}));
  EXPECT_EQ(capture.find("bypass cidr watch start failed")[0].field("error"), "subscribe refused");
  const auto updated = capture.find("bypass cidrs updated");
  EXPECT_EQ(updated[0].field("count"), "3") << "malformed entries are counted";
  EXPECT_EQ(capture.find("bypass cidr malformed").size(), 1u);
  // The lagged script pushes two values through a one-slot channel, so one value is lost.
  EXPECT_EQ(capture.find("bypass cidr watch error")[0].field("error"),
            "TOLV API bypass CIDR event stream lagged: 1");
  EXPECT_TRUE(bypassed(172, 16, 3, 4));
  EXPECT_FALSE(bypassed(10, 1, 2, 3)) << "the cleared list emptied the trie before the last list";
  EXPECT_EQ(routing_generation(), 3u) << "two lists and one clear";
}

TEST_F(ConfigWatch, BypassListOfThreeWithOneMalformedStoresTwoPrefixes) {
  events->bypass.subscriptions = {{.items = {{"10.0.0.0/8", "10.0.0.0/33", "192.168.1.0/24"}}}};
  // One subscription that ends, so the first pause cancels.
  run(watch_bypass_cidrs, 1);
  EXPECT_TRUE(bypassed(10, 9, 9, 9));
  EXPECT_TRUE(bypassed(192, 168, 1, 7));
  EXPECT_EQ(state->packet_path().bypass_ranges().load()->prefix_count(), 2u);
}

// The control plane's lists are the sender's word: thousands of malformed
// entries, in one list or the next, are one line.
TEST_F(ConfigWatch, MalformedEntriesOfOneListAndTheNextAreOneLine) {
  cp::BypassCidrs bad;
  for (int i = 0; i < 3000; ++i) bad.push_back("bad-" + std::to_string(i));
  events->bypass.subscriptions = {{.items = {bad}}, {.items = {bad}}};
  // Each of the two subscriptions ends after its list: pause 1 leads to a resubscription and pause
  // 2 cancels.
  run(watch_bypass_cidrs, 2);
  const auto lines = capture.find("bypass cidr malformed");
  // The limiter is shared by both lists, so 6000 malformed entries produce one line, naming the
  // first entry, with burst 1.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("cidr"), "bad-0");
  EXPECT_EQ(lines[0].field("burst"), "1");
  // Each list still counts as an update even though none of its entries parsed.
  EXPECT_EQ(capture.find("bypass cidrs updated").size(), 2u);
}

// Builds a valid update at the given revision, with only a client-outbound independent loss
// percentage and no paths.
cp::ChaosConfigUpdate loaded(std::uint64_t revision, std::uint8_t percentage) {
  state::ChaosSettings s;
  s.revision = revision;
  s.client_outbound_loss_pattern = {state::ChaosLossPatternKind::IndependentPercentage, percentage, 0, 0};
  return cp::ChaosConfigUpdate::valid(s);
}

// Each case runs on a fresh state. The initial read fails, so every event comes from one
// subscription carrying the before events followed by the event under test, and the first pause
// cancels.
TEST_F(ConfigWatch, ChaosEventsFollowTheRevisionRuleOfTheStore) {
  struct Case {
    std::string name;
    std::vector<cp::ChaosConfigUpdate> before;  // applied first, logs ignored
    cp::ChaosConfigUpdate event;
    std::vector<std::string> logged;  // messages of the watch for the event
    std::optional<std::string> applied_field;
    std::uint64_t revision_after;
    bool chaos_empty_after;
  };
  // The revision rule as the cases show it: equal or older valid revisions are ignored silently. A
  // refused 150% loss still leaves revision 4 with no chaos. Invalid at 6 after a clear at 8 logs
  // applied false and leaves revision 8. Unset on an empty store logs nothing.
  const std::vector<Case> cases = {
      {"newer configuration", {}, loaded(3, 5), {"chaos config updated"}, std::nullopt, 3, false},
      {"equal revision is silent", {loaded(3, 5)}, loaded(3, 9), {}, std::nullopt, 3, false},
      {"older revision is silent", {loaded(3, 5)}, loaded(2, 9), {}, std::nullopt, 3, false},
      {"configuration the store refuses", {}, loaded(4, 150), {"chaos config invalid"}, std::nullopt, 4, true},
      {"cleared", {loaded(3, 5)}, cp::ChaosConfigUpdate::cleared(5), {"chaos config cleared"}, std::nullopt, 5, true},
      {"invalid, newer", {}, cp::ChaosConfigUpdate::invalid("Chaos loss pattern kind is empty", 6),
       {"chaos config invalid"}, "true", 6, true},
      {"invalid, old revision", {cp::ChaosConfigUpdate::cleared(8)},
       cp::ChaosConfigUpdate::invalid("Chaos loss pattern kind is empty", 6), {"chaos config invalid"}, "false", 8,
       true},
      {"cleared unversioned when empty", {}, cp::ChaosConfigUpdate::unset(), {}, std::nullopt, 0, true},
      {"cleared unversioned with settings", {loaded(3, 5)}, cp::ChaosConfigUpdate::unset(),
       {"chaos config cleared from unversioned snapshot"}, std::nullopt, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state = state::new_client_core_state(42);
    events = std::make_shared<ScriptedEvents>();
    events->chaos.reads = {std::unexpected(std::string("bootstrap down"))};
    std::vector<cp::ChaosConfigUpdate> items = c.before;
    items.push_back(c.event);
    events->chaos.subscriptions = {{.items = items}};
    capture.clear();
    run(watch_chaos_config, 1);
    auto logged = capture.events();
    // Only the lines of the last event: drop everything up to the last line of `before`.
    std::vector<std::string> watch_lines;
    // Only event lines count; the read-failure and watch-start lines come from the setup.
    for (const auto& e : logged) {
      if (e.target == "tolv_service::runtime" && e.message.starts_with("chaos config") &&
          e.message != "chaos config read failed" && e.message != "chaos config watch started") {
        watch_lines.push_back(e.message);
      }
    }
    // Lines from the before events come first, and skipping them leaves the event's own lines. In
    // the cleared case the log holds "updated" then "cleared": 2 lines minus 1 expected means 1 is
    // skipped.
    const std::size_t before_lines = watch_lines.size() - c.logged.size();
    EXPECT_EQ(std::vector<std::string>(watch_lines.begin() + static_cast<std::ptrdiff_t>(before_lines),
                                       watch_lines.end()),
              c.logged);
    if (c.applied_field) {
      // The applied field reports whether the invalid event's clear passed the revision check.
      EXPECT_EQ(capture.find("chaos config invalid").back().field("applied"), c.applied_field);
    }
    const auto chaos = state->probing().chaos_config().load();
    EXPECT_EQ(chaos->revision, c.revision_after);
    EXPECT_EQ(chaos->empty(), c.chaos_empty_after);
    // Both the read and the subscription carried the state's id 42.
    EXPECT_EQ(events->chaos_client, 42u) << "addressed to this client";
  }
}

// Trace: the initial read loads revision 2. Subscription 1 is refused (pause 1). Subscription 2
// lags (pause 2). Subscription 3 delivers revision 3 and ends (pause 3 cancels).
TEST_F(ConfigWatch, ChaosInitialReadIsLoggedAsLoadedAndNotRepeatedAfterALag) {
  events->chaos.reads = {loaded(2, 5)};
  events->chaos.subscriptions = {{.refused = std::string("no socket")}, {.lagged = true}, {.items = {loaded(3, 7)}}};
  run(watch_chaos_config, 3);
  ASSERT_EQ(capture.find("chaos config loaded").size(), 1u);
  // Revision 2 has no paths and 5% client outbound loss.
  EXPECT_EQ(capture.find("chaos config loaded")[0].field("summary"), "paths=0 | client_outbound_loss=5%");
  EXPECT_EQ(capture.find("chaos config watch start failed")[0].field("error"), "no socket");
  EXPECT_EQ(capture.find("chaos config watch error")[0].field("error"),
            "TOLV API Chaos config event stream lagged: 1");
  EXPECT_EQ(capture.find("chaos config updated")[0].field("revision"), "3");
  // Resubscribing never repeats the initial read.
  EXPECT_EQ(events->chaos.read_count, 1);
  EXPECT_EQ(*sleep.delays, std::vector<std::chrono::milliseconds>(3, 5000ms));
}

// Trace: after subscription 1, read 1 applies two relays as "reconnect". Its items are bad JSON
// (parse failed) and a v8 document with one bad address (applied as "refresh"); the stream ends,
// pause 1. After subscription 2 the read fails, then the stream lags, pause 2. After subscription
// 3 the read is empty (absent), and an empty item clears the catalogue; the stream ends and pause
// 3 cancels.
TEST_F(ConfigWatch, RelayCatalogueIsReadAfterEverySubscriptionAndABadOneKeepsThePrevious) {
  events->relays.reads = {
      cp::RelayCatalogDocument(testing::relay_document({"155.133.1.1", "155.133.1.2"})),
      std::unexpected(std::string("bootstrap 503")),
      cp::RelayCatalogDocument(),
  };
  events->relays.subscriptions = {
      {.items = {cp::RelayCatalogDocument("{not json"),
                 cp::RelayCatalogDocument(testing::relay_document({"155.133.2.1", "bad"}, "v8"))}},
      {.lagged = true},
      {.items = {cp::RelayCatalogDocument()}},
  };
  run(watch_sdr_relay_catalog, 3);

  const auto applied = capture.find("sdr relay catalog applied");
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0].field("event"), "reconnect");
  EXPECT_EQ(applied[0].field("ips"), "2");
  EXPECT_EQ(applied[1].field("event"), "refresh");
  EXPECT_EQ(applied[1].field("relays"), "2");
  EXPECT_EQ(applied[1].field("bad_ip"), "1");
  EXPECT_EQ(applied[1].field("version"), "v8");
  ASSERT_EQ(capture.find("sdr relay catalog parse failed").size(), 1u);
  // The parse error text carries its own prefix.
  EXPECT_TRUE(capture.find("sdr relay catalog parse failed")[0].field("error")->starts_with(
      "sdr relay catalog parse failed: "));
  EXPECT_EQ(capture.find("sdr relay catalog reconnect get failed")[0].field("error"), "bootstrap 503");
  EXPECT_TRUE(capture.contains("sdr relay catalog absent on reconnect"));
  EXPECT_EQ(capture.find("sdr relay catalog watch error")[0].field("error"),
            "TOLV API SDR relay event stream lagged: 1");
  EXPECT_TRUE(capture.contains("sdr relay catalog cleared"));
  EXPECT_EQ(relay_count(), 0u) << "cleared at the end";
  // One read for each of the three subscriptions.
  EXPECT_EQ(events->relays.read_count, 3);
  EXPECT_EQ(routing_generation(), 3u) << "two applied, one cleared";
}

// A stored one-relay catalogue must survive a reconnect read that fails to parse. The empty
// subscription ends at once, and the first pause cancels.
TEST_F(ConfigWatch, RelayCatalogueParseFailureOnReconnectLeavesTheLookup) {
  state::apply_sdr_relay_catalog_document(*state, testing::relay_document({"155.133.1.1"}));
  events->relays.reads = {cp::RelayCatalogDocument("[]")};
  events->relays.subscriptions = {{}};
  run(watch_sdr_relay_catalog, 1);
  EXPECT_EQ(capture.find("sdr relay catalog parse failed on reconnect").size(), 1u);
  EXPECT_EQ(relay_count(), 1u);
}

// The lagged subscription makes the watch log an error and enter its pause. This sleep returns
// only when the token is cancelled.
TEST_F(ConfigWatch, CancellingAWaitingWatchEndsItSilently) {
  events->bypass.subscriptions = {{.lagged = true}};
  rt::CancellationToken token;
  // A sleep that never ends on its own: only the token can end the watch.
  RuntimeSleep forever = [](std::chrono::milliseconds, const rt::CancellationToken& t) -> boost::asio::awaitable<bool> {
    co_await t.cancelled();
    co_return true;
  };
  auto done = std::make_shared<std::atomic<bool>>(false);
  boost::asio::co_spawn(runtime.ex(),
                     [](ConfigWatchInputs in, rt::CancellationToken t,
                        std::shared_ptr<std::atomic<bool>> d) -> boost::asio::awaitable<void> {
                       co_await watch_bypass_cidrs(std::move(in), std::move(t));
                       d->store(true);
                     }(ConfigWatchInputs{events, state, forever}, token, done), boost::asio::detached);
  // Wait until the watch is in its pause before cancelling.
  state::test::wait_until([&] { return capture.contains("bypass cidr watch error"); }, "lag seen");
  const auto lines = capture.events().size();
  // Cancelling must end the watch without logging anything further.
  token.cancel();
  // done is set only after watch_bypass_cidrs has returned.
  state::test::wait_until([&] { return done->load(); }, "watch ended");
  EXPECT_EQ(capture.events().size(), lines);
}

// The expected text reads the window pattern's fields as kind, percentage, period, window, giving
// window=100ms and period=1000ms. The client link has no pattern, so its loss prints the legacy
// 3%; egress jitter stays at its default 0.
TEST(ChaosDescription, PartsJoinedByBars) {
  state::ChaosSettings s;
  s.client_outbound_loss_pattern = {state::ChaosLossPatternKind::PeriodicRandomWindow, 0, 1000, 100};
  state::ChaosPathSettings path;
  path.route_id = 7;
  path.client_link.loss_out = 3;
  path.client_link.latency_out_ms = 20;
  path.client_link.jitter_out_ms = 2;
  path.egress_link.loss_out_pattern = {state::ChaosLossPatternKind::IndependentPercentage, 12, 0, 0};
  path.egress_link.latency_out_ms = 5;
  s.paths.push_back(path);
  EXPECT_EQ(describe_chaos_config(s),
            "paths=1 | client_outbound_loss=random_window(window=100ms,period=1000ms) | 7 loss=3%/12% lat=20/5 "
            "jit=2/0");
  // With no paths and no client outbound pattern, only the path count remains.
  EXPECT_EQ(describe_chaos_config({}), "paths=0");
}

}  // namespace
}  // namespace tolv::runtime
