#pragma once
// The service's own version, fixed when it is built. The desktop app's version, which
// the environment may set, is util::desktop_version().

#include <string_view>

namespace tolv::util {

inline constexpr std::string_view kServiceVersion = "0.1.0";

}  // namespace tolv::util
