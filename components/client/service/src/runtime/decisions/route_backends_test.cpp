/*
 * Tests the two route adapters against a scripted provider that records every request it receives:
 * RouteCandidateAdapter for per-destination answers and ValveSdrRouteAdapter for bulk relay
 * answers. Each test builds a fresh client state with client id 42 and a manual clock, and
 * installs run identity kRun. It also shares one DestinationRouteStore among all the adapters it
 * makes. The path under test is: snapshot a request from state, send it through an adapter, pick a
 * route for an address from the answer, then store it under a policy generation so later lookups
 * are served from the store. Answers of a replaced run or a moved policy generation are expected
 * to be dropped, and the last test drives decide_forwarding over the real adapter.
 */
#include "runtime/decisions/route_backends.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include "logging/capture.hpp"
#include "routing/route_test_support.hpp"
#include "rt/test_support.hpp"
#include "runtime/decisions/decision_task.hpp"
#include "runtime/startup/valve_sdr_record.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "state/probing/valve_sdr.hpp"

namespace tolv::runtime {
namespace {

using namespace std::chrono_literals;

namespace asio = boost::asio;
namespace rtest = routing::test;
namespace rre = routing::route_request_error;
namespace drs = destination_route_store;

// overlay_answer lists this IP in its group, so picks for it succeed; tests change only the port
// to reach the same stored entry.
constexpr util::SocketAddress kDest = util::SocketAddress::v4({203, 0, 113, 9}, 27015);
// The run identity the fixture installs into state; an adapter built with any other run id is
// treated as belonging to a replaced run.
constexpr std::uint64_t kRun = 7;

// Answers every request from its script and keeps what it was asked.
class ScriptedProvider final : public routing::RouteProvider {
 public:
  // Returned as they stand on each call; both start as an empty answer until a test assigns them.
  routing::RouteResult by_addr = routing::RouteAnswer{};
  routing::RouteResult by_valve_sdr = routing::RouteAnswer{};

  // One recorded call: the request as passed and the id copied out of its string_view.
  struct Asked {
    routing::RouteRequest request;
    std::string id;
  };
  // Returns a copy taken under the lock, so the test can inspect it while coroutines may still be
  // noting calls.
  std::vector<Asked> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  asio::awaitable<routing::RouteResult> route_by_destination_addr(const routing::RouteRequest& request,
                                                                  std::string_view id) const override {
    note(request, id);
    co_return by_addr;
  }
  // Requests by destination POP are not scripted and always fail with a transport error, so a test
  // that strays onto this path sees a failure rather than an answer.
  asio::awaitable<routing::RouteResult> route_by_destination_pop(const routing::RouteRequest& request,
                                                                 std::string_view id) const override {
    note(request, id);
    co_return std::unexpected(routing::RouteProviderError::transport("not scripted"));
  }
  asio::awaitable<routing::RouteResult> route_by_valve_sdr(const routing::RouteRequest& request,
                                                           std::string_view id) const override {
    note(request, id);
    co_return by_valve_sdr;
  }

 private:
  // All three routes note here in call order; the members below are mutable because the provider
  // methods are const.
  void note(const routing::RouteRequest& request, std::string_view id) const {
    std::lock_guard lock(mutex_);
    asked_.push_back({request, std::string(id)});
  }
  mutable std::mutex mutex_;
  mutable std::vector<Asked> asked_;
};

// An answer by destination address with one group (POP "fra", generic) for kDest.
routing::RouteAnswer overlay_answer() {
  // Built as the protobuf response and run through convert_route_answer, so the tests see the same
  // conversion as real answers.
  rtest::pb::RouteByDestinationAddrResponse response;
  (*response.mutable_bundle_candidates_by_destination_pop())["fra"] = rtest::group(
      3, {"203.0.113.9"},
      {rtest::bundle("egress-1", 1.5,
                     {{.id = 31, .entry_node = "n1", .entry_addr = "198.51.100.1:7000", .rtt_ms = 30.0},
                      {.id = 32, .entry_node = "n2", .entry_addr = "198.51.100.2:7000", .rtt_ms = 33.0}})});
  return routing::convert_route_answer(response);
}

// A bulk answer with one relay address and bundle per POP code.
routing::RouteAnswer valve_answer(const std::vector<std::string>& pops, bool usable = true) {
  rtest::pb::RouteByValveSdrResponse response;
  std::uint8_t n = 1;
  for (const auto& pop : pops) {
    const std::string relay = "155.133.0." + std::to_string(n);
    // With usable false every route id is 0, so the answer still converts but carries no usable
    // route.
    const std::uint64_t route_id = usable ? 100u + n : 0u;  // route id 0 is dropped
    (*response.mutable_bundle_candidates_by_destination_pop())[pop] = rtest::group(
        1, {relay},
        {rtest::bundle("egress-" + pop, 1.0 + n,
                       {{.id = route_id, .entry_node = "entry-" + pop, .entry_addr = "198.51.100.9:7000"}})});
    ++n;
  }
  return routing::convert_route_answer(response);
}

class RouteBackends : public ::testing::Test {
 protected:
  // Runs before any adapter exists, so adapters made with the default run id match the state's
  // current run.
  RouteBackends() { state->control().install_runtime_identity(kRun); }

  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  std::shared_ptr<state::ClientCoreState> state = state::new_client_core_state(42, clock);
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<drs::DestinationRouteStore> store = std::make_shared<drs::DestinationRouteStore>();
  rt::test::TestRuntime runtime;

  // Each call makes a new adapter over the same state, provider and store, so an answer stored by
  // one adapter is visible to a later one of the same run.
  std::shared_ptr<RouteCandidateAdapter> candidates(std::uint64_t run = kRun) {
    return std::make_shared<RouteCandidateAdapter>(state, provider, store, run);
  }
  std::shared_ptr<ValveSdrRouteAdapter> valve(std::uint64_t run = kRun) {
    return std::make_shared<ValveSdrRouteAdapter>(state, provider, store, run);
  }
};

// ---- route candidates ------------------------------------------------------------

TEST_F(RouteBackends, RequestPickStoreAndStoredSelection) {
  // Set before the request is snapshotted so the hop count is carried into the request the
  // provider receives.
  state->routes().set_routing_test_overrides({.exact_route_hops = 3});
  provider->by_addr = overlay_answer();
  auto routes = candidates();

  // Only the request part of the snapshot is sent, with "req-1" as the id the provider records.
  auto sent = runtime.run(routes->route_by_destination_addr(snapshot_destination_route_request(*state, kDest).request,
                                                            "req-1"));
  ASSERT_TRUE(sent);
  const auto asked = provider->asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].id, "req-1");
  // The fixture's client id 42 (0x2A), written as 16 upper-case hex digits.
  EXPECT_EQ(asked[0].request.client_id_hex, "000000000000002A");
  EXPECT_EQ(asked[0].request.exact_route_hops, 3u);
  const auto* payload = std::get_if<routing::ByDestinationAddr>(&asked[0].request.payload);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->dest_ip, "203.0.113.9");
  EXPECT_EQ(payload->dest_port, 27015u);

  // Without a direct-measurement context, the candidate stored below reports strategy Unavailable.
  EXPECT_FALSE(routes->single_destination_identity(**sent)) << "no direct-measurement context";
  auto picked = routes->pick_route_for_ip(**sent, kDest);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->bundle_count, 1u);
  EXPECT_EQ(picked->route_count, 2u);

  // The request id, destination and a third value of 1234 are attached to the stored candidate as
  // they stand.
  const RouteResponseContext context{"req-1", kDest, 1234};
  const std::uint64_t policy = state->routes().current_forwarding_policy_generation();
  // Stored under the current policy generation by an adapter of the current run, so it resolves
  // rather than going stale.
  auto selection = routes->store_route_answer(policy, *picked, context, kDest);
  auto* resolved = std::get_if<StoredCandidateResolved>(&selection);
  ASSERT_TRUE(resolved);
  const OverlayCandidate& candidate = resolved->candidate;
  EXPECT_EQ(candidate.source, CandidateSource::RouteProvider);
  ASSERT_TRUE(candidate.route_response_context);
  EXPECT_EQ(candidate.route_response_context->client_request_id, "req-1");
  ASSERT_TRUE(candidate.info && candidate.info->route);
  EXPECT_EQ(candidate.info->destination_pop_id, "fra");
  EXPECT_EQ(candidate.info->candidate_address, kDest);
  ASSERT_EQ(candidate.info->route->ingress_routes.size(), 2u);
  EXPECT_EQ(candidate.info->route->ingress_routes[0].route_id, 31u);
  EXPECT_EQ(candidate.info->route->egress_node_id, "egress-1");
  EXPECT_EQ(candidate.strategy, DirectMeasurementStrategy::Unavailable);

  // Port 9 differs from kDest's 27015, yet the entry is found by IP; being served from the store,
  // its source is LocalInventory rather than RouteProvider.
  auto stored = routes->select_stored_bundle_for_request(util::SocketAddress::v4({203, 0, 113, 9}, 9));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->bundle_count, 1u);
  EXPECT_EQ(stored->route_count, 2u);
  auto* again = std::get_if<StoredCandidateResolved>(&stored->selection);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->candidate.source, CandidateSource::LocalInventory);
}

TEST_F(RouteBackends, ADestinationRouteRequestRecordsWhatItWasBuiltUnder) {
  state::FirstMileResultMap results;
  // ams is unavailable and fra measured with a reply 900 ms ago; the measurements carry generation
  // 7 and target keys fra and waw.
  results["ams"].outcome = state::FirstMileOutcome::Unavailable;
  results["fra"].outcome = state::FirstMileOutcome::Measured;
  results["fra"].rtt_ewma_ms = 12.5;
  results["fra"].node_id = "node-fra";
  results["fra"].last_reply_at = std::chrono::steady_clock::now() - 900ms;
  results["ams"].node_id = "node-ams";  // never replied: no age
  state->probing().first_mile_measurements().store(state::FirstMileMeasurements(7, {"fra", "waw"}, results));
  ASSERT_TRUE(state->routes().set_routing_test_overrides({.exact_route_hops = 4}));

  const DestinationRouteRequestRecord record = snapshot_destination_route_request(*state, kDest);
  // One overrides change on a fresh state yields policy generation 2.
  EXPECT_EQ(record.policy_generation, 2u);
  EXPECT_EQ(record.first_mile_generation, 7u);
  EXPECT_EQ(record.target_key_set, (state::FirstMileTargetKeys{"fra", "waw"}));
  EXPECT_EQ(record.request.exact_route_hops, 4u);
  EXPECT_EQ(record.request.client_id_hex, "000000000000002A");
  // Both the measured and the unavailable target become ingress candidates (ams, fra in order),
  // but only measured fra becomes an entry candidate.
  EXPECT_EQ(record.request.candidate_ingress_pop_ids, (std::vector<std::string>{"ams", "fra"}));
  EXPECT_EQ(record.request.candidate_entry_pop_ids, (std::vector<std::string>{"fra"}));
  EXPECT_EQ(record.request.first_mile_metrics_by_pop_id.count("ams"), 0u) << "an unavailable target has no metrics";
  EXPECT_EQ(record.request.first_mile_metrics_by_pop_id.at("fra").rtt_ewma_ms, 12.5);
  // Ages are keyed by node id, and node-ams has no last reply, so only node-fra appears; its age
  // is at least the 900 ms set above, with a wide upper bound for slow runs.
  ASSERT_EQ(record.first_mile_age_ms.size(), 1u) << "by entry node, only a node that replied";
  EXPECT_GE(record.first_mile_age_ms.at("node-fra"), 900u);
  EXPECT_LT(record.first_mile_age_ms.at("node-fra"), 60'000u);
  const auto* payload = std::get_if<routing::ByDestinationAddr>(&record.request.payload);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->dest_ip, "203.0.113.9");
  EXPECT_EQ(payload->dest_port, 27015u);
}

// Every overrides change moves the policy generation by one, so a consistent
// record has an even generation exactly when it asks for three hops.
TEST_F(RouteBackends, ARequestNeverPairsOnePolicysHopCountWithAnothersGeneration) {
  std::atomic<bool> done{false};
  std::thread changer([&] {
    // Alternates 3 hops and 0 hops 2000 times; since one change lands on generation 2, every 3-hop
    // policy has an even generation and every 0-hop policy an odd one.
    for (int i = 0; i < 2000; ++i) {
      state->routes().set_routing_test_overrides({.exact_route_hops = i % 2 == 0 ? 3u : 0u});
    }
    done = true;
  });
  int mixed = 0;
  // Snapshots race the changer until it finishes; a snapshot whose hop count disagrees with its
  // generation's parity took the two from different policies.
  while (!done) {
    const auto record = snapshot_destination_route_request(*state, kDest);
    const bool three_hops = record.request.exact_route_hops == 3;
    if (three_hops != (record.policy_generation % 2 == 0)) ++mixed;
  }
  changer.join();
  EXPECT_EQ(mixed, 0);
}

TEST_F(RouteBackends, AnAnswerOfAReplacedRunIsStale) {
  provider->by_addr = overlay_answer();
  // An adapter of the previous run, while the state's current run is kRun.
  auto replaced = candidates(kRun - 1);
  auto picked = replaced->pick_route_for_ip(overlay_answer(), kDest);
  ASSERT_TRUE(picked);
  const std::uint64_t policy = state->routes().current_forwarding_policy_generation();
  // The run mismatch alone makes the answer stale, even under the current policy generation.
  EXPECT_TRUE(std::holds_alternative<StoredCandidateStale>(
      replaced->store_route_answer(policy, *picked, RouteResponseContext{"r", kDest, 0}, kDest)));
  // Current run but the next policy generation: stale as well.
  EXPECT_TRUE(std::holds_alternative<StoredCandidateStale>(
      candidates()->store_route_answer(policy + 1, *picked, RouteResponseContext{"r", kDest, 0}, kDest)))
      << "a moved policy is stale too";
  // Neither attempt wrote to the shared store, so nothing is found for kDest afterwards.
  EXPECT_EQ(store->candidates()->size(), 0u);
  EXPECT_FALSE(candidates()->select_stored_bundle_for_request(kDest));
}

TEST_F(RouteBackends, ProviderFailuresAndRefusalsAsRequestErrors) {
  auto routes = candidates();
  struct Case {
    routing::RouteProviderError error;
    std::size_t index;
  };
  // Each provider error must map to the request-error alternative with the listed variant index.
  const std::vector<Case> cases = {
      {routing::RouteProviderError::timeout(), 0},
      {routing::RouteProviderError::transport("reset"), 4},
      {routing::RouteProviderError::invalid_response("eof"), 5},
  };
  for (const Case& c : cases) {
    provider->by_addr = std::unexpected(c.error);
    auto sent = runtime.run(routes->route_by_destination_addr(snapshot_destination_route_request(*state, kDest).request,
                                                              "id"));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().index(), c.index) << c.error.display();
  }
  // An otherwise routable answer carrying a fallback reason is refused as retryable, with the
  // reason code kept in the error.
  routing::RouteAnswer refused = overlay_answer();
  refused.fallback_reason = routing::kFallbackRateLimited;
  auto picked = routes->pick_route_for_ip(refused, kDest);
  ASSERT_FALSE(picked);
  ASSERT_TRUE(std::holds_alternative<rre::RetryableFallback>(picked.error()));
  EXPECT_EQ(std::get<rre::RetryableFallback>(picked.error()).reason, 7u);
  auto elsewhere = routes->pick_route_for_ip(overlay_answer(), util::SocketAddress::v4({198, 18, 0, 1}, 1));
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(std::holds_alternative<rre::NoRoutes>(elsewhere.error()));
  // An IPv6 destination does not match the IPv4 group either.
  std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  EXPECT_FALSE(routes->pick_route_for_ip(overlay_answer(), util::SocketAddress::v6(v6, 27015, 0, 0)));
}

// ---- Valve relay routes ----------------------------------------------------------

TEST(ValveSdrFailures, ErrorsAndRefusalsKeepTheirKindAndText) {
  using K = ValveSdrFailureKind;
  // Transport and decode errors keep the provider's text behind a fixed prefix; each answer
  // fallback reason, and an empty answer, maps to its own kind with fixed text.
  struct Case {
    ValveSdrRouteFailure got;
    K kind;
    std::string text;
  };
  routing::RouteAnswer rate_limited = valve_answer({"fra"});
  rate_limited.fallback_reason = routing::kFallbackRateLimited;
  routing::RouteAnswer no_candidates = valve_answer({"fra"});
  no_candidates.fallback_reason = routing::kFallbackClientCandidateSetEmpty;
  routing::RouteAnswer old_proto = valve_answer({"fra"});
  old_proto.fallback_reason = routing::kFallbackProtoVersionUnsupported;
  const std::vector<Case> cases = {
      {valve_sdr_failure(routing::RouteProviderError::transport("TOLV API route request timed out (5s): url=x")),
       K::Transport, "route transport error: TOLV API route request timed out (5s): url=x"},
      {valve_sdr_failure(routing::RouteProviderError::invalid_response("decode: eof")), K::Decode,
       "response decode error: decode: eof"},
      {*valve_sdr_answer_failure(rate_limited), K::RateLimited, "rate limited by Vexor (§6.5)"},
      {*valve_sdr_answer_failure(no_candidates), K::EmptyCandidateSet, "client candidate-Ingress set empty"},
      {*valve_sdr_answer_failure(old_proto), K::ProtocolUnsupported, "proto version unsupported by Vexor"},
      {*valve_sdr_answer_failure(routing::RouteAnswer{}), K::EmptyBundle, "by_valve_sdr returned an empty bundle"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.kind, c.kind) << c.text;
    EXPECT_EQ(c.got.display, c.text);
  }
  // A usable answer with no fallback reason yields no failure.
  EXPECT_FALSE(valve_sdr_answer_failure(valve_answer({"fra"})));
}

TEST_F(RouteBackends, ValveSdrAnswerIsRecordedWithItsEvents) {
  // Captures debug-level events so the fields logged while recording can be checked.
  logging::CaptureSink capture(logging::Level::kDebug);
  const std::vector<std::string> pops = {"waw", "sto", "par", "mad", "lhr", "fra", "ams"};
  provider->by_valve_sdr = valve_answer(pops);
  auto backend = valve();
  // The ingress list fra, ams and the entry list fra reach the provider's request unchanged, as
  // checked below.
  ValveSdrBulkRequest bulk{42, {"fra", "ams"}, {"fra"}, {}, 0, "bulk-1"};
  auto answer = runtime.run(backend->route_by_valve_sdr(bulk));
  ASSERT_TRUE(answer);
  const auto asked = provider->asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].id, "bulk-1");
  EXPECT_EQ(asked[0].request.candidate_ingress_pop_ids, (std::vector<std::string>{"fra", "ams"}));
  EXPECT_EQ(asked[0].request.candidate_entry_pop_ids, (std::vector<std::string>{"fra"}));

  const std::uint64_t policy = state->routes().current_forwarding_policy_generation();
  // An outdated policy generation makes the outer result empty, and the check after it shows
  // nothing was logged.
  EXPECT_FALSE(backend->record_valve_sdr_routes(policy + 1, **answer, {}, 25, 2)) << "the policy moved on";
  EXPECT_FALSE(capture.contains("valve sdr bulk rpc succeeded"));
  // The outer result is present once the answer is processed; the inner result holds success here,
  // or an error when no route is usable.
  const auto recorded = backend->record_valve_sdr_routes(policy, **answer, {}, 25, 2);
  ASSERT_TRUE(recorded);
  ASSERT_TRUE(*recorded);
  const auto rpc = capture.find("valve sdr bulk rpc succeeded");
  ASSERT_EQ(rpc.size(), 1u);
  // The sample holds the first five POP codes in sorted order: of the seven, ams, fra, lhr, mad
  // and par.
  EXPECT_EQ(rpc[0].field("sample"), "ams,fra,lhr,mad,par");
  EXPECT_EQ(rpc[0].field("valve_pop_count"), "7");
  EXPECT_EQ(rpc[0].field("total_routes"), "7");
  const auto received = capture.find("valve sdr routes received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].field("destination_ips_with_bundles"), "7");
  EXPECT_EQ(received[0].field("overlay_bundle_inventory_counts_by_kind"), "sdr=7");
  const auto chosen = capture.find("valve sdr bundle candidate");
  ASSERT_EQ(chosen.size(), 7u);
  // Candidates are logged cheapest first: waw, as POP 1, has cost 2.0 and route id 101.
  EXPECT_EQ(chosen[0].field("relay_pop"), "waw") << "cheapest bundle first";
  EXPECT_EQ(chosen[0].field("selected_route_ids"), "101");
  EXPECT_EQ(chosen[0].field("selected_first_mile_rtts_ms"), "unknown");
  const auto ready = capture.find("sdr bundles ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].field("candidate_count"), "2");

  // One stored entry for each of the seven relay addresses.
  EXPECT_EQ(store->candidates()->size(), 7u);
  EXPECT_GT(state->routes().valve_sdr_route_generation().borrow(), 0u) << "relay routes are ready";
  EXPECT_TRUE(state->probing().valve_sdr_relay_nodes().load()->contains(util::SocketAddress::v4({198, 51, 100, 9}, 7000)));
  ASSERT_TRUE(store->select_stored_bundle_for_request(*state, util::SocketAddress::v4({155, 133, 0, 6}, 27015)));
}

TEST_F(RouteBackends, ValveSdrAnswerWithoutUsableRoutesOrOfAReplacedRun) {
  logging::CaptureSink capture(logging::Level::kDebug);
  auto unusable = valve_answer({"fra", "ams"}, false);
  const std::uint64_t policy = state->routes().current_forwarding_policy_generation();
  auto recorded = valve()->record_valve_sdr_routes(policy, unusable, {}, 25, 2);
  ASSERT_TRUE(recorded);
  // The outer result is present, but the inner one holds the no-usable-routes error.
  ASSERT_FALSE(*recorded);
  EXPECT_EQ(recorded->error(), kNoUsableValveSdrRoutes);
  const auto warned = capture.find("valve sdr route response contained no usable routes");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::Level::kWarn);
  // Both POPs appear, sorted.
  EXPECT_EQ(warned[0].field("sample"), "ams,fra");
  EXPECT_FALSE(capture.contains("sdr bundles ready"));

  capture.clear();
  // A replaced run's answer is reported as success but stores nothing and logs no success event.
  const auto replaced = valve(kRun - 1)->record_valve_sdr_routes(policy, valve_answer({"fra"}), {}, 25, 1);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(*replaced) << "dropped quietly";
  EXPECT_EQ(store->candidates()->size(), 0u);
  EXPECT_FALSE(capture.contains("valve sdr bulk rpc succeeded"));
}

// ---- a decision over the real adapters --------------------------------------------

TEST_F(RouteBackends, DecisionResolvesAnOverlayCandidateFromAScriptedAnswer) {
  logging::CaptureSink capture(logging::Level::kDebug);
  provider->by_addr = overlay_answer();
  // Registers decision id 1 for kDest in state before the task runs; a falsy result is expected
  // for a destination with no decision yet.
  ASSERT_FALSE(state->routes().begin_forwarding_decision(kDest, 1, 0));
  // Only the candidate adapter is real; the remaining two services are default-constructed.
  DecisionServices services{state, candidates(), {}, {}};
  auto decision = runtime.run(decide_forwarding(DecisionKey{kDest, 1, 0}, services));
  ASSERT_TRUE(decision);
  EXPECT_TRUE(decision->selects_overlay());
  ASSERT_TRUE(decision->candidate_info && decision->candidate_info->route);
  EXPECT_EQ(decision->candidate_info->route->egress_node_id, "egress-1");
  const auto entry = state->packet_path().destination_route(kDest);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->is_shared()) << "the overlay route is installed";
  const auto resolved = capture.find("overlay bundle candidate resolved");
  ASSERT_EQ(resolved.size(), 1u);
  // The first resolution comes from the provider's exact answer.
  EXPECT_EQ(resolved[0].field("source"), "VexorExactResponse");

  // The next decision for the address takes the stored answer without asking.
  const auto other_port = util::SocketAddress::v4({203, 0, 113, 9}, 27016);
  // A different port on the same IP, under decision id 2.
  ASSERT_FALSE(state->routes().begin_forwarding_decision(other_port, 2, 0));
  auto second = runtime.run(decide_forwarding(DecisionKey{other_port, 2, 0}, services));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->selects_overlay());
  // The provider is still asked only once, because the second decision used the stored answer.
  EXPECT_EQ(provider->asked().size(), 1u);
  EXPECT_EQ(capture.find("overlay bundle candidate resolved").back().field("source"), "LocalInventory");
}

}  // namespace
}  // namespace tolv::runtime
