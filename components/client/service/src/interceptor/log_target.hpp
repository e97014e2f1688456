#pragma once

#include <string_view>

namespace tolv::interceptor {

// The log target of the proxy's messages, shared by the files that run it.
inline constexpr std::string_view kProxyTarget = "tolv_service::interceptor::proxy";

}  // namespace tolv::interceptor
