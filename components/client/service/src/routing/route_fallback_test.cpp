/*
 * Checks that each route request error alternative maps to its fallback class and keeps the reason
 * only where one exists. It also checks that the class and reason log texts follow from that
 * classification. Further checks cover the two classes no error produces and the empty names for
 * reason 3 and for codes past the table.
 */
#include "routing/route_fallback.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolv::routing {
namespace {

namespace e = route_request_error;

TEST(RouteFallback, EveryRequestErrorMapsToOneClassWithItsLogTexts) {
  // Each case pairs an error with the class, reason, class text and reason text expected from it.
  struct Case {
    RouteRequestError error;
    FallbackClass cls;
    std::uint32_t reason;
    std::string class_text;
    std::string reason_text;
  };
  const std::vector<Case> cases = {
      {e::TimedOut{}, FallbackClass::Timeout, 0, "timeout", "timeout"},
      {e::RetryableFallback{7}, FallbackClass::Retryable, 7, "retryable", "rate_limited"},
      {e::RetryableFallback{10}, FallbackClass::Retryable, 10, "retryable", "client_first_mile_ineligible"},
      {e::NoRoutes{4}, FallbackClass::NoRoutes, 4, "no_routes", "dest_excluded"},
      {e::NoRoutes{1}, FallbackClass::NoRoutes, 1, "no_routes", "single_route_only"},
      {e::ProtocolUnsupported{}, FallbackClass::Protocol, 0, "protocol", "protocol_unsupported"},
      {e::RequestFailed{"connect refused"}, FallbackClass::RequestFailed, 0, "request_failed", "request_failed"},
      {e::InvalidResponse{"bad json"}, FallbackClass::InvalidResponse, 0, "invalid_response", "invalid_response"},
  };
  for (const auto& c : cases) {
    // Labels any failure with its expected texts, so the failing case can be identified.
    SCOPED_TRACE(c.class_text + "/" + c.reason_text);
    const auto got = route_error_fallback_class(c.error);
    EXPECT_EQ(got.fallback_class, c.cls);
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_EQ(fallback_class_name(got.fallback_class), c.class_text);
    EXPECT_EQ(fallback_class_reason(got.fallback_class, got.reason), c.reason_text);
  }
  // LocalPolicy and UnsupportedDestination have no request error mapping to them, so their texts
  // are checked directly.
  EXPECT_EQ(fallback_class_name(FallbackClass::LocalPolicy), "local_policy");
  EXPECT_EQ(fallback_class_reason(FallbackClass::LocalPolicy, 0), "routing_test_override_filtered");
  EXPECT_EQ(fallback_class_reason(FallbackClass::UnsupportedDestination, 0), "unsupported_destination");
  // Code 3 is an empty slot in the table and 11 is one past its end; both give an empty name.
  EXPECT_EQ(route_fallback_reason_log_name(3), "");
  EXPECT_EQ(route_fallback_reason_log_name(11), "");
}

}  // namespace
}  // namespace tolv::routing
