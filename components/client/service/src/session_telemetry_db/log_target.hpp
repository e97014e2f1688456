#pragma once

#include <string_view>

namespace tolv::session_telemetry_db {

// The log target of the session telemetry store's messages, one for all of its files.
inline constexpr std::string_view kTarget = "tolv_service::session_telemetry_db";

}  // namespace tolv::session_telemetry_db
