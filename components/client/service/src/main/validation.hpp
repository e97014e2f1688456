#pragma once
// Whole-configuration checks after parsing. Each passes or gives one message; the
// first failing rule decides.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "main/config.hpp"

namespace tolv::main {

using CheckResult = std::expected<void, std::string>;

[[nodiscard]] CheckResult validate_core_config(const CoreConfig& config);
[[nodiscard]] CheckResult validate_cli_config(const CliConfig& config);
[[nodiscard]] CheckResult validate_tuning_options(TuningOptions tuning);

// The trimmed `--api-url` without trailing "/" characters, once it is an http(s) URL
// with a host.
[[nodiscard]] std::expected<std::string, std::string> normalize_api_url(std::string_view text);

// nullopt when `--api-url` was not given; otherwise `normalize_api_url` of it.
[[nodiscard]] std::optional<std::expected<std::string, std::string>> cli_api_url(const CliConfig& config);

// The `cli` target executable; its default name stands for "cs2.exe".
[[nodiscard]] std::string effective_target_exe(const CliConfig& config);

}  // namespace tolv::main
