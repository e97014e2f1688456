#pragma once

// Scoring probe evidence: the one place where measured quality features of a
// probe path become a ProbeCqsResult. The game's quality profile is picked by
// name and the connection-quality scorer scores the features under it; the
// result carries the scorer's display labels and the machine-readable ones.
// The session CQS, the forwarding decision, the active-route prober and the
// measurement runners all score through here.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "networking/connection-quality/score.hpp"

namespace tolv::session_cqs {

namespace pb = ::corvan::client::session_telemetry::v1;

// SESSION_CQS_LOSS_BASIS_LOGICAL_ROUND_TRIP
inline constexpr std::int32_t kLossBasisLogicalRoundTrip = 1;

// None when the name has no quality profile or a required feature (the RTT
// percentiles, the completed and the ongoing gap) is missing; the scorer's
// error as it is (callers log it with their own message); else the result.
std::expected<std::optional<pb::ProbeCqsResult>, connection_quality::QualityError> score_probe_features(
    std::string_view game_or_process, const connection_quality::QualityFeatures& features);
// The same score as the scorer gives it, for callers that need only its
// figures (it allocates nothing).
std::expected<std::optional<connection_quality::QualityScore>, connection_quality::QualityError> score_probe_quality(
    std::string_view game_or_process, const connection_quality::QualityFeatures& features);
// The result message of a score.
pb::ProbeCqsResult probe_cqs_result(const connection_quality::QualityScore& scored);

// The features of a probe path's CQS inputs (the reference interval is not one).
connection_quality::QualityFeatures quality_features_of(const pb::ProbeCqsInputs& inputs);

// The short, lower-case key of a game or process name that the records of a session
// carry: "cs2" for any name holding cs2; else the last path component without ".exe";
// "unknown" when nothing is left.
std::string game_key(std::string_view game_or_process);

// "engineering_prior" or "provisional_calibration_prior".
std::string_view calibration_status_identifier(connection_quality::CalibrationStatus status);

}  // namespace tolv::session_cqs
