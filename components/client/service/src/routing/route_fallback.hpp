#pragma once
// Why a route request gave no usable overlay route, and the class under which
// the destination route store logs it and the direct decision records it.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tolv::routing {

namespace route_request_error {
struct TimedOut {};
struct RetryableFallback {
  std::uint32_t reason = 0;
};
struct NoRoutes {
  std::uint32_t reason = 0;
};
struct ProtocolUnsupported {};
struct RequestFailed {
  std::string text;
};
struct InvalidResponse {
  std::string text;
};
}  // namespace route_request_error

// Alternative index = the error's variant number.
using RouteRequestError =
    std::variant<route_request_error::TimedOut, route_request_error::RetryableFallback, route_request_error::NoRoutes,
                 route_request_error::ProtocolUnsupported, route_request_error::RequestFailed,
                 route_request_error::InvalidResponse>;

enum class FallbackClass : std::uint32_t {
  Timeout = 0,
  RequestFailed = 1,
  Retryable = 2,
  NoRoutes = 3,
  Protocol = 4,
  InvalidResponse = 5,
  UnsupportedDestination = 6,
  LocalPolicy = 7,
};

struct FallbackClassification {
  FallbackClass fallback_class;
  std::uint32_t reason = 0;  // the route fallback reason; meaningful for Retryable and NoRoutes
};

// The error is consumed; the texts of failed and invalid answers are not passed on.
FallbackClassification route_error_fallback_class(RouteRequestError error);

// The `fallback_class` log text ("timeout", ...).
std::string_view fallback_class_name(FallbackClass fallback_class);
// The `reason` log text: the fallback reason's name for Retryable and NoRoutes.
std::string_view fallback_class_reason(FallbackClass fallback_class, std::uint32_t reason);
// "single_route_only", ...; empty for 3 and unknown codes.
std::string_view route_fallback_reason_log_name(std::uint32_t reason);

}  // namespace tolv::routing
