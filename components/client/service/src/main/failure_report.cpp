#include "main/failure_report.hpp"

namespace tolv::main {

std::optional<CrashReportingGuard> init_error_monitoring(bool /*disabled*/) { return std::nullopt; }

void report_client_core_failure(FailureStage /*stage*/, std::string_view /*message*/) {}

}  // namespace tolv::main
