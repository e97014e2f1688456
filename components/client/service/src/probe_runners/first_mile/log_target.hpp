#pragma once

#include <string_view>

namespace tolv::probe_runners {

// The log target of the first-mile runner's messages, one for all of its files. Named for
// the runner: every runner shares the namespace.
inline constexpr std::string_view kFirstMileTarget = "tolv_service::probe_runners::first_mile";

}  // namespace tolv::probe_runners
