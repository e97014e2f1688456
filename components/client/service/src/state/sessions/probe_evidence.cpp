/*
 * Records the active-route quality prober's evidence in the session registry: when probing of a
 * traffic session started, each probe sent on a path, and each probe's outcome. Each entry point
 * takes the registry lock and warns if it is poisoned. Recording then goes on under that same
 * guard. The outcome path checks the outcome kind and reads the store's clock before it takes the
 * lock.
 */
#include "logging/log.hpp"
#include "state/clock.hpp"
#include "state/sessions/traffic_fields.hpp"
#include "state/sessions/traffic_session_store.hpp"

namespace tolv::state {
namespace {

template <class Guard>
void note_poison(Guard& guard) {
  // This only logs. The caller keeps using the guard, so a poisoned lock never stops evidence from
  // being recorded.
  if (guard.poisoned()) TOLV_WARN("tolv_service::state", "session registry lock poisoned recording probe evidence");
}

}  // namespace

void TrafficSessionStore::note_quality_probe_start(std::string_view traffic_session_id, MonotonicInstant at) {
  auto registry = fields_->registry.lock();
  note_poison(registry);
  // Only the active route's traffic session gets a first-probe time, and a start noted for any
  // other id is ignored. The active route is read while the registry lock is held.
  if (active_route_.load()->traffic_session_id() != traffic_session_id) return;
  registry->note_first_probe(traffic_session_id, at);
}

void TrafficSessionStore::record_traffic_session_probe_sample(std::string_view traffic_session_id,
                                                              std::string_view game, std::int32_t destination_kind,
                                                              std::uint8_t overlay, std::uint64_t generation,
                                                              std::uint64_t sequence, MonotonicInstant sent_at) {
  auto registry = fields_->registry.lock();
  note_poison(registry);
  // The signed destination kind is cast to unsigned as it stands. Any nonzero overlay byte counts
  // as the overlay path.
  registry->record_probe_sent(traffic_session_id, game, static_cast<std::uint32_t>(destination_kind), overlay != 0,
                              generation, sequence, sent_at);
}

void TrafficSessionStore::record_traffic_session_loss_window(std::string_view traffic_session_id,
                                                             std::string_view game, std::int32_t destination_kind,
                                                             std::uint8_t overlay, std::uint64_t generation,
                                                             std::uint64_t sequence, MonotonicInstant observed_at,
                                                             std::uint32_t outcome_kind, double endpoint_ms,
                                                             double round_trip_ms) {
  // Any kind past kTimedOut is dropped before any lock is taken, so the enum cast below only sees
  // kinds up to it.
  if (outcome_kind > static_cast<std::uint32_t>(session_report::CqsOutcomeKind::kTimedOut)) return;
  const session_report::CqsProbeOutcome outcome{static_cast<session_report::CqsOutcomeKind>(outcome_kind), endpoint_ms,
                                                round_trip_ms};
  // The clock is read before locking, so the clock call stays outside the critical section. This
  // `now` is passed alongside the prober's own `observed_at`.
  const MonotonicInstant now = fields_->clock->now();
  auto registry = fields_->registry.lock();
  note_poison(registry);
  registry->record_session_probe_outcome(traffic_session_id, game, static_cast<std::uint32_t>(destination_kind),
                                         overlay != 0, generation, sequence, observed_at, outcome, now);
}

}  // namespace tolv::state
