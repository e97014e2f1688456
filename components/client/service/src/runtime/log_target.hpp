#pragma once

#include <string_view>

namespace tolv::runtime {

// The log target of the runtime module's own messages, one for all of its files.
inline constexpr std::string_view kTarget = "tolv_service::runtime";

}  // namespace tolv::runtime
