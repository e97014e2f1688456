/*
 * Checks the event name and properties for each outcome, the layout of the one-event batch, and
 * the truncation and edge cases of unix_millis_of.
 */
#include "interaction_analytics/interaction_events.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace tolv::interaction_analytics {
namespace {

using std::chrono::system_clock;

// Flattens the properties into strings, which is enough here because every property is text.
std::map<std::string, std::string> properties(const ::tolv::api::v1::FrontendInteraction& event) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : event.properties().fields()) out[key] = value.string_value();
  return out;
}

TEST(InteractionEventFields, NameAndPropertiesPerOutcome) {
  const std::map<std::string, std::string> base = {{"from", "off"}, {"source", "windows_notification"}, {"to", "on"}};
  // insert does not overwrite keys already present, so the outcome's own keys are kept and the
  // fixed base keys are added alongside them.
  auto with = [&](std::map<std::string, std::string> extra) {
    extra.insert(base.begin(), base.end());
    return extra;
  };
  const struct {
    InteractionOutcome outcome;
    std::string name;
    std::map<std::string, std::string> properties;
  } cases[] = {
      {InteractionRequested{}, "tolv_home:tolv_toggle_requested", base},
      {InteractionSucceeded{"enabled"}, "tolv_home:tolv_toggle_succeeded", with({{"result", "enabled"}})},
      {InteractionFailed{"ACTIVATION_COMMAND_FAILED", "command"}, "tolv_home:tolv_toggle_failed",
       with({{"error_name", "ACTIVATION_COMMAND_FAILED"}, {"failure_stage", "command"}})},
  };
  for (const auto& c : cases) {
    const auto event = interaction_event_fields(c.outcome);
    EXPECT_EQ(event.event_name(), c.name);
    EXPECT_EQ(properties(event), c.properties) << c.name;
  }
}

// 1'700'000'000'123 ms splits into whole seconds plus 123'000'000 ns. The last check shows the
// largest id still fits in sixteen digits.
TEST(BuildInteractionEvent, OneEventWithPaddedClientIdAndWholeMilliseconds) {
  const auto batch = build_interaction_event(0x1F, "e-1", 1'700'000'000'123, InteractionRequested{});
  EXPECT_EQ(batch.client_id_hex(), "000000000000001F");
  EXPECT_EQ(batch.client_version(), "0.1.0");
  ASSERT_EQ(batch.events_size(), 1);
  EXPECT_EQ(batch.events(0).event_id(), "e-1");
  EXPECT_EQ(batch.events(0).occurred_at().seconds(), 1'700'000'000);
  EXPECT_EQ(batch.events(0).occurred_at().nanos(), 123'000'000);
  EXPECT_EQ(batch.events(0).frontend_interaction().event_name(), "tolv_home:tolv_toggle_requested");
  EXPECT_EQ(build_interaction_event(~0ull, "e", 0, InteractionRequested{}).client_id_hex(), "FFFFFFFFFFFFFFFF");
}

// 1'999'999 µs truncates to 1999 ms. One second before the epoch gives 0. The maximum time point
// fits without saturating, so it equals its own millisecond cast.
TEST(UnixMillisOf, WholeMillisecondsZeroBeforeTheEpoch) {
  const struct {
    system_clock::time_point at;
    std::uint64_t ms;
  } cases[] = {
      {system_clock::time_point{} + std::chrono::microseconds(1'999'999), 1999},
      {system_clock::time_point{} - std::chrono::seconds(1), 0},
      {system_clock::time_point{}, 0},
      {system_clock::time_point::max(), static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            system_clock::time_point::max().time_since_epoch())
                                            .count())},
  };
  for (const auto& c : cases) EXPECT_EQ(unix_millis_of(c.at), c.ms) << c.ms;
}

}  // namespace
}  // namespace tolv::interaction_analytics
