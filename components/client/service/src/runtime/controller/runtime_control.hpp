#pragma once
// The client-core runtime as start-up, the orchestrators, shutdown and the local control
// API use it: start it (or retry a failed run), stop it, say why no route test runs.
// Code that only holds the controller needs this header; runtime/controller/runtime_control_async.hpp
// declares the operations, which are coroutines and so need Asio's headers.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolv::runtime {

class RuntimeControl;

// What start and stop give: nothing, or an error text such as
// "client core is not configured".
using RuntimeResult = std::expected<void, std::string>;

// What a caller answers while this program has no runtime controller to ask.
inline constexpr std::string_view kRuntimeControllerUnavailable = "client core runtime controller is not available";

inline constexpr std::string_view kRouteTestDisabled = "legacy route test disabled; use typed ValveSDR resolvers";
inline constexpr std::string_view kRuntimeNotStarted = "runtime is not started; control plane is not connected";

struct RouteTestRequest {
  std::string dest_ip;
  std::uint32_t dest_port = 0;
  std::uint32_t profile_id = 0;
};

}  // namespace tolv::runtime
