/*
 * Tests the configuration channels: the order and texts of chaos validation, the relay catalogue's
 * conversion to its snake_case JSON document, which WebSocket messages and polled results get
 * published, lag reporting, the current-value fetches, and the start and stop hand-over of the
 * configuration task. The ConfigChannels fixture raises task_running itself, so no real task
 * starts; tests call handle_config_websocket_message and apply_polled_config directly and read
 * every published item with try_next. The hand-over test instead runs real tasks on a four-thread
 * runtime against a session whose requests fail at once, while a watcher thread records the
 * highest serving_tasks count ever seen.
 */
#include "control_plane/config_events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "control_plane/config_messages.hpp"
#include "control_plane/testing/fake_control_plane.hpp"
#include "corvan_admin_runtime_v1.pb.h"
#include "logging/capture.hpp"
#include "state/state_test_support.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::control_plane {
namespace {

namespace admin = corvan::admin::runtime::v1;
using namespace std::chrono_literals;
using state::test::take;
using state::test::wait_until;
using testing::FakeControlPlane;
using testing::ScriptedReply;
using Kind = ChaosConfigUpdate::Kind;

// ---- chaos validation and catalogue conversion ------------------------------------

TEST(ChaosValidation, ChecksInOrderAndReportsTheFirstFailure) {
  // An empty expected error goes with Valid, because update.error stays empty when validation
  // passes.
  struct Case {
    std::string name;
    std::function<void(admin::ChaosConfig&)> build;
    Kind kind;
    std::string error;
  };
  // Each call adds a new path and returns its client link, so a case that sets two fields on one
  // link calls it once and keeps the pointer.
  auto link = [](admin::ChaosConfig& c) { return c.add_paths()->mutable_client_link(); };
  // Limits these cases show: loss fields accept up to 255 (256 fails), latency and jitter up to
  // 65535 (65536 fails), a loss pattern with no kind set fails, and only the first failure in
  // check order is reported.
  const std::vector<Case> cases = {
      {"loss 200 is in range", [&](auto& c) { link(c)->set_loss_out(200); }, Kind::Valid, ""},
      {"latency out", [&](auto& c) { link(c)->set_latency_out_ms(70000); }, Kind::Invalid,
       "Chaos latency_out_ms too large: 70000"},
      {"loss before latency",
       [&](auto& c) {
         // Both values are too large on one link; the loss error wins, so loss is checked before
         // latency whatever order the fields were set in.
         auto* l = link(c);
         l->set_loss_out(300);
         l->set_latency_out_ms(70000);
       },
       Kind::Invalid, "Chaos loss_out too large: 300"},
      {"loss in", [&](auto& c) { link(c)->set_loss_in(256); }, Kind::Invalid, "Chaos loss_in too large: 256"},
      {"latency in", [&](auto& c) { link(c)->set_latency_in_ms(65536); }, Kind::Invalid,
       "Chaos latency_in_ms too large: 65536"},
      {"jitter out", [&](auto& c) { link(c)->set_jitter_out_ms(65536); }, Kind::Invalid,
       "Chaos jitter_out_ms too large: 65536"},
      {"jitter in at the limit", [&](auto& c) { link(c)->set_jitter_in_ms(65535); }, Kind::Valid, ""},
      {"kindless pattern", [&](auto& c) { link(c)->mutable_loss_in_pattern(); }, Kind::Invalid,
       "Chaos loss pattern kind is empty"},
      {"independent percentage",
       [&](auto& c) { link(c)->mutable_loss_out_pattern()->set_independent_percentage(256); }, Kind::Invalid,
       "Chaos independent percentage too large: 256"},
      {"numbers before patterns",
       [&](auto& c) {
         // The kindless pattern alone would fail, yet the jitter error is reported, so a link's
         // numeric fields are checked before its patterns.
         auto* l = link(c);
         l->mutable_loss_out_pattern();
         l->set_jitter_in_ms(70000);
       },
       Kind::Invalid, "Chaos jitter_in_ms too large: 70000"},
      {"client link before egress link",
       [&](auto& c) {
         // The egress link is set first and also fails, but the client link's 998 is reported:
         // within a path the client link is checked first.
         auto* p = c.add_paths();
         p->mutable_egress_link()->set_loss_out(999);
         p->mutable_client_link()->set_loss_in(998);
       },
       Kind::Invalid, "Chaos loss_in too large: 998"},
      {"first path first",
       [&](auto& c) {
         // Two failing paths: the error of the first path added is the one returned.
         c.add_paths()->mutable_client_link()->set_loss_out(301);
         c.add_paths()->mutable_client_link()->set_loss_out(302);
       },
       Kind::Invalid, "Chaos loss_out too large: 301"},
      {"outbound pattern after the paths",
       [&](auto& c) {
         // The kindless outbound pattern would fail on its own (see the last case), yet the path's
         // loss 400 is reported, so all paths are checked before the config-level outbound
         // pattern.
         c.mutable_client_outbound_loss_pattern();
         link(c)->set_loss_out(400);
       },
       Kind::Invalid, "Chaos loss_out too large: 400"},
      {"outbound pattern kindless", [&](auto& c) { c.mutable_client_outbound_loss_pattern(); }, Kind::Invalid,
       "Chaos loss pattern kind is empty"},
  };
  // Every case uses revision 9; only Invalid results carry it in update.revision, while a Valid
  // one keeps its revision inside settings.
  for (const auto& c : cases) {
    admin::ChaosConfig config;
    c.build(config);
    const ChaosConfigUpdate update = validate_chaos_config(9, &config);
    EXPECT_EQ(update.kind, c.kind) << c.name;
    EXPECT_EQ(update.error, c.error) << c.name;
    if (c.kind == Kind::Invalid) {
      EXPECT_EQ(update.revision, 9u) << c.name;
    }
  }
}

TEST(ChaosValidation, ConvertsEveryFieldAndTheAbsentCases) {
  admin::ChaosConfig config;
  auto* path = config.add_paths();
  path->set_route_id(44);
  path->set_ingress_addr("not parsed");
  path->set_entry_addr("10.0.0.1:7000");
  auto* l = path->mutable_client_link();
  l->set_loss_out(1);
  l->set_loss_in(2);
  l->set_latency_out_ms(3);
  l->set_latency_in_ms(4);
  l->set_jitter_out_ms(5);
  l->set_jitter_in_ms(6);
  l->mutable_loss_out_pattern()->set_independent_percentage(7);
  // A period of 4000000000 ms still validates, so the 65535 limit of the link's millisecond fields
  // does not apply to a pattern's period.
  l->mutable_loss_in_pattern()->mutable_periodic_random_window()->set_period_ms(4000000000u);
  l->mutable_loss_in_pattern()->mutable_periodic_random_window()->set_window_ms(9);
  config.mutable_client_outbound_loss_pattern()->set_independent_percentage(255);

  const ChaosConfigUpdate update = validate_chaos_config(12, &config);
  ASSERT_EQ(update.kind, Kind::Valid) << update.error;
  // Field order: loss out and in, latency out and in, jitter out and in, then the out and in
  // patterns as {kind, percentage, period, window}; members a pattern kind does not use stay 0.
  state::ChaosLinkSettings client{1, 2, 3, 4, 5, 6, {state::ChaosLossPatternKind::IndependentPercentage, 7, 0, 0},
                                  {state::ChaosLossPatternKind::PeriodicRandomWindow, 0, 4000000000u, 9}};
  // The path holds the route id, the ingress and entry texts unparsed, the client link and an
  // empty egress link; then the outbound pattern, and last revision 12 inside the settings.
  const state::ChaosSettings expected{
      {{44, "not parsed", "10.0.0.1:7000", client, {}}},
      {state::ChaosLossPatternKind::IndependentPercentage, 255, 0, 0},
      12};
  EXPECT_EQ(update.settings, expected);

  // A null config with a nonzero revision becomes Cleared carrying it; with revision 0 it becomes
  // Unset.
  EXPECT_EQ(validate_chaos_config(7, nullptr), ChaosConfigUpdate::cleared(7));
  EXPECT_EQ(validate_chaos_config(0, nullptr), ChaosConfigUpdate::unset());
}

// The document uses snake_case keys; relay a shows that a missing port range is written as from 0,
// to 0 and a missing desc is left out.
TEST(RelayCatalogConversion, PortLimitsAndDocumentForm) {
  api::v1::SdrRelayCatalog catalog;
  catalog.set_source("valve");
  catalog.set_version("v3");
  catalog.set_fetched_at("2024-05-01T00:00:00Z");
  auto* a = catalog.add_relays();
  a->set_pop("fra");
  a->set_ipv4("1.2.3.4");
  a->set_cidr("1.2.3.0/24");
  auto* b = catalog.add_relays();
  b->set_pop("ams");
  b->set_desc("Amsterdam");
  b->set_ipv4("5.6.7.8");
  b->set_cidr("5.6.7.0/24");
  b->mutable_port_range()->set_from(27015);
  b->mutable_port_range()->set_to(27060);
  const auto document = convert_sdr_relay_catalog(catalog);
  ASSERT_TRUE(document) << document.error();
  EXPECT_EQ(*document,
            R"({"source":"valve","version":"v3","fetched_at":"2024-05-01T00:00:00Z","relays":[)"
            R"({"pop":"fra","ipv4":"1.2.3.4","cidr":"1.2.3.0/24","port_range":{"from":0,"to":0}},)"
            R"({"pop":"ams","desc":"Amsterdam","ipv4":"5.6.7.8","cidr":"5.6.7.0/24","port_range":{"from":27015,"to":27060}}]})");

  // The port limit is 65535; 70000 in `to` fails.
  b->mutable_port_range()->set_to(70000);
  EXPECT_EQ(convert_sdr_relay_catalog(catalog).error(), "sdr relay port range to too large: 70000");
  // With both ends now too large, the error names `from`.
  b->mutable_port_range()->set_from(65536);
  EXPECT_EQ(convert_sdr_relay_catalog(catalog).error(), "sdr relay port range from too large: 65536")
      << "from is tested first";
}

// ---- channels, messages and the poll's apply ---------------------------------------

class ConfigChannels : public state::test::ClockedStateFixture {
 protected:
  // Spawns the awaitable on the fixture's executor and blocks until it yields its result.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto handle = spawn(std::move(task));
    return take(handle);
  }
  template <class T>
  static std::vector<std::expected<T, std::string>> drain(ConfigStream<T>& stream) {
    std::vector<std::expected<T, std::string>> out;
    while (auto item = stream.try_next()) out.push_back(std::move(*item));
    return out;
  }
  // As the tests show, the handler answers true for a change event, false for a snapshot and an
  // error for a message it rejects.
  std::expected<bool, std::string> handle(std::string_view text) {
    return handle_config_websocket_message(*events->state(), text, nullptr);
  }

  FakeControlPlane server;
  std::shared_ptr<const ApiClient> client = new_api_client(state, true);
  rt::CancellationToken shutdown;
  std::shared_ptr<ConfigEvents> events = start_config_events(client, shutdown);
  // No task may start here: these tests drive the handlers themselves.
  bool no_task = (events->state()->task_running = true);
  ConfigStream<BypassCidrs> bypass = run(events->subscribe_bypass_cidrs());
  ConfigStream<RelayCatalogDocument> relays = run(events->subscribe_sdr_relay_catalog());
  // Client instance 1 is accepted here; instance 2 is refused as another client in a later test.
  ConfigStream<ChaosConfigUpdate> chaos = run(events->subscribe_chaos_config(1)).value();
  // Captures log events so tests can check what was logged when a catalogue is rejected.
  logging::CaptureSink capture;
};

// A bypass change event with one CIDR; its revision is sent as a JSON string.
std::string bypass_change(std::uint64_t revision, std::string cidr) {
  return fmt::format(R"({{"protocolVersion":1,"bypassCidrsChanged":{{"revision":"{}","bypassCidrs":["{}"]}}}})",
                     revision, cidr);
}

// The catalogue revision is always "4"; catalog_member and chaos_member are spliced in as text
// starting with a comma, or left empty to omit that member.
std::string snapshot(std::uint64_t bypass_revision, std::string catalog_member, std::string chaos_member = "") {
  return fmt::format(
      R"({{"protocolVersion":1,"messageId":"m","configSnapshot":{{"bypassCidrsRevision":"{}","bypassCidrs":["10.0.0.0/8"],)"
      R"("sdrRelayCatalogRevision":"4"{}{}}}}})",
      bypass_revision, catalog_member, chaos_member);
}

constexpr std::string_view kGoodCatalog =
    R"(,"sdrRelayCatalog":{"source":"s","version":"1","fetchedAt":"t","relays":[{"pop":"fra","ipv4":"1.2.3.4","cidr":"1.2.3.0/24"}]})";
// Its port range `to` of 70000 exceeds 65535, so this catalogue fails conversion.
constexpr std::string_view kBadCatalog =
    R"(,"sdrRelayCatalog":{"source":"s","version":"1","fetchedAt":"t","relays":[{"pop":"fra","portRange":{"from":1,"to":70000}}]})";
// Chaos revision 7 with no paths, which validates as Valid.
constexpr std::string_view kChaos7 = R"(,"chaosConfig":{"revision":"7","config":{"paths":[]}})";

TEST_F(ConfigChannels, RevisionsDecideWhichChangeEventsPass) {
  // No snapshot has set a revision yet, so the stored one is 0; an event of revision 0 is not
  // newer and publishes nothing, though the handler still answers true.
  EXPECT_EQ(handle(bypass_change(0, "1.0.0.0/8")), true) << "revision 0 before any snapshot";
  EXPECT_TRUE(drain(bypass).empty());
  // The snapshot stores revisions 5, 4 and 7 and publishes one item on each channel.
  EXPECT_EQ(handle(snapshot(5, std::string(kGoodCatalog), std::string(kChaos7))), false);
  EXPECT_EQ(drain(bypass).size(), 1u);
  EXPECT_EQ(drain(relays).size(), 1u);
  ASSERT_EQ(drain(chaos).size(), 1u);
  // Only a revision strictly above the stored one publishes: 5 and 4 are dropped, 6 passes.
  EXPECT_EQ(handle(bypass_change(5, "2.0.0.0/8")), true);
  EXPECT_TRUE(drain(bypass).empty()) << "equal revision";
  EXPECT_EQ(handle(bypass_change(4, "3.0.0.0/8")), true);
  EXPECT_TRUE(drain(bypass).empty()) << "older revision";
  EXPECT_EQ(handle(bypass_change(6, "4.0.0.0/8")), true);
  auto got = drain(bypass);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0], BypassCidrs{"4.0.0.0/8"});

  EXPECT_EQ(handle(R"({"protocolVersion":1,"chaosConfigChanged":{"revision":"7"}})"), true);
  EXPECT_TRUE(drain(chaos).empty()) << "the snapshot's chaos revision 7 counts";
  // A chaos change without a config publishes Cleared with its revision.
  EXPECT_EQ(handle(R"({"protocolVersion":1,"chaosConfigChanged":{"revision":"8"}})"), true);
  auto cleared = drain(chaos);
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(*cleared[0], ChaosConfigUpdate::cleared(8));
  // An invalid chaos config is still published, as Invalid with the error text and revision 9, and
  // its revision is stored.
  EXPECT_EQ(handle(R"({"protocolVersion":1,"chaosConfigChanged":{"revision":"9","config":{"paths":[{"clientLink":{"lossOut":300}}]}}})"),
            true);
  auto invalid = drain(chaos);
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(*invalid[0], ChaosConfigUpdate::invalid("Chaos loss_out too large: 300", 9)) << "published as such";

  // A snapshot with lower revisions lets later change events pass again.
  EXPECT_EQ(handle(snapshot(1, "")), false);
  auto after = drain(relays);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(*after[0], RelayCatalogDocument()) << "no catalogue: the empty value";
  EXPECT_EQ(*drain(chaos).at(0), ChaosConfigUpdate::unset()) << "chaos of revision 0 is still published";
  // Discards the snapshot's bypass item so the next drain counts only the change event.
  drain(bypass);
  EXPECT_EQ(handle(bypass_change(2, "5.0.0.0/8")), true);
  EXPECT_EQ(drain(bypass).size(), 1u);
  // The snapshot had no chaos member: it published Unset yet kept the stored chaos revision 9, so
  // this equal revision is dropped.
  EXPECT_EQ(handle(R"({"protocolVersion":1,"chaosConfigChanged":{"revision":"9"}})"), true);
  EXPECT_TRUE(drain(chaos).empty()) << "a snapshot without chaos leaves the chaos revision";
}

TEST_F(ConfigChannels, UnconvertibleCatalogueNoLongerBlocksTheRest) {
  // Stores a good catalogue first, so the later rejection can show that the channel keeps it.
  EXPECT_EQ(handle(snapshot(3, std::string(kGoodCatalog))), false);
  drain(bypass);
  drain(relays);
  drain(chaos);
  // A bad catalogue inside a snapshot is no error: bypass and chaos are still published, the relay
  // channel gets nothing, and the rejection is logged with revision 4.
  EXPECT_EQ(handle(snapshot(3, std::string(kBadCatalog), std::string(kChaos7))), false) << "no error: the connection stays";
  EXPECT_EQ(drain(bypass).size(), 1u);
  EXPECT_TRUE(drain(relays).empty()) << "the channel keeps its last catalogue";
  auto chaos_items = drain(chaos);
  ASSERT_EQ(chaos_items.size(), 1u) << "the chaos step still runs";
  EXPECT_EQ(chaos_items[0]->kind, Kind::Valid);
  const auto rejected = capture.find("tolv api relay catalogue rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].field("revision"), "4");
  EXPECT_EQ(rejected[0].field("error"), "sdr relay port range to too large: 70000");
  // The stored catalogue revision advances to 4 even though the catalogue was rejected.
  EXPECT_EQ(events->state()->sdr_relay_catalog_revision, 4u);

  // The same holds for a change event; its revision stays applied.
  EXPECT_EQ(handle(std::string(R"({"protocolVersion":1,"sdrRelayCatalogChanged":{"revision":"9")") +
                   std::string(kBadCatalog) + "}}"),
            true);
  EXPECT_TRUE(drain(relays).empty());
  EXPECT_EQ(events->state()->sdr_relay_catalog_revision, 9u);
  EXPECT_EQ(capture.find("tolv api relay catalogue rejected").size(), 2u);
}

TEST_F(ConfigChannels, MessagesThatPublishNothing) {
  struct Case {
    std::string text;
    std::string error;  // its start
  };
  // Index 19 of a snapshot text is the digit in `{"protocolVersion":1`, so the replace makes
  // version 2; a missing version reads as 0; trailing text, a second object or two payloads fail
  // decoding; no payload at all is its own error.
  const std::vector<Case> cases = {
      {"not json", "decode TOLV API websocket message: "},
      {R"({"protocolVersion":1,"bypassCidrsChanged":{"revision":"9"}} x)", "decode TOLV API websocket message: "},
      {R"({"protocolVersion":1,"bypassCidrsChanged":{"revision":"9"}}{})", "decode TOLV API websocket message: "},
      {snapshot(9, "").replace(19, 1, "2"), "unsupported TOLV API websocket protocol version 2"},
      {R"({"configSnapshot":{"bypassCidrsRevision":"9"}})", "unsupported TOLV API websocket protocol version 0"},
      {R"({"protocolVersion":1,"messageId":"m"})", "TOLV API websocket message payload is empty"},
      {R"({"protocolVersion":1,"bypassCidrsChanged":{},"chaosConfigChanged":{}})", "decode TOLV API websocket message: "},
  };
  for (const auto& c : cases) {
    const auto result = handle(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_TRUE(result.error().starts_with(c.error)) << c.text << " -> " << result.error();
    EXPECT_TRUE(drain(bypass).empty()) << c.text;
    EXPECT_TRUE(drain(chaos).empty()) << c.text;
  }
  // Trailing white space after the JSON object is accepted.
  EXPECT_EQ(handle(bypass_change(1, "1.0.0.0/8") + " \t\r\n"), true) << "trailing white space is fine";
}

// The poll path has no revisions to compare: apply_polled_config publishes a channel only when its
// value differs from the one held in LastAppliedConfig.
TEST_F(ConfigChannels, PolledConfigIsDeduplicatedByValue) {
  api::v1::SdrRelayCatalog catalog;
  catalog.set_source("s");
  api::v1::ClientChaosConfigState chaos_state;
  chaos_state.set_revision(3);
  LastAppliedConfig last;
  auto apply = [&](BypassCidrs cidrs, const api::v1::SdrRelayCatalog* c, const api::v1::ClientChaosConfigState* s) {
    return apply_polled_config(*events->state(), std::move(cidrs), c, s, last);
  };
  auto counts = [&] {
    return std::tuple{drain(bypass).size(), drain(relays).size(), drain(chaos).size()};
  };
  ASSERT_TRUE(apply({"10.0.0.0/8"}, &catalog, &chaos_state));
  EXPECT_EQ(counts(), std::tuple(1u, 1u, 1u)) << "the first poll publishes everything";
  ASSERT_TRUE(apply({"10.0.0.0/8"}, &catalog, &chaos_state));
  EXPECT_EQ(counts(), std::tuple(0u, 0u, 0u)) << "an identical poll publishes nothing";
  // A new chaos revision makes the chaos value differ, so only that channel publishes.
  chaos_state.set_revision(4);
  ASSERT_TRUE(apply({"10.0.0.0/8"}, &catalog, &chaos_state));
  EXPECT_EQ(counts(), std::tuple(0u, 0u, 1u)) << "only the chaos value changed";
  // A missing catalogue publishes the empty document once; a second poll without one matches it
  // and publishes nothing.
  ASSERT_TRUE(apply({"10.0.0.0/8"}, nullptr, &chaos_state));
  EXPECT_EQ(counts(), std::tuple(0u, 1u, 0u)) << "the catalogue went away";
  ASSERT_TRUE(apply({"10.0.0.0/8"}, nullptr, &chaos_state));
  EXPECT_EQ(counts(), std::tuple(0u, 0u, 0u)) << "no catalogue twice is no change";

  // An unconvertible catalogue: bypass and chaos still go out, the last catalogue stays.
  catalog.add_relays()->mutable_port_range()->set_from(65536);
  const auto refused = apply({"11.0.0.0/8"}, &catalog, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "sdr relay port range from too large: 65536");
  EXPECT_EQ(counts(), std::tuple(1u, 0u, 1u));
  ASSERT_TRUE(last.sdr_relay_catalog);
  EXPECT_EQ(*last.sdr_relay_catalog, RelayCatalogDocument());
}

TEST_F(ConfigChannels, SlowReaderIsToldHowManyItMissed) {
  auto second = run(events->subscribe_bypass_cidrs());
  // Capacity 32: after 40 sends each receiver holds the last 32 values, reached through one lag
  // item of 8 followed by "8" to "39", 33 items in all.
  for (int i = 0; i < 40; ++i) events->state()->bypass.send({std::to_string(i)});
  auto items = drain(bypass);
  ASSERT_EQ(items.size(), 33u);
  EXPECT_EQ(items[0].error(), "TOLV API bypass CIDR event stream lagged: 8");
  for (std::size_t i = 1; i < items.size(); ++i) EXPECT_EQ(items[i]->front(), std::to_string(i + 7));
  EXPECT_EQ(drain(second).size(), 33u) << "every receiver has its own position";

  // 33 sends overflow by 1 and 34 by 2, each reported with the channel's own lag prefix.
  for (int i = 0; i < 33; ++i) events->state()->relay_catalog.send(std::nullopt);
  EXPECT_EQ(drain(relays).front().error(), "TOLV API SDR relay event stream lagged: 1");
  for (int i = 0; i < 34; ++i) events->state()->chaos.send(ChaosConfigUpdate::unset());
  EXPECT_EQ(drain(chaos).front().error(), "TOLV API Chaos config event stream lagged: 2");

  // A second object has its own state and channels; its flag is raised so that it starts no task.
  auto other = start_config_events(client, shutdown);
  other->state()->task_running = true;
  auto foreign = run(other->subscribe_bypass_cidrs());
  events->state()->bypass.send({"x"});
  EXPECT_TRUE(drain(foreign).empty()) << "objects do not share channels";
}

TEST_F(ConfigChannels, CurrentValuesFetchEachTimeAndChaosRefusesAnotherClient) {
  // Points the session at the fake server, so each fetch below is one bootstrap request.
  state->api().set_basic_api_session(server.base_url(), "cred");
  server.script("GET", "/v1/client/bootstrap",
                ScriptedReply{.body = R"({"bypassCidrs":["10.0.0.0/8"],"chaosConfig":{"revision":"5"},)"
                                      R"("sdrRelayCatalog":{"source":"s","relays":[{"portRange":{"from":1,"to":70000}}]}})"});
  // Another client instance is refused before any request is made.
  EXPECT_EQ(run(events->current_chaos_config(2)).error(), kForeignChaosClient);
  EXPECT_EQ(run(events->subscribe_chaos_config(2)).error(), kForeignChaosClient);
  EXPECT_TRUE(server.requests().empty()) << "no request for another client";
  // Chaos revision 5 without a config becomes Cleared(5).
  EXPECT_EQ(run(events->current_chaos_config(1)), ChaosConfigUpdate::cleared(5));
  EXPECT_EQ(run(events->current_bypass_cidrs()), BypassCidrs{"10.0.0.0/8"});
  // The bootstrap's catalogue fails conversion, and that error is what the fetch returns.
  EXPECT_EQ(run(events->current_sdr_relay_catalog()).error(), "sdr relay port range to too large: 70000");
  // Three successful fetches made three requests: every call goes to the server.
  EXPECT_EQ(server.requests().size(), 3u) << "nothing cached";
  EXPECT_TRUE(drain(bypass).empty()) << "the channels are not involved";
  server.script("GET", "/v1/client/bootstrap", ScriptedReply{.status = 500, .body = "down"});
  // A failed request's error names the method, the request path with its query, the status and the
  // body.
  EXPECT_EQ(run(events->current_bypass_cidrs()).error(),
            "TOLV API GET /v1/client/bootstrap?include_packet_analysis=true failed: http 500 body=down");
}

// ---- the task's start and stop hand-over ----------------------------------------------

TEST(ConfigTaskHandOver, SubscribersAlwaysHaveExactlyOneServingTask) {
  // Four threads, so subscribers and the configuration task really run concurrently.
  rt::Runtime runtime(4);
  runtime.start();
  // A manual clock that the watcher advances by 61 s each loop, so back-off delays pass without
  // real waiting.
  auto clock = std::make_shared<state::ManualClock>();
  auto core = state::new_client_core_state(1, clock);
  // Every attempt fails at once (unsupported scheme), so the task cycles through its
  // subscriber checks as fast as the clock lets its back-off pass.
  core->api().set_basic_api_session("ftp://api.example", "cred");
  logging::CaptureSink quiet(logging::Level::kError);
  auto events = start_config_events(new_api_client(core, true), rt::CancellationToken());
  auto& shared = *events->state();

  std::atomic<bool> stop{false};
  std::atomic<std::uint32_t> most{0};
  // Records the highest serving_tasks value seen; on failure compare_exchange_weak reloads `seen`,
  // and the loop ends once `now` is no longer greater.
  std::thread watcher([&] {
    while (!stop) {
      const std::uint32_t now = shared.serving_tasks.load();
      std::uint32_t seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      clock->advance(61s);
      std::this_thread::yield();
    }
  });
  // Each stream is dropped at the end of its iteration, so the subscriber count keeps falling to
  // zero while the task checks it, which forces the release-and-reclaim race; every third round
  // yields through post.
  auto subscribe = [&events]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 300; ++i) {
      auto stream = co_await events->subscribe_bypass_cidrs();
      if (i % 3 == 0) co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
  };
  std::vector<rt::JoinHandle<void>> subscribers;
  // Six coroutines subscribe and unsubscribe at once on the runtime.
  for (int i = 0; i < 6; ++i) subscribers.push_back(rt::spawn(runtime.executor(), "subscriber", subscribe()));
  for (auto& s : subscribers) {
    wait_until([&] { return s.is_finished(); }, "subscriber");
    EXPECT_TRUE(s.blocking_join());
  }
  // Quiet: nobody subscribes, so the task ends and clears the flag.
  wait_until([&] { return !shared.task_running.load() && shared.serving_tasks.load() == 0; }, "task end");
  // A new subscriber gets a task again.
  auto held = rt::spawn(runtime.executor(), "held", events->subscribe_chaos_config(1));
  wait_until([&] { return held.is_finished(); }, "subscribe");
  // Keeping the stream alive keeps a subscriber present, so the task stays running while it is
  // checked.
  auto stream = held.blocking_join();
  wait_until([&] { return shared.serving_tasks.load() == 1 && shared.task_running.load(); }, "task for the holder");
  stop = true;
  watcher.join();
  // At no moment did more than one task hold the running flag.
  EXPECT_LE(most.load(), 1u);
}

}  // namespace
}  // namespace tolv::control_plane
