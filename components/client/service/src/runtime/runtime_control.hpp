#pragma once
// The client-core runtime as start-up, the orchestrators, shutdown and the local control
// API use it: start it (or retry a failed run), stop it, say why no route test runs. A
// stop of a runtime that is not running succeeds without effect.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace tolv::runtime {

inline constexpr std::string_view kRouteTestDisabled = "legacy route test disabled; use typed ValveSDR resolvers";
inline constexpr std::string_view kRuntimeNotStarted = "runtime is not started; control plane is not connected";

struct RouteTestRequest {
  std::string dest_ip;
  std::uint32_t dest_port = 0;
  std::uint32_t profile_id = 0;
};

class RuntimeControl {
 public:
  virtual ~RuntimeControl() = default;
  // An error text, e.g. "client core is not configured".
  virtual boost::asio::awaitable<std::expected<void, std::string>> start_runtime() = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> stop_runtime() = 0;

  // The legacy route test never runs; this answers why. Under the controller's lock:
  // kRouteTestDisabled while a started runtime is held, also one whose supervisor task
  // has ended, else kRuntimeNotStarted. The request is neither checked nor used. Never
  // fails and changes nothing; the lock is released before the answer.
  virtual boost::asio::awaitable<std::string> runtime_route_test(RouteTestRequest request) = 0;
};

// What a caller answers while this program has no runtime controller to ask.
inline constexpr std::string_view kRuntimeControllerUnavailable = "client core runtime controller is not available";

}  // namespace tolv::runtime
