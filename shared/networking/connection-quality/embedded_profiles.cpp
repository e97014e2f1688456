// The built-in profile texts. They are data of the program: change a curve here and
// the scores of every caller change with it.

#include "networking/connection-quality/profile.hpp"

namespace tolv::connection_quality {
namespace {

constexpr std::string_view kCs2CompetitiveV2 = R"({
  "feature_schema_version": 3,
  "profile_id": "cs2_competitive_v2",
  "profile_version": 1,
  "calibration_status": "engineering_prior",
  "profile_schema_version": 2,
  "active_outage_threshold_ms": 500,
  "p95_rtt_spread_threshold_ms": 15.625,
  "curves": {
    "latency_quality": [
      [0, 100],
      [10, 100],
      [30, 95],
      [40, 90],
      [94, 50],
      [150, 32],
      [200, 22],
      [300, 12]
    ],
    "p95_rtt_spread_factor": [
      [15.625, 0.6],
      [31.25, 0.25],
      [46.875, 0.0]
    ],
    "p99_rtt_spread_factor": [
      [0, 1.0],
      [15.625, 1.0],
      [31.25, 0.9],
      [46.875, 0.75],
      [62.5, 0.55],
      [93.75, 0.25],
      [125, 0.0]
    ],
    "packet_loss_factor": [
      [0, 1.0],
      [0.001, 0.98],
      [0.005, 0.92],
      [0.01, 0.85],
      [0.02, 0.70],
      [0.03, 0.54],
      [0.04, 0.36],
      [0.05, 0.16],
      [0.10, 0.05],
      [0.20, 0.01],
      [1.0, 0.0]
    ],
    "missing_run_factor": [
      [0, 1.0],
      [1, 1.0],
      [2, 0.95],
      [4, 0.85],
      [8, 0.70],
      [16, 0.50],
      [32, 0.35],
      [64, 0.20]
    ],
    "packet_gap_score_cap": [
      [50, 100],
      [100, 85],
      [250, 60],
      [500, 40],
      [1000, 20],
      [2000, 8],
      [3000, 4]
    ]
  }
}
)";

// Dota 2 profile. It leaves out p95_rtt_spread_threshold_ms and both spread curves together. The
// checks need all three present or all three absent, so adding just one gives
// kIncompleteSpreadConfiguration. Its loss curve ends at 0.10 rather than 0, so even total loss
// keeps a tenth of the score.
constexpr std::string_view kDota2RankedV1 = R"({
  "feature_schema_version": 3,
  "profile_id": "dota2_ranked_v1",
  "profile_version": 1,
  "calibration_status": "provisional_calibration_prior",
  "profile_schema_version": 2,
  "active_outage_threshold_ms": 1500,
  "curves": {
    "latency_quality": [
      [0, 100],
      [30, 100],
      [70, 90],
      [120, 75],
      [200, 50],
      [300, 30],
      [500, 12]
    ],
    "packet_loss_factor": [
      [0, 1.0],
      [0.01, 0.97],
      [0.05, 0.88],
      [0.10, 0.75],
      [0.20, 0.55],
      [1.0, 0.10]
    ],
    "missing_run_factor": [
      [0, 1.0],
      [1, 1.0],
      [8, 0.98],
      [32, 0.90],
      [128, 0.75]
    ],
    "packet_gap_score_cap": [
      [100, 100],
      [500, 70],
      [1000, 40],
      [3000, 15],
      [5000, 6]
    ]
  }
}
)";

}  // namespace

const EmbeddedProfileTexts& embedded_profile_texts() {
  // Views into static string literals, returned as the same object on every call. is_builtin_text
  // compares their data pointers, so handing out copies instead would make
  // validate_embedded_profiles reparse rather than fill the shared cells.
  static constexpr EmbeddedProfileTexts kTexts{kCs2CompetitiveV2, kDota2RankedV1};
  return kTexts;
}

}  // namespace tolv::connection_quality
