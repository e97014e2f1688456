#include "main/build_info.hpp"

#include "util/service_version.hpp"

// The build system defines these for this file only, so a new commit recompiles
// nothing else.
#ifndef TOLV_GIT_SHA
#define TOLV_GIT_SHA "unknown"
#endif
#ifndef TOLV_GIT_BRANCH
#define TOLV_GIT_BRANCH "unknown"
#endif
#ifndef TOLV_GIT_DIRTY
#define TOLV_GIT_DIRTY "false"
#endif
#ifndef TOLV_BUILD_TS
#define TOLV_BUILD_TS "1970-01-01T00:00:00Z"
#endif

namespace tolv::main {

const BuildInfo& build_info() {
  static const BuildInfo info{
      .version = std::string(util::kServiceVersion),
      .git_sha = std::string(TOLV_GIT_SHA).substr(0, 12),
      .git_branch = TOLV_GIT_BRANCH,
      .git_dirty = TOLV_GIT_DIRTY,
      .build_ts = TOLV_BUILD_TS,
  };
  return info;
}

}  // namespace tolv::main
