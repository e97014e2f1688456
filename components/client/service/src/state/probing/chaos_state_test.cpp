/*
 * Tests the chaos conversion and store operations against fixed expectations. Golden tables pin
 * both seed functions and the burst offsets a seed yields, and a table of path settings pins which
 * loss schedule or error each combination gives. The `ChaosApply` fixture then drives
 * `apply_chaos_config`, `restart_chaos_revision_baseline` and `reset_chaos_state` on a fresh
 * store, checking the published `ChaosState`, the routing-generation wake count and the "chaos
 * config applied" log lines. Each fixture test starts from an empty store at revision 0, so
 * revisions and wake counts are absolute.
 */
#include "state/probing/chaos_state.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "logging/capture.hpp"
#include "state/client_core_state.hpp"
#include "state/watch_channel.hpp"

namespace tolv::state {
namespace {

using namespace std::chrono_literals;
using overlay_protocol::ChaosLossIndependent;
using overlay_protocol::ChaosLossOff;
using overlay_protocol::ChaosLossPeriodic;
using Kind = ChaosLossPatternKind;

// ---- golden seeds -------------------------------------------------------------
// Printed by testdata/chaos_golden.py, which derives them with Python integers
// straight from the arithmetic, independently of this code.

struct GoldenClientSeed {
  // One row per input triple; `seed` is the expected `chaos_client_seed` result.
  std::uint64_t launch, revision, client, seed;
};
// The third row sets every input to its largest 64-bit value. The second row uses client 0x2A,
// which is 42, the same inputs as `kLaunch`, `kRevision` and `kClient` below.
constexpr GoldenClientSeed kClientSeeds[] = {
    {0x0000000000000000ull, 0ull, 0x0000000000000000ull, 0x23FC0D6618C3A703ull},
    {0x0123456789ABCDEFull, 5ull, 0x000000000000002Aull, 0x44D3764EBF03DA7Dull},
    {0xFFFFFFFFFFFFFFFFull, 18446744073709551615ull, 0xFFFFFFFFFFFFFFFFull, 0xB779844F14A2D479ull},
    {0xDEADBEEFCAFEF00Dull, 1ull, 0x1122334455667788ull, 0x02FB101FC98400CDull},
};

// Expected outbound and inbound seeds of `chaos_path_seeds` for one route.
struct GoldenPathSeeds {
  std::uint64_t launch, revision, client, route, outbound, inbound;
};
// Each input triple from the client table appears with routes 0, 7 and 8, so the rows pin both the
// route's effect and the split between the two directions.
constexpr GoldenPathSeeds kPathSeeds[] = {
    {0x0000000000000000ull, 0ull, 0x0000000000000000ull, 0ull, 0x32EB98F69FC22AA8ull, 0x79A6E8A49BFCC209ull},
    {0x0000000000000000ull, 0ull, 0x0000000000000000ull, 7ull, 0x6C8F42EF49DEF017ull, 0xBBE11F99785A141Bull},
    {0x0000000000000000ull, 0ull, 0x0000000000000000ull, 8ull, 0xB2F22DB7AD6CA8FCull, 0xD1BFE149C97FC5C0ull},
    {0x0123456789ABCDEFull, 5ull, 0x000000000000002Aull, 0ull, 0xC85C5A24D25EB689ull, 0x988479DC69DE0678ull},
    {0x0123456789ABCDEFull, 5ull, 0x000000000000002Aull, 7ull, 0x76F1BD0205CCE13Eull, 0xEFB0AF41CF39B9A5ull},
    {0x0123456789ABCDEFull, 5ull, 0x000000000000002Aull, 8ull, 0x27917E411D2F8D6Bull, 0x8D8DF2D6B4D7C258ull},
    {0xFFFFFFFFFFFFFFFFull, 18446744073709551615ull, 0xFFFFFFFFFFFFFFFFull, 0ull, 0x599170E8E6F281C9ull,
     0x992C0CD5DE33614Full},
    {0xFFFFFFFFFFFFFFFFull, 18446744073709551615ull, 0xFFFFFFFFFFFFFFFFull, 7ull, 0xA254AA64B7AEB038ull,
     0x11DF0C7FDED4AD4Bull},
    {0xFFFFFFFFFFFFFFFFull, 18446744073709551615ull, 0xFFFFFFFFFFFFFFFFull, 8ull, 0xB955627F5B533025ull,
     0xBDE6A7A40378D3C5ull},
    {0xDEADBEEFCAFEF00Dull, 1ull, 0x1122334455667788ull, 0ull, 0x879F800967450FD7ull, 0x6741EAE544B97F8Eull},
    {0xDEADBEEFCAFEF00Dull, 1ull, 0x1122334455667788ull, 7ull, 0xAE72D0C418F5AA65ull, 0x1CAB7E05049E9DE8ull},
    {0xDEADBEEFCAFEF00Dull, 1ull, 0x1122334455667788ull, 8ull, 0xA459DC83743F572Eull, 0xF043615F1B70FDE9ull},
};

// The streamed launch, revision and route values name the failing row, because the rows share no
// other label.
TEST(ChaosSeeds, FixedInputsGiveTheGoldenSeeds) {
  for (const auto& g : kClientSeeds) {
    EXPECT_EQ(chaos_client_seed(g.launch, g.revision, g.client), g.seed) << g.launch << "/" << g.revision;
  }
  for (const auto& g : kPathSeeds) {
    const ChaosPathSeeds seeds = chaos_path_seeds(g.launch, g.revision, g.client, g.route);
    EXPECT_EQ(seeds.outbound, g.outbound) << g.launch << "/" << g.revision << " route " << g.route;
    EXPECT_EQ(seeds.inbound, g.inbound) << g.launch << "/" << g.revision << " route " << g.route;
  }
}

// Ties the seed to the data path: `window_loss_offset` takes the period, window, seed and period
// index, and each of the first six indices must give its pinned offset.
TEST(ChaosSeeds, GoldenClientSeedGivesTheGoldenBursts) {
  // The second golden client seed drives a 100 ms / 10 ms window; its first six
  // bursts (also printed by the script) start at these offsets.
  const std::uint64_t seed = chaos_client_seed(0x0123456789ABCDEFull, 5, 42);
  // Pinned values; they are compared, not derived here.
  const std::uint64_t expected[] = {37316695ull, 69678728ull, 44261031ull, 65220879ull, 21009095ull, 56499137ull};
  for (std::uint64_t i = 0; i < 6; ++i) {
    EXPECT_EQ(overlay_protocol::window_loss_offset(100ms, 10ms, seed, i), expected[i]) << "period " << i;
  }
}

// ---- path rule conversion -------------------------------------------------------

ChaosLossPattern independent(std::uint8_t percentage) { return {Kind::IndependentPercentage, percentage, 0, 0}; }
// A periodic pattern leaves `percentage` at 0, so only `period_ms` and `window_ms` carry meaning.
ChaosLossPattern periodic(std::uint32_t period_ms, std::uint32_t window_ms) {
  return {Kind::PeriodicRandomWindow, 0, period_ms, window_ms};
}
// Default pattern: kind `None` with every number 0.
ChaosLossPattern none() { return {}; }

// Sets only the client link's loss fields and a parseable entry address; `egress_link` keeps its
// defaults. The default route 7 is what `ConversionTable` checks on every successful row.
ChaosPathSettings path(ChaosLossPattern out, std::uint8_t loss_out, ChaosLossPattern in, std::uint8_t loss_in,
                       std::uint64_t route_id = 7) {
  ChaosPathSettings p;
  p.route_id = route_id;
  p.entry_addr = "10.0.0.1:27015";
  p.client_link.loss_out = loss_out;
  p.client_link.loss_in = loss_in;
  p.client_link.loss_out_pattern = out;
  p.client_link.loss_in_pattern = in;
  return p;
}

// Same inputs as the second golden row, so `periodic_in` and `periodic_out` build seeds that
// `ChaosSeeds` already pins.
constexpr std::uint64_t kLaunch = 0x0123456789ABCDEFull;
constexpr std::uint64_t kRevision = 5;
constexpr std::uint64_t kClient = 42;

// When `error` is set the conversion must fail with it and the two schedules are not compared.
// Otherwise they are the expected outbound and inbound schedules.
struct RuleCase {
  const char* what;
  ChaosPathSettings settings;
  std::optional<ChaosLossError> error;
  ChaosLossSchedule outbound{};
  ChaosLossSchedule inbound{};
};

// Expected inbound periodic schedule; its seed is the inbound half of the route's path seeds, so a
// rule that used the outbound half would not compare equal.
ChaosLossSchedule periodic_in(std::int64_t period, std::int64_t window, std::uint64_t route = 7) {
  return ChaosLossPeriodic{std::chrono::milliseconds(period), std::chrono::milliseconds(window),
                           chaos_path_seeds(kLaunch, kRevision, kClient, route).inbound};
}
ChaosLossSchedule periodic_out(std::int64_t period, std::int64_t window, std::uint64_t route = 7) {
  return ChaosLossPeriodic{std::chrono::milliseconds(period), std::chrono::milliseconds(window),
                           chaos_path_seeds(kLaunch, kRevision, kClient, route).outbound};
}

// The rows fix the validation rules and their order. A nonzero legacy percentage must equal a
// typed independent percentage, and it conflicts with any periodic pattern. Typed 0 with legacy 0
// gives off, and no typed pattern falls back to the legacy value. Over 100 is rejected. A periodic
// pattern checks period zero, then window zero, then window over period, and these come before the
// legacy conflict. A legacy value over 100 is reported before anything else on its direction. The
// outbound direction is checked before the inbound one, so an outbound conflict hides an inbound
// 150.
std::vector<RuleCase> rule_cases() {
  using E = ChaosLossError;
  return {
      {"typed equals legacy", path(independent(20), 20, none(), 0), {}, ChaosLossIndependent{20}, ChaosLossOff{}},
      {"typed differs from legacy", path(independent(20), 30, none(), 0), E::TypedLegacyConflict},
      {"typed without legacy", path(independent(20), 0, none(), 0), {}, ChaosLossIndependent{20}, ChaosLossOff{}},
      {"typed zero", path(independent(0), 0, none(), 0), {}, ChaosLossOff{}, ChaosLossOff{}},
      {"typed zero against legacy", path(independent(0), 5, none(), 0), E::TypedLegacyConflict},
      {"typed above 100", path(independent(101), 0, none(), 0), E::PercentageAbove100},
      {"typed 100", path(independent(100), 100, none(), 0), {}, ChaosLossIndependent{100}, ChaosLossOff{}},
      {"legacy only, inbound off", path(none(), 0, none(), 0), {}, ChaosLossOff{}, ChaosLossOff{}},
      {"legacy only, inbound 7", path(none(), 0, none(), 7), {}, ChaosLossOff{}, ChaosLossIndependent{7}},
      {"inbound window equals period", path(none(), 0, periodic(1000, 1000), 0), {}, ChaosLossOff{},
       periodic_in(1000, 1000)},
      {"inbound window exceeds period", path(none(), 0, periodic(1000, 1001), 0), E::WindowExceedsPeriod},
      {"inbound periodic with legacy", path(none(), 0, periodic(1000, 100), 5), E::TypedLegacyConflict},
      {"outbound period zero", path(periodic(0, 10), 0, none(), 0), E::PeriodZero},
      {"outbound period and window zero", path(periodic(0, 0), 0, none(), 0), E::PeriodZero},
      {"outbound window zero", path(periodic(100, 0), 0, none(), 0), E::WindowZero},
      {"window check comes before the legacy check", path(periodic(10, 20), 3, none(), 0), E::WindowExceedsPeriod},
      {"legacy out above 100 comes first", path(periodic(0, 10), 150, none(), 0), E::PercentageAbove100},
      {"legacy in above 100 after a valid outbound", path(independent(5), 0, none(), 150), E::PercentageAbove100},
      {"legacy in above 100 after an invalid outbound", path(independent(5), 6, none(), 150),
       E::TypedLegacyConflict},
      {"both periodic", path(periodic(100, 10), 0, periodic(100, 10), 0), {}, periodic_out(100, 10),
       periodic_in(100, 10)},
  };
}

// On an unexpected failure the message includes `chaos_loss_error_text`, so the row label and the
// reason show together.
TEST(ChaosPathRule, ConversionTable) {
  for (const RuleCase& c : rule_cases()) {
    auto rule = convert_chaos_path_rule(c.settings, kLaunch, kRevision, kClient);
    if (c.error) {
      ASSERT_FALSE(rule.has_value()) << c.what;
      EXPECT_EQ(rule.error(), *c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(rule.has_value()) << c.what << ": " << chaos_loss_error_text(rule.error());
    EXPECT_EQ(rule->outbound, c.outbound) << c.what;
    EXPECT_EQ(rule->inbound, c.inbound) << c.what;
    EXPECT_EQ(rule->route_id, 7u) << c.what;
  }
}

// The same periodic settings on both directions and on routes 7 and 8 must get different seeds,
// while converting identical input twice must give an identical rule, so the seeds depend only on
// the inputs.
TEST(ChaosPathRule, SameSettingsOnBothSidesAndOtherRoutesGiveOtherSeeds) {
  auto a = convert_chaos_path_rule(path(periodic(100, 10), 0, periodic(100, 10), 0, 7), kLaunch, kRevision, kClient);
  auto b = convert_chaos_path_rule(path(periodic(100, 10), 0, periodic(100, 10), 0, 8), kLaunch, kRevision, kClient);
  auto a_again =
      convert_chaos_path_rule(path(periodic(100, 10), 0, periodic(100, 10), 0, 7), kLaunch, kRevision, kClient);
  ASSERT_TRUE(a && b && a_again);
  const auto seed = [](const ChaosLossSchedule& s) { return std::get<ChaosLossPeriodic>(s).seed; };
  EXPECT_NE(seed(a->outbound), seed(a->inbound));
  EXPECT_NE(seed(a->outbound), seed(b->outbound));
  EXPECT_NE(seed(a->inbound), seed(b->inbound));
  EXPECT_EQ(*a, *a_again);
}

// Checks which address a rule takes and that delays are copied from the client link only. 65535 is
// the largest `uint16_t`, so jitter passes through without clamping, and the egress latency of 999
// must not appear anywhere.
TEST(ChaosPathRule, AddressAndDelays) {
  ChaosPathSettings p = path(none(), 0, none(), 0);
  p.entry_addr = "10.0.0.1:27015";
  p.ingress_addr = "10.0.0.2:27015";
  p.client_link.latency_out_ms = 40;
  p.client_link.latency_in_ms = 41;
  p.client_link.jitter_out_ms = 5;
  p.client_link.jitter_in_ms = 65535;
  p.egress_link.latency_out_ms = 999;  // not the client's
  auto rule = convert_chaos_path_rule(p, kLaunch, kRevision, kClient);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->address, util::SocketAddress::v4(ipv4_bits(10, 0, 0, 1), 27015));
  EXPECT_EQ(rule->latency_out_ms, 40);
  EXPECT_EQ(rule->latency_in_ms, 41);
  EXPECT_EQ(rule->jitter_out_ms, 5);
  EXPECT_EQ(rule->jitter_in_ms, 65535);

  // With `entry_addr` empty the rule falls back to `ingress_addr`, here 10.0.0.2.
  p.entry_addr.clear();
  rule = convert_chaos_path_rule(p, kLaunch, kRevision, kClient);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->address, util::SocketAddress::v4(ipv4_bits(10, 0, 0, 2), 27015));

  // A bracketed IPv6 address with a `%3` zone must keep scope id 3 and the port.
  p.entry_addr = "[2001:db8::1%3]:27015";
  rule = convert_chaos_path_rule(p, kLaunch, kRevision, kClient);
  ASSERT_TRUE(rule && rule->address);
  EXPECT_TRUE(rule->address->is_v6());
  EXPECT_EQ(rule->address->scope_id(), 3u);
  EXPECT_EQ(rule->address->port(), 27015);
}

TEST(ChaosPathRule, UnparseableAddressIsLoggedAndTolerated) {
  // The texts are a host name, an address without a port, an octet of 256, a bracketed address
  // without a port, an unbracketed IPv6 with a port, and the empty text.
  for (const char* text : {"relay.example.net:27015", "10.0.0.1", "10.0.0.256:1", "[::1]", "::1:80", ""}) {
    logging::CaptureSink capture;
    ChaosPathSettings p = path(independent(5), 0, none(), 0);
    p.entry_addr = text;
    // Both address fields get the same bad text, so the fallback from entry to ingress cannot
    // rescue the rule.
    p.ingress_addr = text;
    auto rule = convert_chaos_path_rule(p, kLaunch, kRevision, kClient);
    // An unparseable address does not fail the conversion; the rule keeps its loss schedule and
    // just has no address.
    ASSERT_TRUE(rule) << text;
    EXPECT_FALSE(rule->address.has_value()) << text;
    EXPECT_EQ(rule->outbound, ChaosLossSchedule(ChaosLossIndependent{5})) << text;
    const auto events = capture.find("chaos path address unparseable");
    // Exactly one warning per conversion, even though both address fields held the bad text.
    ASSERT_EQ(events.size(), 1u) << text;
    EXPECT_EQ(events[0].level, logging::Level::kWarn);
    EXPECT_EQ(events[0].target, "tolv_service::state");
    EXPECT_EQ(events[0].field("addr"), std::string(text));
    EXPECT_EQ(events[0].field("error"), std::string("invalid socket address syntax"));
  }
}

// `collect_chaos_path_rules` must report the first failure in input order, even when a later path
// would give a different error.
TEST(ChaosPathRule, CollectStopsAtTheFirstFailingPath) {
  const std::vector<ChaosPathSettings> paths = {
      path(independent(5), 0, none(), 0, 1),
      path(none(), 0, periodic(100, 200), 0, 2),  // window longer than its period
      path(independent(150), 0, none(), 0, 3),    // would be error 0, never reached
  };
  auto rules = collect_chaos_path_rules(paths, kLaunch, kRevision, kClient);
  ASSERT_FALSE(rules);
  EXPECT_EQ(rules.error(), ChaosLossError::WindowExceedsPeriod);

  // An empty path list is a success with no rules, not an error.
  auto empty = collect_chaos_path_rules({}, kLaunch, kRevision, kClient);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // On success the rules come back in input order, shown by route ids 1 and 4.
  auto two = collect_chaos_path_rules({paths[0], path(none(), 0, none(), 9, 4)}, kLaunch, kRevision, kClient);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].route_id, 1u);
  EXPECT_EQ((*two)[1].route_id, 4u);
}

// Codes must run 0, 1, 2, … in the table's order, so the numeric codes and the enum order stay in
// step.
TEST(ChaosLossErrors, CodesAndTexts) {
  const std::pair<ChaosLossError, const char*> table[] = {
      {ChaosLossError::PercentageAbove100, "loss percentage must not exceed 100"},
      {ChaosLossError::TypedLegacyConflict, "typed and legacy loss percentages conflict"},
      {ChaosLossError::PeriodZero, "periodic loss period must be greater than zero"},
      {ChaosLossError::WindowZero, "periodic loss window must be greater than zero"},
      {ChaosLossError::WindowExceedsPeriod, "periodic loss window must not exceed its period"},
  };
  std::uint8_t code = 0;
  for (const auto& [error, text] : table) {
    EXPECT_EQ(chaos_loss_error_code(error), code++);
    EXPECT_EQ(chaos_loss_error_text(error), text);
  }
}

// ---- applying configurations ------------------------------------------------------

ChaosSettings settings(ChaosLossPattern client, std::vector<ChaosPathSettings> paths = {}) {
  // The settings' own `revision` stays 0, because `apply_chaos_config` takes the revision as a
  // separate argument.
  ChaosSettings s;
  s.client_outbound_loss_pattern = client;
  s.paths = std::move(paths);
  return s;
}

// Client instance id 42 is what the seed checks below pass as the client argument. `wakes()` reads
// the routing generation itself; a fresh store starts it at 0, so the value counts publications.
class ChaosApply : public ::testing::Test {
 protected:
  std::shared_ptr<ClientCoreState> state = new_client_core_state(42);
  WatchReceiver<std::uint64_t> routing = state->probing().routing_generation().subscribe();
  logging::CaptureSink capture{logging::Level::kInfo};

  // Returns the shared published state, so comparing two results with `==` tests whether anything
  // was republished.
  CellRef<ChaosState> current() const { return state->probing().chaos_config().load(); }
  std::uint64_t wakes() const { return routing.borrow(); }
  std::size_t applied_logs() const { return capture.find("chaos config applied").size(); }
};

// A fresh store already holds an empty state at revision 0, before any configuration arrives.
TEST_F(ChaosApply, FreshStoreHasNoChaos) {
  EXPECT_TRUE(current()->empty());
  EXPECT_EQ(current()->revision, 0u);
}

// Revision 5 publishes once. The equal revision 5 and the older revision 4 then answer `true` with
// value `false`, leave the same object in the cell, and neither wake the routing generation nor
// log.
TEST_F(ChaosApply, NewerRevisionReplacesAndOlderOrEqualIsDropped) {
  auto first = apply_chaos_config(*state, 5, settings(independent(20), {path(none(), 0, none(), 3)}));
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  const auto published = current();
  EXPECT_EQ(published->revision, 5u);
  EXPECT_EQ(published->schedule, ChaosLossSchedule(ChaosLossIndependent{20}));
  ASSERT_EQ(published->path_rules.size(), 1u);
  EXPECT_EQ(published->path_rules[0].inbound, ChaosLossSchedule(ChaosLossIndependent{3}));
  EXPECT_EQ(wakes(), 1u);

  for (std::uint64_t stale : {5u, 4u}) {
    auto again = apply_chaos_config(*state, stale, settings(independent(50)));
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << stale;
  }
  EXPECT_TRUE(current() == published) << "an unchanged answer must publish nothing";
  EXPECT_EQ(wakes(), 1u);
  EXPECT_EQ(applied_logs(), 1u);
}

// Revisions climb from 1 to 8, so every row is newer and must publish, including the invalid ones,
// which switch chaos off at their revision. For a periodic row only the period and window come
// from the table; the expected seed is recomputed from the store's launch value, the row's
// revision and client 42.
TEST_F(ChaosApply, ClientScheduleTable) {
  struct Case {
    ChaosLossPattern pattern;
    std::optional<ChaosLossError> error;
    ChaosLossSchedule schedule;
  };
  const Case cases[] = {
      {independent(101), ChaosLossError::PercentageAbove100, ChaosLossOff{}},
      {independent(0), {}, ChaosLossOff{}},
      {independent(100), {}, ChaosLossIndependent{100}},
      {none(), {}, ChaosLossOff{}},
      {periodic(100, 100), {}, ChaosLossPeriodic{100ms, 100ms, 0}},
      {periodic(100, 101), ChaosLossError::WindowExceedsPeriod, ChaosLossOff{}},
      {periodic(0, 1), ChaosLossError::PeriodZero, ChaosLossOff{}},
      {periodic(10, 0), ChaosLossError::WindowZero, ChaosLossOff{}},
  };
  std::uint64_t revision = 0;
  for (const Case& c : cases) {
    // Moving the revision up first keeps every row newer than the previous publication.
    ++revision;
    const std::uint64_t wakes_before = wakes();
    auto result = apply_chaos_config(*state, revision, settings(c.pattern));
    if (c.error) {
      ASSERT_FALSE(result) << revision;
      EXPECT_EQ(result.error(), *c.error) << revision;
    } else {
      ASSERT_TRUE(result) << revision;
      EXPECT_TRUE(*result) << revision;
    }
    const auto now = current();
    EXPECT_EQ(now->revision, revision);
    EXPECT_EQ(wakes(), wakes_before + 1) << "every publication wakes the routing generation";
    // The table's seed of 0 is a placeholder that this branch never compares.
    if (auto* p = std::get_if<ChaosLossPeriodic>(&now->schedule)) {
      EXPECT_EQ(p->period, std::get<ChaosLossPeriodic>(c.schedule).period);
      EXPECT_EQ(p->window, std::get<ChaosLossPeriodic>(c.schedule).window);
      EXPECT_EQ(p->seed, chaos_client_seed(state->random_seed(), revision, 42));
    } else {
      EXPECT_EQ(now->schedule, c.schedule) << revision;
    }
  }
}

// One bad path switches off everything, including the valid client schedule and the valid first
// path. The published state is empty at revision 4, not left at revision 3.
TEST_F(ChaosApply, InvalidConfigurationSwitchesChaosOffAtItsRevision) {
  ASSERT_TRUE(apply_chaos_config(*state, 3, settings(independent(20), {path(independent(5), 0, none(), 0)})));
  auto bad = apply_chaos_config(*state, 4,
                                settings(independent(20), {path(independent(5), 0, none(), 0),
                                                           path(independent(5), 9, none(), 0)}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ChaosLossError::TypedLegacyConflict);
  EXPECT_TRUE(current()->empty());
  EXPECT_EQ(current()->revision, 4u);
}

// Path seeds come from the store's launch value, the applied revision 9, client 42 and route 11.
TEST_F(ChaosApply, PathSeedsUseTheStoresLaunchValueAndClientId) {
  ASSERT_TRUE(apply_chaos_config(*state, 9, settings(none(), {path(periodic(50, 5), 0, none(), 0, 11)})));
  const auto& rule = current()->path_rules.at(0);
  EXPECT_EQ(std::get<ChaosLossPeriodic>(rule.outbound).seed,
            chaos_path_seeds(state->random_seed(), 9, 42, 11).outbound);
}

// A clear at a newer revision publishes an empty state that carries the clear's revision.
TEST_F(ChaosApply, ClearOfANewerRevisionPublishesAnEmptyState) {
  ASSERT_TRUE(apply_chaos_config(*state, 2, settings(independent(20))));
  auto cleared = apply_chaos_config(*state, 3, std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(*cleared);
  EXPECT_TRUE(current()->empty());
  EXPECT_EQ(current()->revision, 3u);
}

// A clear must never leave a stale loss schedule in force, whatever its revision.
TEST_F(ChaosApply, ClearAppliesWhateverItsRevision) {
  // Revision 7 sets a non-empty state, so the following clear at revision 0 is older and applies
  // only because of the clear exception.
  ASSERT_TRUE(apply_chaos_config(*state, 7, settings(independent(20))));
  auto cleared = apply_chaos_config(*state, 0, std::nullopt);  // the control plane's "no configuration"
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(*cleared);
  EXPECT_TRUE(current()->empty());
  EXPECT_EQ(current()->revision, 0u);
  // Two wakes: the configuration and the clear.
  EXPECT_EQ(wakes(), 2u);

  // Already off: a second stale clear changes nothing.
  const auto before = current();
  // The state is already empty, so this clear finds nothing to switch off and answers `false`
  // without publishing.
  auto again = apply_chaos_config(*state, 0, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_TRUE(current() == before);
  EXPECT_EQ(wakes(), 2u);
}

// After a new configuration snapshot starts, its configuration applies even
// when the control plane restarted its revisions below the current one.
TEST_F(ChaosApply, NewSnapshotResetsTheRevisionBaseline) {
  // Revision 9 sets the baseline; revision 2 is then stale and dropped.
  ASSERT_TRUE(apply_chaos_config(*state, 9, settings(independent(20))));
  auto stale = apply_chaos_config(*state, 2, settings(independent(30)));
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale);

  // The restart only marks the state; the schedule from revision 9 stays in force until the next
  // configuration.
  restart_chaos_revision_baseline(*state);
  EXPECT_EQ(current()->schedule, ChaosLossSchedule(ChaosLossIndependent{20})) << "the reset alone drops nothing";
  auto fresh = apply_chaos_config(*state, 2, settings(independent(30)));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(*fresh);
  EXPECT_EQ(current()->revision, 2u);
  EXPECT_EQ(current()->schedule, ChaosLossSchedule(ChaosLossIndependent{30}));

  // The baseline is the new revision again.
  auto replay = apply_chaos_config(*state, 2, settings(independent(40)));
  ASSERT_TRUE(replay);
  EXPECT_FALSE(*replay);
}

// Three publications log three lines: a configuration, a clear at an older revision (1 after 5),
// and an invalid configuration. The invalid one still logs, with its client loss shown as "off".
TEST_F(ChaosApply, EveryAppliedRevisionIsLoggedWithWhatItDrops) {
  ASSERT_TRUE(apply_chaos_config(*state, 5,
                                 settings(periodic(1000, 100), {path(independent(20), 0, none(), 7, 3)})));
  ASSERT_TRUE(apply_chaos_config(*state, 1, std::nullopt));
  ASSERT_FALSE(apply_chaos_config(*state, 6, settings(independent(101))));
  const auto events = capture.find("chaos config applied");
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.level, logging::Level::kInfo);
    EXPECT_EQ(e.target, "tolv_service::state");
  }
  EXPECT_EQ(events[0].field("revision"), "5");
  EXPECT_EQ(events[0].field("client_outbound_loss"), "periodic 1000ms window 100ms");
  EXPECT_EQ(events[0].field("path_rules"), "1");
  // The path has typed outbound 20% and a legacy inbound 7, which becomes an independent 7%
  // schedule.
  EXPECT_EQ(events[0].field("path_loss"), "route 3 out=independent 20% in=independent 7%");
  EXPECT_EQ(events[1].field("revision"), "1");
  EXPECT_EQ(events[1].field("client_outbound_loss"), "off");
  EXPECT_EQ(events[1].field("path_loss"), "none");
  EXPECT_EQ(events[2].field("revision"), "6");
  EXPECT_EQ(events[2].field("client_outbound_loss"), "off");
}

// Reset publishes (second wake) an empty state at revision 0, so the next configuration at
// revision 1 counts as newer.
TEST_F(ChaosApply, ResetPutsRevisionZeroInPlace) {
  ASSERT_TRUE(apply_chaos_config(*state, 8, settings(independent(20))));
  reset_chaos_state(*state);
  EXPECT_TRUE(current()->empty());
  EXPECT_EQ(current()->revision, 0u);
  EXPECT_EQ(wakes(), 2u);
  auto next = apply_chaos_config(*state, 1, settings(independent(10)));
  ASSERT_TRUE(next);
  EXPECT_TRUE(*next);
}

// Each new state takes a fresh epoch. `EXPECT_GE` allows equal readings of the steady clock. The
// revision feeds the seed, so identical settings at revision 2 get a seed different from revision
// 1's.
TEST_F(ChaosApply, NewStateRestartsTheWindowsFromItsOwnEpoch) {
  ASSERT_TRUE(apply_chaos_config(*state, 1, settings(periodic(100, 10))));
  const auto first_epoch = current()->epoch;
  ASSERT_TRUE(apply_chaos_config(*state, 2, settings(periodic(100, 10))));
  EXPECT_GE(current()->epoch, first_epoch);
  EXPECT_NE(std::get<ChaosLossPeriodic>(current()->schedule).seed, chaos_client_seed(state->random_seed(), 1, 42));
}

}  // namespace
}  // namespace tolv::state
