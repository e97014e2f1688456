/*
 * Tests of the measurement snapshot. A fresh job's encoding is compared byte for byte with
 * hand-built bytes, and route progress appears only when the plan has a bundle. Scores and quality
 * inputs follow the game's profile, and each unscored section logs one warning.
 */
#include "measurement/measurement_snapshot.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"

namespace tolv::measurement {
namespace {

using probe_runners::MeasurementJobSnapshot;
using probe_runners::QualityBlock;

// Each int becomes one byte, so values must be within 0 to 255.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A tag byte, one length byte, then the text. This holds only for texts shorter than 128 bytes,
// whose length fits in one byte.
std::string text_field(int tag, std::string_view text) {
  return bytes({tag, static_cast<int>(text.size())}) + std::string(text);
}

QualityBlock quality(double loss_fraction) {
  QualityBlock q;
  q.rtt_p50_ms = 20.0;
  q.rtt_p95_ms = 25.0;
  q.rtt_p99_ms = 30.0;
  q.max_packet_gap_ms = 40.0;
  q.ongoing_packet_gap_ms = 10.0;
  q.loss_fraction = loss_fraction;
  return q;
}

TEST(MeasurementSnapshot, AFreshJobInGoldenBytes) {
  const MeasurementJobSnapshot fresh = probe_runners::new_job_record("fra", "cs2", "pendra", 1234);
  const std::string expected = text_field(0x0A, "pendra:cs2:overlay:fra:1234") + text_field(0x12, "fra") +
                               text_field(0x1A, "cs2") + text_field(0x22, "pendra") +
                               bytes({0x28, 0x01, 0x30, 0x01, 0x38, 0xD2, 0x09, 0x40, 0xD2, 0x09});
  // Compares the whole encoding, so any change to the set or order of fields a fresh job writes
  // fails here.
  EXPECT_EQ(measurement_snapshot(fresh).SerializeAsString(), expected);

  // With a route that has a bundle, route progress 10 is field 30.
  MeasurementJobSnapshot routed = fresh;
  probe_runners::MeasurementRoutePlan plan;
  plan.bundle = probe_runners::SelectedBundle{};
  (void)probe_runners::apply_route_plan(routed, plan, std::nullopt);
  const std::string wire = measurement_snapshot(routed).SerializeAsString();
  EXPECT_NE(wire.find(bytes({0xF2, 0x01, 0x02, 0x08, 0x0A})), std::string::npos);
  EXPECT_EQ(measurement_snapshot(routed).state(), 3);
  plan.bundle.reset();
  (void)probe_runners::apply_route_plan(routed, plan, std::nullopt);
  EXPECT_FALSE(measurement_snapshot(routed).has_optional_count()) << "no bundle, no route progress";
}

TEST(MeasurementSnapshot, ScoresAndQualityInputsFollowTheGameProfile) {
  struct Case {
    const char* game;
    double direct_loss;
    bool overlay_scored;
    bool direct_scored;
    bool inputs;
    std::size_t warnings;
  };
  // The game lookup ignores case, so "CS2.EXE" is scored. A game without a profile gets neither
  // scores nor inputs and no warning. In the last case only the direct section fails to score.
  const Case cases[] = {
      {"CS2.EXE", 0.0, true, true, true, 0},
      {"dota2", 0.0, false, false, false, 0},
      {"cs2", 2.0, true, false, true, 1},  // the scorer refuses a loss fraction above 1
  };
  for (const Case& c : cases) {
    logging::CaptureSink capture;
    MeasurementJobSnapshot r = probe_runners::new_job_record("fra", c.game, "pendra", 1);
    r.quality = quality(0.0);
    probe_runners::DirectProbeSnapshot direct;
    direct.node_id = "n1";
    direct.node_addr = "10.0.0.2:9000";
    direct.node_role = "representative";
    direct.quality = quality(c.direct_loss);
    r.direct = direct;
    const auto m = measurement_snapshot(r);
    EXPECT_EQ(m.has_overlay_cqs(), c.overlay_scored) << c.game;
    EXPECT_EQ(m.direct().has_cqs(), c.direct_scored) << c.game;
    EXPECT_EQ(m.has_overlay_cqs_inputs(), c.inputs) << c.game;
    EXPECT_EQ(m.direct().has_cqs_inputs(), c.inputs) << c.game;
    if (c.inputs) {
      EXPECT_EQ(m.overlay_cqs_inputs().reference_interval_ms(), 15.625) << c.game;
    }
    // direct_text_d carries egress_node_id, which this test never sets.
    EXPECT_EQ(m.direct().direct_text_d(), "") << "role is not egress";
    EXPECT_EQ(m.direct().direct_text_a(), "n1");
    const auto warnings = capture.find("measurement cqs scoring failed");
    ASSERT_EQ(warnings.size(), c.warnings) << c.game;
    if (!warnings.empty()) {
      EXPECT_EQ(warnings[0].target, "tolv_service::measurement");
      EXPECT_EQ(warnings[0].field("probe_path"), "direct");
    }
  }
  // Without a section nothing is scored and nullopt is returned.
  EXPECT_FALSE(score_measurement_section("cs2", std::nullopt, "overlay"));
}

}  // namespace
}  // namespace tolv::measurement
