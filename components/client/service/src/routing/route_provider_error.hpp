#pragma once
// The route provider's fallback reasons and the error of the three route requests and of
// the route choice by IPv4 address. Its texts are what callers put into logs and messages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "routing/route_fallback.hpp"

namespace tolv::routing {

// `RouteFallbackReason` values; 3 is not one.
inline constexpr std::int32_t kFallbackUnspecified = 0;
inline constexpr std::int32_t kFallbackSingleRouteOnly = 1;
inline constexpr std::int32_t kFallbackDestKnownNoEligiblePaths = 2;
inline constexpr std::int32_t kFallbackDestExcluded = 4;
inline constexpr std::int32_t kFallbackEdgeBindUnavailable = 5;
inline constexpr std::int32_t kFallbackProtoVersionUnsupported = 6;
inline constexpr std::int32_t kFallbackRateLimited = 7;
inline constexpr std::int32_t kFallbackClientCandidateSetEmpty = 8;
inline constexpr std::int32_t kFallbackRouteStateUnavailable = 9;
inline constexpr std::int32_t kFallbackClientFirstMileIneligible = 10;

// The value itself when it is a reason, else 0.
[[nodiscard]] std::int32_t validate_route_fallback_reason(std::int64_t value);
// "ROUTE_FALLBACK_REASON_RATE_LIMITED"; "ROUTE_FALLBACK_REASON_UNSPECIFIED" for non-reasons.
[[nodiscard]] std::string_view route_fallback_reason_name(std::int64_t value);
// "RateLimited"; "Unspecified" for non-reasons.
[[nodiscard]] std::string_view route_fallback_reason_short_name(std::int64_t value);

class RouteProviderError {
 public:
  // The kind numbers are the variant order.
  enum class Kind : std::uint8_t {
    Timeout = 0,
    RetryableFallback = 1,
    NoRoutes = 2,
    ProtocolUnsupported = 3,
    Transport = 4,
    InvalidResponse = 5,
  };

  static RouteProviderError timeout() { return RouteProviderError(Kind::Timeout, 0, {}); }
  static RouteProviderError retryable_fallback(std::int32_t reason) {
    return RouteProviderError(Kind::RetryableFallback, reason, {});
  }
  static RouteProviderError no_routes(std::int32_t reason) { return RouteProviderError(Kind::NoRoutes, reason, {}); }
  static RouteProviderError protocol_unsupported() { return RouteProviderError(Kind::ProtocolUnsupported, 0, {}); }
  static RouteProviderError transport(std::string text) {
    return RouteProviderError(Kind::Transport, 0, std::move(text));
  }
  static RouteProviderError invalid_response(std::string text) {
    return RouteProviderError(Kind::InvalidResponse, 0, std::move(text));
  }

  Kind kind() const { return kind_; }
  // The fallback reason of RetryableFallback and NoRoutes; 0 otherwise.
  std::int32_t reason() const { return reason_; }
  // The carried text of Transport and InvalidResponse; empty otherwise.
  const std::string& text() const { return text_; }

  // "by_destination_pop RPC timed out", "routing transport error: ...", ...
  [[nodiscard]] std::string display() const;

  friend bool operator==(const RouteProviderError&, const RouteProviderError&) = default;

 private:
  RouteProviderError(Kind kind, std::int32_t reason, std::string text)
      : kind_(kind), reason_(reason), text_(std::move(text)) {}

  Kind kind_;
  std::int32_t reason_;
  std::string text_;
};

// The error an answer carrying `reason` stands for; none for 0 and non-reasons.
[[nodiscard]] std::optional<RouteProviderError> fallback_unavailability(std::int64_t reason);

// The destination route store's class of the error (Transport as a failed request).
[[nodiscard]] RouteRequestError to_route_request_error(RouteProviderError error);

}  // namespace tolv::routing
