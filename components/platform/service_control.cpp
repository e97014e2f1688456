/*
 * Answers service status queries from the simulated packet-filter driver, mapping its
 * kernel-driver and running flags to the service control manager's type bits and states.
 */
#include "platform/service_control.hpp"

#include "platform/nf_driver.hpp"

namespace tolv::platform {

namespace {

class SimulatedServiceControl final : public ServiceControl {
 public:
  std::expected<ServiceProcessStatus, ServiceQueryError> query_service_status(std::string_view name) override {
    const auto service = nfapi::SimulatedDriver::instance().query_service(name);
    // Only an unknown name fails here, so callers never see QueryFailed from this implementation.
    if (!service) return std::unexpected(ServiceQueryError::NotInstalled);
    return ServiceProcessStatus{service->kernel_driver ? kServiceKernelDriver : kServiceWin32OwnProcess,
                                service->running ? kServiceRunning : kServiceStopped};
  }
};

}  // namespace

ServiceControl& system_service_control() {
  static SimulatedServiceControl control;
  return control;
}

}  // namespace tolv::platform
