#pragma once
// One value of the per-user registry as the Windows `reg query` tool prints it: the
// tool's exit status and its standard output. On Windows the tool is
// %SystemRoot%\System32\reg.exe, started by its absolute path (never through the search
// path, where a planted "reg" would run with the service's rights) and given 5 seconds;
// a tool that takes longer counts as failed. Here the answer comes from the registry
// stand-in, and no child process runs at all.
//
//   auto out = query_registry_value_output("HKCU\\Software\\Valve\\Steam", "SteamPath");
//   if (out.exit_status == 0) ... out.output holds "    SteamPath    REG_SZ    c:/steam"

#include <string>
#include <string_view>

#include "platform/known_folders.hpp"
#include "platform/registry.hpp"

namespace tolv::platform {

struct RegistryQueryOutput {
  int exit_status = 1;
  std::string output;
};

// `key_path` starts with "HKCU\" (or "HKEY_CURRENT_USER\"). A missing key or value, a
// value of another type than REG_SZ, a text that is not UTF-16 or an unreadable hive
// give exit status 1 and no output, as the tool does for a missing value.
[[nodiscard]] RegistryQueryOutput query_registry_value_output(std::string_view key_path, std::string_view value_name,
                                                              const Registry& registry);
[[nodiscard]] RegistryQueryOutput query_registry_value_output(std::string_view key_path, std::string_view value_name,
                                                              const EnvLookup& env = process_environment());

}  // namespace tolv::platform
