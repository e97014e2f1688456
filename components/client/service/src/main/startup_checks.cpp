/*
 * Runs the start-up gate. It validates the command's options for its mode, then, for `core` only,
 * the built-in quality profiles, and on success logs the build facts. The first failure goes to
 * the fatal stream, to the failure reporter and back to the caller, and the later steps are
 * skipped.
 */
#include "main/startup_checks.hpp"

#include <string>
#include <variant>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "main/build_info.hpp"
#include "main/log_target.hpp"
#include "main/validation.hpp"

namespace tolv::main {
namespace {

CheckResult validate(const ServiceCommand& command) {
  // ServiceCommand holds a CoreConfig or a CliConfig, so a command that is not core is read as
  // cli.
  if (const auto* core = std::get_if<CoreConfig>(&command)) return validate_core_config(*core);
  return validate_cli_config(std::get<CliConfig>(command));
}

// `cli` runs without the quality scores, so only `core` refuses a broken profile.
CheckResult check_profiles(const ServiceCommand& command, const connection_quality::EmbeddedProfileTexts& texts) {
  if (!std::holds_alternative<CoreConfig>(command)) return {};
  if (const auto failed = connection_quality::validate_embedded_profiles(texts)) {
    return std::unexpected(
        fmt::format("embedded cqs profile {} failed validation", connection_quality::profile_id_text(*failed)));
  }
  return {};
}

void log_build_info(std::uint64_t client_instance_id) {
  const BuildInfo& build = build_info();
  TOLV_INFO(kTarget, "client build info",
            {{"client_instance_id", fmt::format("{:016X}", client_instance_id)},
             {"version", build.version},
             {"git_sha", build.git_sha},
             {"git_branch", build.git_branch},
             {"git_dirty", build.git_dirty},
             {"build_ts", build.build_ts}});
}

}  // namespace

std::expected<void, ServiceError> check_and_announce(const ServiceCommand& command, std::uint64_t client_instance_id,
                                                     const FailureReporter& failures, const StartupChecks& checks) {
  CheckResult checked = validate(command);
  // Profiles are checked only after the options pass, so a bad option is the message reported even
  // when a profile is broken too.
  if (checked) checked = check_profiles(command, checks.profile_texts);
  if (!checked) {
    std::fputs(fmt::format("[FATAL] {}\n", checked.error()).c_str(), checks.fatal_stream);
    failures.report_once(FailureStage::kStartup, checked.error());
    return std::unexpected(ServiceError::message(checked.error()));
  }
  log_build_info(client_instance_id);
  return {};
}

}  // namespace tolv::main
