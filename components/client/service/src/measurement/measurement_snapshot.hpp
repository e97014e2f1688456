#pragma once

// A measurement job's record as the local API answers it: the record copied
// into the measurement message, each section scored for the job's game and
// its quality inputs echoed. A scorer error leaves that section unscored
// (WARN "measurement cqs scoring failed"); it never fails the snapshot.

#include <optional>
#include <string_view>

#include "corvan_client_control_v1.pb.h"
#include "corvan_client_session_telemetry_v1.pb.h"
#include "probe_runners/manual_measurement/job_record.hpp"

namespace tolv::measurement {

::corvan::client::control::v1::GetMeasurementResponse measurement_snapshot(
    const probe_runners::MeasurementJobSnapshot& record);

// One route of a plan as the measurement messages list it.
void copy_route(const probe_runners::RouteSummary& summary, ::corvan::client::control::v1::MeasurementRouteResult& out);

// None without a section, for a game without a profile, with a missing input,
// or after a scorer error.
std::optional<::corvan::client::session_telemetry::v1::ProbeCqsResult> score_measurement_section(
    std::string_view game_id, const std::optional<probe_runners::QualityBlock>& section, std::string_view probe_path);

}  // namespace tolv::measurement
