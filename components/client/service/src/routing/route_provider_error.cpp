#include "routing/route_provider_error.hpp"

#include <array>

namespace tolv::routing {
namespace {

struct ReasonNames {
  std::string_view constant;
  std::string_view short_name;
};

constexpr std::array<ReasonNames, 11> kReasonNames = {{
    {"ROUTE_FALLBACK_REASON_UNSPECIFIED", "Unspecified"},
    {"ROUTE_FALLBACK_REASON_SINGLE_ROUTE_ONLY", "SingleRouteOnly"},
    {"ROUTE_FALLBACK_REASON_DEST_KNOWN_NO_ELIGIBLE_PATHS", "DestKnownNoEligiblePaths"},
    {"ROUTE_FALLBACK_REASON_UNSPECIFIED", "Unspecified"},  // 3 is not a reason
    {"ROUTE_FALLBACK_REASON_DEST_EXCLUDED", "DestExcluded"},
    {"ROUTE_FALLBACK_REASON_EDGE_BIND_UNAVAILABLE", "EdgeBindUnavailable"},
    {"ROUTE_FALLBACK_REASON_PROTO_VERSION_UNSUPPORTED", "ProtoVersionUnsupported"},
    {"ROUTE_FALLBACK_REASON_RATE_LIMITED", "RateLimited"},
    {"ROUTE_FALLBACK_REASON_CLIENT_CANDIDATE_SET_EMPTY", "ClientCandidateSetEmpty"},
    {"ROUTE_FALLBACK_REASON_ROUTE_STATE_UNAVAILABLE", "RouteStateUnavailable"},
    {"ROUTE_FALLBACK_REASON_CLIENT_FIRST_MILE_INELIGIBLE", "ClientFirstMileIneligible"},
}};

}  // namespace

std::int32_t validate_route_fallback_reason(std::int64_t value) {
  if (value < 0 || value > kFallbackClientFirstMileIneligible || value == 3) return kFallbackUnspecified;
  return static_cast<std::int32_t>(value);
}

std::string_view route_fallback_reason_name(std::int64_t value) {
  return kReasonNames[static_cast<std::size_t>(validate_route_fallback_reason(value))].constant;
}

std::string_view route_fallback_reason_short_name(std::int64_t value) {
  return kReasonNames[static_cast<std::size_t>(validate_route_fallback_reason(value))].short_name;
}

std::string RouteProviderError::display() const {
  switch (kind_) {
    case Kind::Timeout:
      return "by_destination_pop RPC timed out";
    case Kind::RetryableFallback:
      return "by_destination_pop returned retryable fallback: " + std::string(route_fallback_reason_short_name(reason_));
    case Kind::NoRoutes:
      return "by_destination_pop returned no routes: " + std::string(route_fallback_reason_short_name(reason_));
    case Kind::ProtocolUnsupported:
      return "by_destination_pop protocol unsupported";
    case Kind::Transport:
      return "routing transport error: " + text_;
    case Kind::InvalidResponse:
      return "invalid response: " + text_;
  }
  return {};
}

std::optional<RouteProviderError> fallback_unavailability(std::int64_t reason) {
  switch (validate_route_fallback_reason(reason)) {
    case kFallbackSingleRouteOnly:
    case kFallbackDestKnownNoEligiblePaths:
    case kFallbackDestExcluded:
      return RouteProviderError::no_routes(static_cast<std::int32_t>(reason));
    case kFallbackProtoVersionUnsupported:
      return RouteProviderError::protocol_unsupported();
    case kFallbackEdgeBindUnavailable:
    case kFallbackRateLimited:
    case kFallbackClientCandidateSetEmpty:
    case kFallbackRouteStateUnavailable:
    case kFallbackClientFirstMileIneligible:
      return RouteProviderError::retryable_fallback(static_cast<std::int32_t>(reason));
    default:
      return std::nullopt;
  }
}

RouteRequestError to_route_request_error(RouteProviderError error) {
  namespace e = route_request_error;
  const auto reason = static_cast<std::uint32_t>(error.reason());
  switch (error.kind()) {
    case RouteProviderError::Kind::Timeout:
      return e::TimedOut{};
    case RouteProviderError::Kind::RetryableFallback:
      return e::RetryableFallback{reason};
    case RouteProviderError::Kind::NoRoutes:
      return e::NoRoutes{reason};
    case RouteProviderError::Kind::ProtocolUnsupported:
      return e::ProtocolUnsupported{};
    case RouteProviderError::Kind::Transport:
      return e::RequestFailed{error.text()};
    case RouteProviderError::Kind::InvalidResponse:
      return e::InvalidResponse{error.text()};
  }
  return e::RequestFailed{error.text()};
}

}  // namespace tolv::routing
