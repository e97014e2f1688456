#pragma once

#include <string_view>

namespace tolv::game_launch_reminder {

inline constexpr std::string_view kTarget = "tolv_service::game_launch_reminder";

}  // namespace tolv::game_launch_reminder
