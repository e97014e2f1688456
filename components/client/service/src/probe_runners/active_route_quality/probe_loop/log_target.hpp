#pragma once

#include <string_view>

namespace tolv::probe_runners::active_route_quality {

// The log target of the active route quality runner's messages, one for all of its files.
inline constexpr std::string_view kTarget = "tolv_service::probe_runners::active_route_quality";

}  // namespace tolv::probe_runners::active_route_quality
