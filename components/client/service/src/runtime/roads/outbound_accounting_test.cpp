/*
 * Checks that the thousand-packet milestone is reached across mixed paths, and which forwarding
 * reasons count as fallback sends.
 */
#include "runtime/roads/outbound_accounting.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"

namespace tolv::runtime {
namespace {

using R = state::ForwardingDecisionReason;

// The 1000th packet of any kind is the milestone, the 999th and the 1001st are not.
TEST(OutboundAccounting, MilestoneAtEachThousandWhateverThePath) {
  state::PacketCounters counters;
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(count_overlay_sent(counters));
  // RouteRequestTimedOut is a fallback reason, giving 300 fallback sends and 300 on its own
  // counter.
  for (int i = 0; i < 300; ++i) EXPECT_FALSE(count_direct_send_by_reason(counters, R::RouteRequestTimedOut));
  for (int i = 0; i < 198; ++i) EXPECT_FALSE(count_direct_sent(counters));
  // Not a fallback reason, so this is a direct send: direct reaches 199 and the total 999.
  EXPECT_FALSE(count_direct_send_by_reason(counters, R::ClientPreferencesDisabled));  // 999
  // VexorNoRoutes is the fourth fallback reason, so index 6 of the snapshot becomes 1 and the
  // fallback total 301.
  const auto at_1000 = count_direct_send_by_reason(counters, R::VexorNoRoutes);
  ASSERT_TRUE(at_1000);
  EXPECT_EQ(*at_1000, (OutboundMilestone{1000, {500, 199, 301, 300, 0, 0, 1, 0, 0}}));
  EXPECT_FALSE(count_overlay_sent(counters));  // 1001

  logging::CaptureSink capture;
  // An empty milestone logs nothing, so only one line follows.
  log_outbound_milestone(std::nullopt);
  log_outbound_milestone(at_1000);
  const auto lines = capture.find("outbound packet milestone");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("total"), "1000");
  EXPECT_EQ(lines[0].field("direct_fallback_sent"), "301");
  EXPECT_EQ(lines[0].field("direct_fallback_no_routes_sent"), "1");
  EXPECT_EQ(lines[0].field("direct_fallback_invalid_response_sent"), "0");
}

TEST(OutboundAccounting, OnlyTheSixFallbackReasonsCountAsFallback) {
  struct Case {
    R reason;
    state::PacketCounter own;  // DirectSent when no fallback
  };
  // The counter for fallback reason i, counted on from DirectFallbackFirst.
  const auto fb = [](int i) {
    return static_cast<state::PacketCounter>(static_cast<int>(state::PacketCounter::DirectFallbackFirst) + i);
  };
  const Case cases[] = {
      {R::None, state::PacketCounter::DirectSent},
      {R::ClientPreferencesDisabled, state::PacketCounter::DirectSent},
      {R::BypassTrieSdrOff, state::PacketCounter::DirectSent},
      {R::RoutingTestOverrideFiltered, state::PacketCounter::DirectSent},
      {R::RouteRequestTimedOut, fb(0)},
      {R::RouteRequestFailed, fb(1)},
      {R::VexorRetryableFallback, fb(2)},
      {R::VexorNoRoutes, fb(3)},
      {R::VexorProtocolUnsupported, fb(4)},
      {R::VexorInvalidResponse, fb(5)},
  };
  for (const auto& c : cases) {
    // Fresh counters for each case, so every count read below is 1 or 0.
    state::PacketCounters counters;
    count_direct_send_by_reason(counters, c.reason);
    const bool fallback = c.own != state::PacketCounter::DirectSent;
    EXPECT_EQ(counters.get(c.own), 1u) << static_cast<int>(c.reason);
    EXPECT_EQ(counters.get(state::PacketCounter::DirectFallbackTotal), fallback ? 1u : 0u);
    EXPECT_EQ(counters.get(state::PacketCounter::DirectSent), fallback ? 0u : 1u);
  }
}

}  // namespace
}  // namespace tolv::runtime
