#pragma once
// What the product's own controls did, as recorded for product analytics: the
// caller's outcome, the record that travels on the delivery queues, and its
// translation into an event name with properties and into the control plane's
// one-event analytics batch.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tolv_api_v1.pb.h"

namespace tolv::interaction_analytics {

// The texts are the caller's fixed texts.
struct InteractionRequested {
  friend bool operator==(const InteractionRequested&, const InteractionRequested&) = default;
};
struct InteractionSucceeded {
  std::string_view result;
  friend bool operator==(const InteractionSucceeded&, const InteractionSucceeded&) = default;
};
struct InteractionFailed {
  std::string_view error_name;
  std::string_view failure_stage;
  friend bool operator==(const InteractionFailed&, const InteractionFailed&) = default;
};
using InteractionOutcome = std::variant<InteractionRequested, InteractionSucceeded, InteractionFailed>;

struct QueuedInteraction {
  InteractionOutcome outcome;
  std::string event_id;  // UUID v4, the same for the control plane and Mixpanel
  std::optional<std::string> game_session_id;
  std::optional<std::string> status_user_id;
  std::chrono::system_clock::time_point occurred_at;
};

inline constexpr std::string_view kInteractionClientVersion = "0.1.0";

// Unix milliseconds, saturating; 0 before 1970.
[[nodiscard]] std::uint64_t unix_millis_of(std::chrono::system_clock::time_point at);

[[nodiscard]] ::tolv::api::v1::FrontendInteraction interaction_event_fields(const InteractionOutcome& outcome);

[[nodiscard]] ::tolv::api::v1::AnalyticsBatchRequest build_interaction_event(std::uint64_t client_instance_id,
                                                                             std::string event_id,
                                                                             std::uint64_t occurred_at_ms,
                                                                             const InteractionOutcome& outcome);

}  // namespace tolv::interaction_analytics
