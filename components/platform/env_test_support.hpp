#pragma once
// Tests only: an environment made of the given variables.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/known_folders.hpp"

namespace tolv::platform::test {

inline EnvLookup env_of(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

}  // namespace tolv::platform::test
