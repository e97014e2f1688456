#pragma once
// The start-up steps between logging set-up and the shared objects: the option checks,
// the built-in quality profiles (`core` only) and the build announcement.

#include <cstdint>
#include <cstdio>
#include <expected>

#include "main/config.hpp"
#include "main/failure_report.hpp"
#include "main/service_error.hpp"
#include "networking/connection-quality/profile.hpp"

namespace tolv::main {

struct StartupChecks {
  connection_quality::EmbeddedProfileTexts profile_texts = connection_quality::embedded_profile_texts();
  std::FILE* fatal_stream = stderr;
};

// Logs "client build info" once the checks pass. A failure writes "[FATAL] " and its
// message to the fatal stream, reports the message with stage 0 unless a failure was
// reported before, and comes back as the message; nothing is logged then.
[[nodiscard]] std::expected<void, ServiceError> check_and_announce(const ServiceCommand& command,
                                                                   std::uint64_t client_instance_id,
                                                                   const FailureReporter& failures,
                                                                   const StartupChecks& checks = {});

}  // namespace tolv::main
