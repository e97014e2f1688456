#pragma once
// The service control manager as the service sees it: the process status of
// one installed service, or why there is none. On this machine it is answered
// from the simulated packet-filter driver's service.

#include <cstdint>
#include <expected>
#include <string_view>

namespace tolv::platform {

// Service type bits and states as the service control manager reports them.
inline constexpr std::uint32_t kServiceKernelDriver = 0x1;
inline constexpr std::uint32_t kServiceFileSystemDriver = 0x2;
inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceRunning = 4;

struct ServiceProcessStatus {
  std::uint32_t service_type = 0;
  std::uint32_t current_state = 0;
};

enum class ServiceQueryError : std::uint8_t {
  NotInstalled,  // the service does not exist
  QueryFailed,   // the manager or the service could not be opened or queried
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual std::expected<ServiceProcessStatus, ServiceQueryError> query_service_status(std::string_view name) = 0;
};

// The process-wide manager over the simulated driver's service.
ServiceControl& system_service_control();

}  // namespace tolv::platform
