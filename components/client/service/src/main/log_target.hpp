#pragma once

#include <string_view>

namespace tolv::main {

// The log target of the service's own messages, one for all of the main module's files.
inline constexpr std::string_view kTarget = "tolv_service";

}  // namespace tolv::main
