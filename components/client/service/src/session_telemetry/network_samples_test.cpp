// Stored samples as analytics carry them: when the quality counts, when the copy plan's
// loss mitigation does, and the numbers that JSON could not carry.

#include "session_telemetry/network_samples.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session_telemetry/telemetry_test_support.hpp"

namespace tolv::session_telemetry {
namespace {

// Counter time of every sample built here; the quality cases move the quality timestamp around it,
// and the window start given to the builder is 2000 ms before it.
constexpr std::uint64_t kAt = 1'700'000'000'000;

// Defaults describe a sample whose quality counts in full, and each case overrides only what it
// changes through designated initializers; std::nullopt stands for a field absent from the built
// sample.
struct Expected {
  bool quality = true;  // direct, overlay and the probe path
  bool stale = false;
  bool quality_sampled_at = true;
  std::optional<api::LossMitigationMode> mode = api::LOSS_MITIGATION_MODE_AUTOMATIC;
  std::optional<bool> window_matches = true;
  std::optional<std::string> decision_id = "d1";
};

// One fresh sample per case, bent once, then checked. As the cases show, quality counts within
// 1500 ms on either side of the counters. A quality of another session, route state, route or
// decision is dropped and marked stale. A loss window verdict appears only when the quality
// counts, is not stale, has a decision, has sent overlay probes and knows its uniformity.
TEST(BuildSessionTelemetrySample, WhatCountsOfQualityAndCopyPlan) {
  struct Case {
    const char* name;
    std::function<void(pb::SessionNetworkTelemetrySample&)> bend;
    Expected expected;
  };
  // Builds a bend that moves only the quality's sampled_at. At kAt - 1501 the gap is 1501 ms, one
  // past the 1500 ms that still counts; 0 means never sampled.
  const auto quality_at = [](std::uint64_t ms) {
    return [ms](pb::SessionNetworkTelemetrySample& s) { s.mutable_active_route_quality()->set_sampled_at_ms(ms); };
  };
  const Case cases[] = {
      {"as measured", [](auto&) {}, {}},
      {"quality 1500 ms before the counters", quality_at(kAt - 1500), {}},
      {"quality 1500 ms after the counters", quality_at(kAt + 1500), {}},
      {"quality 1501 ms before the counters", quality_at(kAt - 1501),
       {.quality = false, .stale = true, .window_matches = std::nullopt}},
      {"quality never sampled", quality_at(0),
       {.quality = false, .stale = true, .quality_sampled_at = false, .window_matches = std::nullopt}},
      {"quality of another session",
       [](auto& s) { s.mutable_active_route_quality()->set_traffic_session_id("s2"); },
       {.quality = false, .stale = true, .window_matches = std::nullopt}},
      {"quality of another route state",
       [](auto& s) { s.mutable_active_route_quality()->set_route_state(3); },
       {.quality = false, .stale = true, .window_matches = std::nullopt}},
      {"quality of another route", [](auto& s) { s.mutable_active_route_quality()->set_route_fingerprint("x"); },
       {.quality = false, .stale = true, .window_matches = std::nullopt}},
      {"quality of another decision", [](auto& s) { s.mutable_active_route_quality()->set_decision_id("d0"); },
       {.quality = false, .stale = true, .window_matches = std::nullopt}},
      {"quality without a decision", [](auto& s) { s.mutable_active_route_quality()->clear_decision_id(); },
       {.window_matches = std::nullopt}},
      {"route without a decision id",
       [](auto& s) { s.mutable_active_route()->mutable_selection_explanation()->clear_decision_id(); },
       {.quality = false, .stale = true, .mode = std::nullopt, .window_matches = std::nullopt,
        .decision_id = std::nullopt}},
      {"stale quality", [](auto& s) { s.mutable_active_route_quality()->set_stale(true); },
       {.stale = true, .window_matches = std::nullopt}},
      {"direct route with a copy plan",
       [](auto& s) {
         // A direct route (state 3) keeps its quality but loses the copy plan's loss mitigation,
         // so mode is absent.
         s.mutable_active_route()->set_state(3);
         // The quality's route state and fingerprint are moved with the route so the quality still
         // matches it; only the copy plan's part should change.
         s.mutable_active_route_quality()->set_route_state(3);
         s.mutable_active_route_quality()->set_route_fingerprint(state::route_fingerprint(s.active_route()));
       },
       {.mode = std::nullopt, .window_matches = std::nullopt}},
      {"copy plan of another decision",
       [](auto& s) { s.mutable_active_route()->mutable_current_copy_plan()->set_decision_id("d0"); },
       {.mode = std::nullopt, .window_matches = std::nullopt}},
      {"manual delay 0", [](auto& s) {
         // The presence of a manual delay, even 0, makes the mode manual; the overlay side has
         // none, so the window does not match.
         s.mutable_active_route()->mutable_current_copy_plan()->mutable_loss_mitigation()->set_manual_delay_ms(0);
       },
       {.mode = api::LOSS_MITIGATION_MODE_MANUAL, .window_matches = false}},
      {"manual delay on both sides", [](auto& s) {
         // The same 5 ms on the plan and on the overlay's loss window: manual mode and a window
         // that matches.
         s.mutable_active_route()->mutable_current_copy_plan()->mutable_loss_mitigation()->set_manual_delay_ms(5);
         s.mutable_active_route_quality()->mutable_overlay_loss_mitigation()->set_manual_delay_ms(5);
       },
       {.mode = api::LOSS_MITIGATION_MODE_MANUAL}},
      {"overlay probes none sent", [](auto& s) { s.mutable_active_route_quality()->mutable_overlay()->set_sent_count(0); },
       {.window_matches = std::nullopt}},
      {"loss window not uniform",
       [](auto& s) { s.mutable_active_route_quality()->set_overlay_loss_window_uniform(false); },
       {.window_matches = false}},
      {"loss window of older settings",
       [](auto& s) { s.mutable_active_route_quality()->mutable_overlay_loss_mitigation()->set_settings_revision(6); },
       {.window_matches = false}},
      {"uniformity unknown", [](auto& s) { s.mutable_active_route_quality()->clear_overlay_loss_window_uniform(); },
       {.window_matches = std::nullopt}},
  };
  // SCOPED_TRACE names the failing case in every assertion below.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sample = test::sample_at("s1", kAt);
    // The probe path is set before the bend so its presence in the built sample depends only on
    // whether the quality counts.
    sample.mutable_active_route_quality()->set_overlay_probe_path("entry-1>egress-1");
    c.bend(sample);
    // The window starts 2000 ms before the counters, so offsets stay positive in every case.
    const auto built = build_session_telemetry_sample(sample, kAt - 2000);
    // A build failure prints the builder's own error text.
    ASSERT_TRUE(built) << built.error().display();
    const Expected& e = c.expected;
    // Direct, overlay and probe path appear or vanish together, following one flag.
    EXPECT_EQ(built->has_direct(), e.quality);
    EXPECT_EQ(built->has_overlay(), e.quality);
    EXPECT_EQ(built->has_overlay_probe_path(), e.quality);
    EXPECT_EQ(built->quality_stale(), e.stale);
    EXPECT_EQ(built->has_quality_sampled_at(), e.quality_sampled_at);
    // An absent field is compared as std::nullopt, so one expectation covers both presence and
    // value.
    EXPECT_EQ(built->has_loss_mitigation() ? std::optional(built->loss_mitigation().mode()) : std::nullopt, e.mode);
    EXPECT_EQ(built->has_loss_window_matches_configuration()
                  ? std::optional(built->loss_window_matches_configuration())
                  : std::nullopt,
              e.window_matches);
    EXPECT_EQ(built->has_decision_id() ? std::optional(built->decision_id()) : std::nullopt, e.decision_id);
  }
}

// NaN and both infinities arrive as 0.0, while a cleared field stays absent. The quality time
// splits into seconds and nanos: 1'234'567 ms gives 1234 s and 567'000'000 ns.
TEST(BuildSessionTelemetrySample, NumbersJsonCannotCarry) {
  auto sample = test::sample_at("s1", kAt);
  auto& direct = *sample.mutable_active_route_quality()->mutable_direct();
  direct.set_rtt_ewma_ms(std::nan(""));
  direct.clear_jitter_ewma_ms();
  direct.set_loss_pct(std::numeric_limits<double>::infinity());
  sample.mutable_packet_metrics()->set_game_rx_pps(-std::numeric_limits<double>::infinity());
  sample.mutable_packet_metrics()->set_return_rx_pps(std::nan(""));
  // Both timestamps are equal so the quality counts; its direct figures would otherwise be absent
  // and the checks below would have nothing to read.
  sample.mutable_active_route_quality()->set_sampled_at_ms(1'234'567);
  sample.mutable_packet_metrics()->set_sampled_at_ms(1'234'567);

  // Window start 0, so the offset is the sampled time itself.
  const auto built = build_session_telemetry_sample(sample, 0);
  ASSERT_TRUE(built);
  ASSERT_TRUE(built->direct().has_rtt_ewma_ms()) << "a NaN is sent as 0.0";
  EXPECT_EQ(built->direct().rtt_ewma_ms(), 0.0);
  EXPECT_FALSE(built->direct().has_jitter_ewma_ms());
  EXPECT_EQ(built->direct().loss_pct(), 0.0);
  EXPECT_EQ(built->game_rx_pps(), 0.0);
  EXPECT_EQ(built->return_rx_pps(), 0.0);
  // Not touched here, so it keeps the value the support sample carries.
  EXPECT_EQ(built->fwd_tx_pps(), 64.0);
  EXPECT_EQ(built->quality_sampled_at().seconds(), 1234);
  EXPECT_EQ(built->quality_sampled_at().nanos(), 567'000'000);
  EXPECT_EQ(built->direct().confidence(), 0.0);
  EXPECT_TRUE(built->first_mile().empty());
}

// The offset is sampled_at minus window_start, at least 0 and at most the uint32 maximum. Example:
// 1'250 - 1'000 = 250. A sample before its window gives 0, and 4'294'967'296 or more is held at
// 4'294'967'295.
TEST(BuildSessionTelemetrySample, OffsetsFromTheWindowStart) {
  struct Case {
    std::uint64_t window_start;
    std::uint64_t sampled_at;
    std::uint32_t offset;
  };
  const Case cases[] = {
      {1'000, 1'250, 250},
      {2'000, 1'250, 0},  // before the window
      {0, 4'294'967'295, 4'294'967'295},
      {0, 4'294'967'296, 4'294'967'295},
      {0, std::numeric_limits<std::uint64_t>::max(), 4'294'967'295},
  };
  for (const Case& c : cases) {
    auto sample = test::sample_at("s1", kAt);
    // Only the counters' time moves; the offset is taken from it.
    sample.mutable_packet_metrics()->set_sampled_at_ms(c.sampled_at);
    const auto built = build_session_telemetry_sample(sample, c.window_start);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->offset_ms(), c.offset) << c.window_start << " " << c.sampled_at;
  }
}

// One incomplete sample fails the whole list, and the builder fails on it alone too. The first two
// cases clear two parts each and expect the earlier part's error. That shows the order of checks:
// metrics, then quality, then route.
TEST(CollectNetworkSamples, AnIncompleteSampleFailsTheList) {
  struct Case {
    std::function<void(pb::SessionNetworkTelemetrySample&)> bend;
    const char* error;
  };
  const Case cases[] = {
      {[](auto& s) {
         s.clear_packet_metrics();
         s.clear_active_route_quality();
       },
       "session telemetry metrics unavailable"},
      {[](auto& s) {
         s.clear_active_route_quality();
         s.clear_active_route();
       },
       "session telemetry quality unavailable"},
      {[](auto& s) { s.clear_active_route(); }, "session telemetry route unavailable"},
  };
  for (const Case& c : cases) {
    std::vector<pb::SessionNetworkTelemetrySample> samples;
    // Ten good samples one second apart; the fourth is spoiled mid-list, so later samples being
    // good does not save the list.
    for (int i = 0; i < 10; ++i) samples.push_back(test::sample_at("s1", kAt + i * 1000));
    c.bend(samples[3]);
    const auto collected = collect_network_samples(samples, kAt);
    ASSERT_FALSE(collected);
    EXPECT_EQ(collected.error().display(), c.error);
    EXPECT_FALSE(build_session_telemetry_sample(samples[3], kAt));
  }
  // Two good samples 900 ms apart; with the window starting at kAt, the second's offset is 900.
  const auto all = collect_network_samples(std::vector{test::sample_at("s1", kAt), test::sample_at("s1", kAt + 900)}, kAt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].offset_ms(), 900u);
}

}  // namespace
}  // namespace tolv::session_telemetry
