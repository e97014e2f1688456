#pragma once

#include <string_view>

namespace tolv::probe_runners {

// The log target of the manual measurement runner's messages, one for all of its files. Named for
// the runner: every runner shares the namespace.
inline constexpr std::string_view kManualMeasurementTarget = "tolv_service::probe_runners::manual_measurement";

}  // namespace tolv::probe_runners
