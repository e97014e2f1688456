/*
 * Checks probe_cqs against the scorer. A table applies one change to a good path and expects an
 * absent result, an error or a score. Further tests compare a result message field by field with a
 * direct scorer call, check how quality_features_of maps each input field, and run game_key over
 * names and paths.
 */
#include "session_cqs/probe_cqs.hpp"

#include <gtest/gtest.h>

namespace tolv::session_cqs {
namespace {

namespace cq = connection_quality;

// A baseline with every feature set, no loss and a tight RTT spread; each table case changes one
// field of it.
cq::QualityFeatures good_path() {
  cq::QualityFeatures f;
  f.rtt_p50_ms = 20.0;
  f.rtt_p95_ms = 24.0;
  f.rtt_p99_ms = 26.0;
  f.max_directional_loss_fraction = 0.0;
  f.max_consecutive_missing_packets = 0;
  f.max_packet_gap_ms = 40.0;
  f.ongoing_packet_gap_ms = 10.0;
  return f;
}

TEST(ScoreProbeFeatures, AbsentErrorOrScoredTable) {
  struct Case {
    const char* name;
    std::string_view game;
    // Captureless lambdas in the table convert to this plain function pointer.
    void (*change)(cq::QualityFeatures&);
    enum { Absent, Error, Scored } expect;
  };
  // The first case scores even as a full Windows path with ".exe". The second shows that
  // game_key's "cs2" for "cs2_beta.exe" does not give it a profile.
  const Case cases[] = {
      {"cs2 path", "C:\\Games\\cs2.exe", [](cq::QualityFeatures&) {}, Case::Scored},
      {"no profile for the name", "cs2_beta.exe", [](cq::QualityFeatures&) {}, Case::Absent},
      {"no max gap: fewer than two deliveries", "cs2", [](cq::QualityFeatures& f) { f.max_packet_gap_ms.reset(); }, Case::Absent},
      {"no p95", "cs2", [](cq::QualityFeatures& f) { f.rtt_p95_ms.reset(); }, Case::Absent},
      {"no ongoing gap", "cs2", [](cq::QualityFeatures& f) { f.ongoing_packet_gap_ms.reset(); }, Case::Absent},
      {"no loss fraction: the scorer's error", "cs2", [](cq::QualityFeatures& f) { f.max_directional_loss_fraction.reset(); }, Case::Error},
      {"loss above one: the scorer's error", "cs2", [](cq::QualityFeatures& f) { f.max_directional_loss_fraction = 1.5; }, Case::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so changes from earlier cases do not pile up.
    cq::QualityFeatures f = good_path();
    c.change(f);
    const auto result = score_probe_features(c.game, f);
    switch (c.expect) {
      case Case::Absent:
        // Absent means a value holding an empty optional, so the expected must hold a value before
        // it is dereferenced.
        ASSERT_TRUE(result);
        EXPECT_FALSE(*result);
        break;
      case Case::Error:
        EXPECT_FALSE(result);
        break;
      case Case::Scored:
        // Scored needs both a value and a non-empty optional.
        ASSERT_TRUE(result && *result);
        break;
    }
  }
}

TEST(ScoreProbeFeatures, ResultCarriesBothKindsOfLabels) {
  const auto result = score_probe_features("cs2", good_path());
  ASSERT_TRUE(result && *result);
  const pb::ProbeCqsResult& r = **result;
  // The direct call uses the profile code that "cs2" is expected to resolve to. The wrapped
  // result's figures must then equal the scorer's own.
  const auto direct = cq::score_quality(good_path(), cq::ProfileCode::kCs2CompetitiveV2);
  ASSERT_TRUE(direct);
  EXPECT_EQ(r.loss_basis(), 1);
  EXPECT_DOUBLE_EQ(r.score().score(), direct->score);
  EXPECT_EQ(r.score().band(), cq::quality_band_identifier(direct->band));
  EXPECT_EQ(r.score().band_label(), direct->band_label);
  EXPECT_EQ(r.score().dominant_reason(), cq::quality_reason_identifier(direct->dominant_reason));
  EXPECT_EQ(r.score().calibration_status(), "engineering_prior");
  // The profile is written one above the enum value.
  EXPECT_EQ(r.score().profile(), 1);
  EXPECT_EQ(r.score().profile_version(), direct->profile_version);
  EXPECT_EQ(r.score().model_version(), "cqs_v1");
  EXPECT_TRUE(r.score().has_components());
  // probe_cqs_result never sets a history.
  EXPECT_FALSE(r.score().has_history());
}

TEST(ScoreProbeFeatures, InputsMapOntoFeatures) {
  pb::ProbeCqsInputs inputs;
  inputs.set_rtt_p50_ms(1);
  inputs.set_rtt_p95_ms(2);
  inputs.set_rtt_p99_ms(3);
  inputs.set_logical_round_trip_loss_fraction(0.25);
  inputs.set_max_consecutive_missing_probes(4);
  inputs.set_max_completed_delivery_gap_ms(5);
  inputs.set_ongoing_delivery_gap_ms(6);
  // The reference interval is set but appears nowhere in the expected features.
  inputs.set_reference_interval_ms(7);
  const cq::QualityFeatures f = quality_features_of(inputs);
  // The brace order follows QualityFeatures: p50, p95, p99, loss, missing run, max completed gap,
  // ongoing gap.
  EXPECT_EQ(f, (cq::QualityFeatures{1.0, 2.0, 3.0, 0.25, 4u, 5.0, 6.0}));
  // Unset message fields give default features.
  EXPECT_EQ(quality_features_of(pb::ProbeCqsInputs{}), cq::QualityFeatures{});
}

TEST(GameKey, NamesAndPaths) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"C:\\Program Files\\Steam\\CS2.EXE", "cs2"},
      {"/opt/games/cs2.exe", "cs2"},
      {"mycs2launcher.exe", "cs2"},  // cs2 anywhere in the name
      {"cs2_beta.exe", "cs2"},
      {"dota2.exe", "dota2"},
      {"  D:\\Games\\Dota2.EXE \t", "dota2"},
      {"valorant", "valorant"},
      {"C:\\Games\\", "unknown"},
      {"/usr/bin/", "unknown"},
      {" \t ", "unknown"},
      {"", "unknown"},
      {".exe", "unknown"},
      {"game .exe", "game"},
  };
  // Streaming the input into the message names the failing case.
  for (const auto& [name, key] : cases) EXPECT_EQ(game_key(name), key) << name;
}

}  // namespace
}  // namespace tolv::session_cqs
