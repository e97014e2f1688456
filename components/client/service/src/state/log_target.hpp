#pragma once

#include <string_view>

namespace tolv::state {

// The log target of the state module's own messages, one for all of its files.
inline constexpr std::string_view kTarget = "tolv_service::state";

}  // namespace tolv::state
