#pragma once

#include <string_view>

namespace tolv::runtime_transport {

// The log target of the probe transports' messages, one for all of the module's files.
inline constexpr std::string_view kTarget = "tolv_service::transport::probe::runtime_transport";

}  // namespace tolv::runtime_transport
