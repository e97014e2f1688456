#pragma once
// The build identity fixed when the program is built, announced at start and reported
// through the local control API.

#include <string>

namespace tolv::main {

struct BuildInfo {
  std::string version;     // "0.1.0"
  std::string git_sha;     // first 12 hex digits of the source commit
  std::string git_branch;
  std::string git_dirty;   // "true" or "false"
  std::string build_ts;    // UTC, RFC 3339 with whole seconds and "Z"
};

[[nodiscard]] const BuildInfo& build_info();

}  // namespace tolv::main
