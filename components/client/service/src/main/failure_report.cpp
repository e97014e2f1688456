/*
 * Connects this module to error_monitoring: starting crash reporting gives a CrashReportingGuard
 * or nothing, and each failure report passes its stage on as a number.
 */
#include "main/failure_report.hpp"

namespace tolv::main {

std::optional<CrashReportingGuard> init_error_monitoring(bool cli) {
  auto guard = error_monitoring::init_error_monitoring(cli);
  if (!guard) return std::nullopt;
  return CrashReportingGuard(std::move(*guard));
}

void report_client_core_failure(FailureStage stage, std::string_view message) {
  error_monitoring::report_client_core_failure(static_cast<std::uint8_t>(stage), message);
}

}  // namespace tolv::main
