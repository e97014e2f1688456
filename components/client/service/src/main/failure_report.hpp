#pragma once
// Crash reports of client-core failures: at most one per process, whatever stage
// fails first.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "error_monitoring/error_monitoring.hpp"

namespace tolv::main {

enum class FailureStage : std::uint8_t {
  kStartup = 0,
  kConfigure = 1,
  kRuntimeStart = 2,
  kGrpcServe = 3,
  kFatal = 4,
};

// Closes crash reporting when dropped, sending what is still pending.
class CrashReportingGuard {
 public:
  explicit CrashReportingGuard(error_monitoring::ReportingGuard guard) : guard_(std::move(guard)) {}
  CrashReportingGuard(CrashReportingGuard&&) = default;
  CrashReportingGuard& operator=(CrashReportingGuard&&) = default;

  // Sends what is still pending for at most `limit`, then ends crash reporting.
  void close(std::chrono::milliseconds limit) { guard_.close(limit); }

 private:
  error_monitoring::ReportingGuard guard_;
};

// Starts crash reporting unless `cli` or the environment leaves it off.
[[nodiscard]] std::optional<CrashReportingGuard> init_error_monitoring(bool cli);

// Sends one client-core failure report; nothing without crash reporting.
void report_client_core_failure(FailureStage stage, std::string_view message);

// The shared `failure_reported` flag and where reports go. Copies share the flag.
class FailureReporter {
 public:
  using Send = std::function<void(FailureStage, std::string_view)>;

  FailureReporter() : FailureReporter(&report_client_core_failure) {}
  explicit FailureReporter(Send send)
      : reported_(std::make_shared<std::atomic<bool>>(false)), send_(std::move(send)) {}

  // Reports only when this call changes the flag from false to true.
  bool report_once(FailureStage stage, std::string_view message) const {
    bool expected = false;
    if (!reported_->compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
    if (send_) send_(stage, message);
    return true;
  }

  [[nodiscard]] bool reported() const { return reported_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> reported_;
  Send send_;
};

}  // namespace tolv::main
