/*
 * Checks the failure helpers against two service sources and a fresh state store. The driver tests
 * run once on the process-wide simulated driver, reset around each test, and once on a fake
 * service manager that counts queries and records the name asked. Together these check each
 * reason, the relay-mode short-circuit and the interceptor error kind. The capture test builds a
 * new store per case in Intercepting and drives each outcome of a failed capture change, reading
 * the lifecycle, the message, the retry flag and the logged lines. The last test publishes a
 * chained and then a terminal error on one store.
 */
#include "runtime/controller/runtime_failures.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "platform/nf_driver.hpp"
#include "state/client_core_state.hpp"

namespace tolv::runtime {
namespace {

using platform::nfapi::DriverServiceState;
using state::TargetProcessCapture;

// The simulated driver is a single shared instance, so it is reset on both ends to keep one test's
// service setting from reaching the next.
class DriverServiceTest : public ::testing::Test {
 protected:
  DriverServiceTest() : drv(platform::nfapi::SimulatedDriver::instance()) { drv.reset(); }
  ~DriverServiceTest() override { drv.reset(); }
  platform::nfapi::SimulatedDriver& drv;
};

TEST_F(DriverServiceTest, EachServiceStateHasItsReason) {
  struct Case {
    std::optional<DriverServiceState> service;
    std::optional<std::string> reason;
  };
  // Judged by the expected reasons, the first flag governs the kernel-driver check and the second
  // the running check; no state means no service is installed.
  const Case cases[] = {
      {DriverServiceState{true, true}, std::nullopt},
      {std::nullopt, "NetFilter driver service `ravizuv` is not installed"},
      {DriverServiceState{false, true}, "NetFilter service `ravizuv` is not a kernel driver service"},
      {DriverServiceState{true, false}, "NetFilter driver service `ravizuv` is not running"},
  };
  for (const Case& c : cases) {
    drv.set_service(c.service);
    // The relay-mode query and the blocking check must agree: the same reason, and success exactly
    // when no reason is expected.
    EXPECT_EQ(netfilter_driver_unavailable_reason(state::PacketRelayMode::Nf), c.reason);
    // The proxy never asks the service.
    EXPECT_EQ(netfilter_driver_unavailable_reason(state::PacketRelayMode::Proxy), std::nullopt);
    const auto running = netfilter_driver_running();
    EXPECT_EQ(running.has_value(), !c.reason.has_value());
    if (!running) {
      EXPECT_EQ(running.error(), *c.reason);
    }
  }
  // QueryFailed has no row above, so its text is checked straight from the status.
  EXPECT_EQ(driver_service_reason(DriverServiceStatus::QueryFailed),
            "failed to query NetFilter driver service `ravizuv`");
}

// Answers every query with `answer`, counting the calls and keeping the last name asked, so a test
// can tell whether the service manager was consulted at all.
class FakeServices : public platform::ServiceControl {
 public:
  std::expected<platform::ServiceProcessStatus, platform::ServiceQueryError> query_service_status(
      std::string_view name) override {
    ++calls;
    asked = std::string(name);
    return answer;
  }
  std::expected<platform::ServiceProcessStatus, platform::ServiceQueryError> answer;
  int calls = 0;
  std::string asked;
};

// The check reads the type bits and the state the manager reports; the
// proxy back-end never asks it.
TEST(DriverServiceCheck, TypeBitsAndStateGiveTheReason) {
  using platform::ServiceProcessStatus;
  using platform::ServiceQueryError;
  struct Case {
    std::expected<ServiceProcessStatus, ServiceQueryError> answer;
    std::optional<std::string> reason;
  };
  // Both accepted driver bits, both query errors, a non-driver service type and two non-running
  // states.
  const Case cases[] = {
      {ServiceProcessStatus{platform::kServiceKernelDriver, platform::kServiceRunning}, std::nullopt},
      {ServiceProcessStatus{platform::kServiceFileSystemDriver, platform::kServiceRunning}, std::nullopt},
      {std::unexpected(ServiceQueryError::NotInstalled), "NetFilter driver service `ravizuv` is not installed"},
      {std::unexpected(ServiceQueryError::QueryFailed), "failed to query NetFilter driver service `ravizuv`"},
      {ServiceProcessStatus{platform::kServiceWin32OwnProcess, platform::kServiceRunning},
       "NetFilter service `ravizuv` is not a kernel driver service"},
      {ServiceProcessStatus{platform::kServiceKernelDriver, platform::kServiceStopped},
       "NetFilter driver service `ravizuv` is not running"},
      {ServiceProcessStatus{platform::kServiceKernelDriver, 2 /* start pending */},
       "NetFilter driver service `ravizuv` is not running"},
  };
  for (const Case& c : cases) {
    // A fresh fake per case starts its call count at zero for the proxy check that follows.
    FakeServices services;
    services.answer = c.answer;
    // The proxy query runs before any packet-filter query, so a count still at zero proves it
    // asked nothing.
    EXPECT_EQ(netfilter_driver_unavailable_reason(state::PacketRelayMode::Proxy, services), std::nullopt);
    EXPECT_EQ(services.calls, 0);
    EXPECT_EQ(netfilter_driver_unavailable_reason(state::PacketRelayMode::Nf, services), c.reason);
    // The service is looked up under the driver's own name.
    EXPECT_EQ(services.asked, "ravizuv");
    const auto checked = check_netfilter_driver_service(services);
    EXPECT_EQ(checked.has_value(), !c.reason.has_value());
    if (!checked) {
      EXPECT_EQ(checked.error(), *c.reason);
    }
    // The interceptor's error carries the same text; only a missing service has its own kind.
    const auto error = netfilter_driver_unavailable_error(state::PacketRelayMode::Nf, services);
    ASSERT_EQ(error.has_value(), c.reason.has_value());
    if (error) {
      EXPECT_EQ(error->display(), *c.reason);
      // Only the NotInstalled query error gives the DriverNotInstalled kind; a non-driver type, a
      // stopped or pending service and a failed query all give Other.
      EXPECT_EQ(error->kind() == interceptor::IoErrorKind::DriverNotInstalled,
                !c.answer && c.answer.error() == ServiceQueryError::NotInstalled);
    }
  }
  // The error variant must also skip the service manager for the proxy back-end.
  FakeServices untouched;
  EXPECT_EQ(netfilter_driver_unavailable_error(state::PacketRelayMode::Proxy, untouched), std::nullopt);
  EXPECT_EQ(untouched.calls, 0);
}

TEST(CaptureUpdateFailure, DisablingIsTerminalEnablingWaitsForTheDriverOrIsStored) {
  const std::string not_installed = "NetFilter driver service `ravizuv` is not installed";
  using Kind = interceptor::IoErrorKind;
  // gate_pending sets up a waiting capture request; armed and warned are the expected retry flag
  // and warning count.
  struct Case {
    const char* name;
    TargetProcessCapture capture;
    interceptor::IoErrorKind kind;
    std::string error;
    bool gate_pending;
    state::ClientLifecycle lifecycle;
    std::optional<std::string> message;
    bool armed;
    bool warned;
  };
  const Case cases[] = {
      {"disabling failed", TargetProcessCapture::Disabled, Kind::Other, "nf_disable failed", false,
       state::ClientLifecycle::Errored, "failed to update target process capture: nf_disable failed", false, true},
      {"driver missing while capture waits", TargetProcessCapture::Enabled, Kind::DriverNotInstalled, not_installed,
       true, state::ClientLifecycle::Intercepting, std::nullopt, true, false},
      {"driver missing, nothing waiting", TargetProcessCapture::Enabled, Kind::DriverNotInstalled, not_installed,
       false, state::ClientLifecycle::Intercepting, "failed to update target process capture: " + not_installed, false,
       true},
      // The kind decides, not the text: another failure that happens to read alike is stored.
      {"same text, other kind", TargetProcessCapture::Enabled, Kind::Other, not_installed, true,
       state::ClientLifecycle::Intercepting, "failed to update target process capture: " + not_installed, false, true},
      {"driver stopped", TargetProcessCapture::Enabled, Kind::Other,
       "NetFilter driver service `ravizuv` is not running", true, state::ClientLifecycle::Intercepting,
       "failed to update target process capture: NetFilter driver service `ravizuv` is not running", false, true},
  };
  for (const Case& c : cases) {
    auto s = state::new_client_core_state(1);
    // Every case starts in Intercepting, so only the disabling case should move it to Errored.
    s->control().force_lifecycle_for_test(state::ClientLifecycle::Intercepting, true);
    if (c.gate_pending) {
      // Turning the gate off and then on leaves a capture request waiting, which
      // reapply_pending_capture then finds.
      s->capture().set_capture_gate(false);
      s->capture().set_capture_gate(true);
    }
    // A sink per case means the lookups below see only this case's log lines.
    logging::CaptureSink capture;
    update_target_process_capture(*s, c.capture, interceptor::IoError(c.kind, c.error));
    const auto snapshot = s->control().snapshot_control();
    EXPECT_EQ(snapshot.lifecycle, c.lifecycle) << c.name;
    EXPECT_EQ(snapshot.error_message, c.message) << c.name;
    EXPECT_EQ(s->capture().capture_retry_armed(), c.armed) << c.name;
    // The info line appears exactly when the retry is armed.
    EXPECT_EQ(capture.contains("capture waiting for driver setup"), c.armed) << c.name;
    const auto warned = capture.find("target process capture update failed");
    ASSERT_EQ(warned.size(), c.warned ? 1u : 0u) << c.name;
    if (c.warned) {
      // The warning carries the raw error text, without the prefix the stored message gets.
      EXPECT_EQ(warned[0].field("error"), c.error);
      EXPECT_EQ(warned[0].field("target_process_capture"), state::target_process_capture_name(c.capture));
    }
    // Only a failed disable records a terminal type and code.
    if (c.capture == TargetProcessCapture::Disabled) {
      EXPECT_EQ(snapshot.error_type, static_cast<std::uint8_t>(state::TerminalErrorType::Intercepting));
      EXPECT_EQ(snapshot.error_code,
                static_cast<std::uint8_t>(state::TerminalErrorCode::TargetProcessCaptureDisableFailed));
    }
  }
}

TEST(TerminalError, KeepsATerminalErrorsCodesAndFoldsAnyOtherIntoRuntimeFailure) {
  // One store serves both publishes, so the second log line is found at index 1.
  auto s = state::new_client_core_state(1);
  logging::CaptureSink capture;
  // The cause is joined to the message with ": ", which the expected message below relies on.
  publish_runtime_terminal_error(*s, RunError::chain(util::ErrorChain("loop failed", util::ErrorChain("eof"))));
  auto snapshot = s->control().snapshot_control();
  EXPECT_EQ(snapshot.lifecycle, state::ClientLifecycle::Errored);
  EXPECT_EQ(snapshot.error_code, static_cast<std::uint8_t>(state::TerminalErrorCode::RuntimeFailure));
  EXPECT_EQ(snapshot.error_message, "loop failed: eof");
  auto published = capture.find("runtime terminal error published");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].field("error_type"), "unknown");
  EXPECT_EQ(published[0].field("error_code"), "runtime_failure");

  // A terminal error must keep its own type and code instead of being folded into runtime_failure.
  publish_runtime_terminal_error(*s, RunError::terminal({state::TerminalErrorType::Preparing,
                                                         state::TerminalErrorCode::NoCandidateIngresses, "none"}));
  snapshot = s->control().snapshot_control();
  EXPECT_EQ(snapshot.error_type, static_cast<std::uint8_t>(state::TerminalErrorType::Preparing));
  EXPECT_EQ(snapshot.error_code, static_cast<std::uint8_t>(state::TerminalErrorCode::NoCandidateIngresses));
  // The sink still holds the first publish, so the terminal one is the second entry.
  EXPECT_EQ(capture.find("runtime terminal error published")[1].field("error_code"), "no_candidate_ingresses");
}

}  // namespace
}  // namespace tolv::runtime
