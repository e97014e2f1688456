// A stored batch as its `gameSessionNetworkSampleBatch` event: identity, window, codes
// out of range, and the size measure that bounds batches.

#include "session_telemetry/sample_batch_event.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session_telemetry/telemetry_test_support.hpp"

namespace tolv::session_telemetry {
namespace {

AnalyticsOutboxItem item_of(std::vector<pb::SessionNetworkTelemetrySample> samples, std::int32_t reason = 5) {
  return AnalyticsOutboxItem{.event_id = "0b7a7c1e-2a4f-4f41-9a57-3d7d6c0e5f10", .flush_reason = reason,
                             .samples = std::move(samples)};
}

// The samples are stored out of order at 1,235,000, 1,234,567 and 1,236,000 ms. The window starts
// at the smallest, 1234 s plus 567,000,000 ns, and ends at 1236 s exactly, and `occurred_at`
// carries the end's seconds.
TEST(BuildSampleBatchEvent, WindowIdentityAndCodes) {
  // Stored out of time order: the window still runs from the smallest to the largest.
  auto item = item_of({test::sample_at(" s1 ", 1'235'000), test::sample_at(" s1 ", 1'234'567),
                       test::sample_at(" s1 ", 1'236'000)});
  const auto event = build_sample_batch_event(item);
  ASSERT_TRUE(event) << event.error().display();
  EXPECT_EQ(event->event_id(), item.event_id);
  EXPECT_EQ(event->occurred_at().seconds(), 1236);
  const auto& batch = event->game_session_network_sample_batch();
  // The stored id " s1 " comes out trimmed.
  EXPECT_EQ(batch.traffic_session_id(), "s1");
  EXPECT_EQ(batch.game(), "cs2.exe");
  // The fingerprint is recomputed from the first sample's active route.
  EXPECT_EQ(batch.route_fingerprint(), state::route_fingerprint(item.samples[0].active_route()));
  EXPECT_EQ(batch.overlay_session_id(), "overlay-1");
  EXPECT_EQ(batch.route_state(), api::GAME_SESSION_NETWORK_ROUTE_STATE_ACTIVE);
  EXPECT_EQ(batch.window_started_at().seconds(), 1234);
  EXPECT_EQ(batch.window_started_at().nanos(), 567'000'000);
  EXPECT_EQ(batch.window_ended_at().seconds(), 1236);
  EXPECT_EQ(batch.window_ended_at().nanos(), 0);
  EXPECT_EQ(batch.sample_period_ms(), 1000u);
  EXPECT_EQ(batch.flush_reason(), api::GAME_SESSION_NETWORK_BATCH_FLUSH_REASON_TRAFFIC_SESSION_END);
  ASSERT_EQ(batch.samples_size(), 3);
  // Each offset is measured from the window start: 1,235,000 − 1,234,567 = 433 ms, and the
  // earliest sample gets 0.
  EXPECT_EQ(batch.samples(0).offset_ms(), 433u);
  EXPECT_EQ(batch.samples(1).offset_ms(), 0u);
  EXPECT_TRUE(batch.cqs_windows().empty());

  // A flush reason and route state fed in, and the values the event should carry for them.
  struct Code {
    std::int32_t flush_reason;
    std::int32_t route_state;
    int written_reason;
    int written_state;
  };
  // 6 and 3 are the largest values written as given. The values one above them, and -1, are all
  // written as 0.
  for (const Code c : {Code{6, 3, 6, 3}, Code{7, 4, 0, 0}, Code{-1, -1, 0, 0}}) {
    auto sample = test::sample_at("s1", 5'000);
    // The route state is taken from the sample's active route.
    sample.mutable_active_route()->set_state(c.route_state);
    const auto coded = build_sample_batch_event(item_of({sample}, c.flush_reason));
    ASSERT_TRUE(coded);
    EXPECT_EQ(coded->game_session_network_sample_batch().flush_reason(), c.written_reason) << c.flush_reason;
    EXPECT_EQ(coded->game_session_network_sample_batch().route_state(), c.written_state) << c.route_state;
  }
}

// Each broken batch fails the build and the size measure with the same message, because the size
// measure reports the build's errors.
TEST(BuildSampleBatchEvent, BatchesThatMakeNoEvent) {
  struct Case {
    const char* name;
    std::function<void(std::vector<pb::SessionNetworkTelemetrySample>&)> bend;
    const char* error;
  };
  const Case cases[] = {
      {"no samples", [](auto& s) { s.clear(); }, "session telemetry batch is empty"},
      {"first sample without a route", [](auto& s) { s[0].clear_active_route(); },
       "session telemetry batch identity unavailable"},
      {"a later sample without counters", [](auto& s) { s[1].clear_packet_metrics(); },
       "session telemetry metrics unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two samples are used so that the third case can break the second one while the first still
    // supplies the identity.
    std::vector samples{test::sample_at("s1", 5'000), test::sample_at("s1", 6'000)};
    c.bend(samples);
    const auto event = build_sample_batch_event(item_of(samples));
    ASSERT_FALSE(event);
    EXPECT_EQ(event.error().display(), c.error);
    // The size is measured under a different event id and still fails with the same message.
    const auto size = telemetry_batch_event_size("e1", samples);
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error().display(), c.error);
  }
}

TEST(SampleBatchIdentity, EveryFieldSeparatesBatches) {
  const auto base = test::sample_at("s1", 5'000);
  const auto identity = sample_batch_identity(base);
  ASSERT_TRUE(identity);
  // The base sample carries no probe path, so the identity holds none.
  EXPECT_FALSE(identity->overlay_probe_path);
  EXPECT_EQ(identity->target_process, "cs2.exe");

  struct Case {
    const char* name;
    std::function<void(pb::SessionNetworkTelemetrySample&)> bend;
    bool same;
  };
  // Padding or upper-casing the process and padding the overlay session id keep the identity.
  // Padding the traffic session id, a blank overlay id, a probe path or another route state each
  // give a different one. Packet counters have no part in it.
  const Case cases[] = {
      {"blanks around the session id", [](auto& s) { s.mutable_active_route()->set_traffic_session_id(" s1\t"); }, false},
      {"process case and blanks", [](auto& s) { s.mutable_active_route()->set_target_process(" cs2.EXE "); }, true},
      {"another process", [](auto& s) { s.mutable_active_route()->set_target_process("dota2.exe"); }, false},
      {"another egress", [](auto& s) { s.mutable_active_route()->set_egress_addr("192.0.2.11:4000"); }, false},
      {"overlay session id padded", [](auto& s) { s.mutable_active_route()->set_session_id(" overlay-1 "); }, true},
      {"another overlay session", [](auto& s) { s.mutable_active_route()->set_session_id("overlay-2"); }, false},
      {"blank overlay session", [](auto& s) { s.mutable_active_route()->set_session_id("  "); }, false},
      {"a probe path", [](auto& s) { s.mutable_active_route_quality()->set_overlay_probe_path("p"); }, false},
      {"another route state", [](auto& s) { s.mutable_active_route()->set_state(3); }, false},
      {"other counters", [](auto& s) { s.mutable_packet_metrics()->set_fwd_tx(1); }, true},
  };
  for (const Case& c : cases) {
    auto sample = base;
    c.bend(sample);
    const auto other = sample_batch_identity(sample);
    ASSERT_TRUE(other) << c.name;
    // The test compares the two identities with the defaulted member-by-member `==`.
    EXPECT_EQ(*other == *identity, c.same) << c.name;
  }
  // Without an active route there is no identity at all.
  auto routeless = base;
  routeless.clear_active_route();
  EXPECT_FALSE(sample_batch_identity(routeless));
}

}  // namespace
}  // namespace tolv::session_telemetry
