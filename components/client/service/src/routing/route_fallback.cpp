/*
 * Classifies a failed route request and produces its log texts. route_error_fallback_class
 * consumes the error variant and keeps only the numeric fallback reason, and only for Retryable
 * and NoRoutes. fallback_class_name and fallback_class_reason then turn the classification into
 * the `fallback_class` and `reason` texts. route_fallback_reason_log_name maps a reason code to
 * its name.
 */
#include "routing/route_fallback.hpp"

#include <array>

namespace tolv::routing {

FallbackClassification route_error_fallback_class(RouteRequestError error) {
  namespace e = route_request_error;
  // Has one overload per variant alternative. Only RetryableFallback and NoRoutes copy a reason;
  // every other class leaves it at 0, and the two error texts are dropped.
  struct Visit {
    FallbackClassification operator()(const e::TimedOut&) const { return {FallbackClass::Timeout}; }
    FallbackClassification operator()(const e::RetryableFallback& r) const { return {FallbackClass::Retryable, r.reason}; }
    FallbackClassification operator()(const e::NoRoutes& r) const { return {FallbackClass::NoRoutes, r.reason}; }
    FallbackClassification operator()(const e::ProtocolUnsupported&) const { return {FallbackClass::Protocol}; }
    FallbackClassification operator()(const e::RequestFailed&) const { return {FallbackClass::RequestFailed}; }
    FallbackClassification operator()(const e::InvalidResponse&) const { return {FallbackClass::InvalidResponse}; }
  };
  // Moving the error into a local means the caller's variant is used up even though Visit only
  // reads it.
  const RouteRequestError consumed = std::move(error);
  return std::visit(Visit{}, consumed);
}

std::string_view fallback_class_name(FallbackClass fallback_class) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "timeout", "request_failed", "retryable", "no_routes", "protocol", "invalid_response",
      "unsupported_destination", "local_policy"};
  // The modulo keeps an out-of-range enum value inside the 8 names. For example, 9 gives index 1,
  // "request_failed".
  return kNames[static_cast<std::size_t>(fallback_class) % kNames.size()];
}

std::string_view fallback_class_reason(FallbackClass fallback_class, std::uint32_t reason) {
  switch (fallback_class) {
    case FallbackClass::Retryable:
    case FallbackClass::NoRoutes:
      return route_fallback_reason_log_name(reason);
    case FallbackClass::Protocol:
      return "protocol_unsupported";
    case FallbackClass::LocalPolicy:
      return "routing_test_override_filtered";
    // Timeout, RequestFailed, InvalidResponse and UnsupportedDestination reuse their class name as
    // the reason text.
    default:
      return fallback_class_name(fallback_class);
  }
}

std::string_view route_fallback_reason_log_name(std::uint32_t reason) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "unspecified",           "single_route_only", "dest_known_no_eligible_paths", "",
      "dest_excluded",         "edge_bind_unavailable", "proto_version_unsupported", "rate_limited",
      "client_candidate_set_empty", "route_state_unavailable", "client_first_mile_ineligible"};
  // Indexes by code. Code 7 gives "rate_limited", code 3 has an empty name, and any code from 11
  // up also gives an empty view.
  return reason < kNames.size() ? kNames[reason] : std::string_view{};
}

}  // namespace tolv::routing
