/*
 * Turns an InteractionOutcome into the FrontendInteraction event and wraps it as the one event of
 * an AnalyticsBatchRequest. Every event carries fixed from, source and to properties, and each
 * outcome adds its own name and properties. unix_millis_of converts the occurred-at time,
 * saturating rather than overflowing.
 */
#include "interaction_analytics/interaction_events.hpp"

#include <limits>

#include <fmt/format.h>

namespace tolv::interaction_analytics {
namespace {

namespace api = ::tolv::api::v1;

// The map's operator[] inserts the key or overwrites an existing one.
void set_text(api::FrontendInteraction& event, std::string_view key, std::string_view value) {
  (*event.mutable_properties()->mutable_fields())[std::string(key)].set_string_value(std::string(value));
}

}  // namespace

// Splits the time into whole seconds and leftover nanoseconds, so only the seconds are multiplied
// by 1000 and that product can be checked. For example, 1.999999 s gives 1000 × 1 plus 999 ms,
// which is 1999; sub-millisecond parts are truncated.
std::uint64_t unix_millis_of(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto since = at.time_since_epoch();
  if (since < system_clock::duration::zero()) return 0;
  const auto secs = duration_cast<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs).count();
  const auto whole = static_cast<std::uint64_t>(secs.count());
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates when the seconds times 1000 would exceed the uint64 range.
  if (whole > kMax / 1000) return kMax;
  const std::uint64_t ms = whole * 1000;
  const auto frac = static_cast<std::uint64_t>(nanos) / 1'000'000;
  return ms > kMax - frac ? kMax : ms + frac;
}

// Checks the Succeeded and Failed alternatives in turn; anything else, meaning Requested, gets the
// requested name and no extra properties.
api::FrontendInteraction interaction_event_fields(const InteractionOutcome& outcome) {
  api::FrontendInteraction event;
  set_text(event, "from", "off");
  set_text(event, "source", "windows_notification");
  set_text(event, "to", "on");
  if (const auto* succeeded = std::get_if<InteractionSucceeded>(&outcome)) {
    event.set_event_name("tolv_home:tolv_toggle_succeeded");
    set_text(event, "result", succeeded->result);
  } else if (const auto* failed = std::get_if<InteractionFailed>(&outcome)) {
    event.set_event_name("tolv_home:tolv_toggle_failed");
    set_text(event, "error_name", failed->error_name);
    set_text(event, "failure_stage", failed->failure_stage);
  } else {
    event.set_event_name("tolv_home:tolv_toggle_requested");
  }
  return event;
}

api::AnalyticsBatchRequest build_interaction_event(std::uint64_t client_instance_id, std::string event_id,
                                                   std::uint64_t occurred_at_ms, const InteractionOutcome& outcome) {
  api::AnalyticsBatchRequest batch;
  // Sixteen uppercase, zero-padded hex digits: 0x1F becomes "000000000000001F".
  batch.set_client_id_hex(fmt::format("{:016X}", client_instance_id));
  batch.set_client_version(std::string(kInteractionClientVersion));
  api::AnalyticsEvent* event = batch.add_events();
  event->set_event_id(std::move(event_id));
  // Splits milliseconds into a timestamp: 1'700'000'000'123 ms becomes 1'700'000'000 s and 123 ×
  // 1'000'000 = 123'000'000 ns.
  event->mutable_occurred_at()->set_seconds(static_cast<std::int64_t>(occurred_at_ms / 1000));
  event->mutable_occurred_at()->set_nanos(static_cast<std::int32_t>(occurred_at_ms % 1000 * 1'000'000));
  *event->mutable_frontend_interaction() = interaction_event_fields(outcome);
  return batch;
}

}  // namespace tolv::interaction_analytics
