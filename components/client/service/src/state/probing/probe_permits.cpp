#include "state/probing/probe_permits.hpp"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "logging/log.hpp"
#include "rt/rwlock.hpp"
#include "state/client_core_state.hpp"
#include "state/log_target.hpp"
#include "state/probing/probe_pause.hpp"
#include "state/watch_channel.hpp"

namespace tolv::state {

namespace {

// The active route uses the path itself.
bool path_taken_by_active_route(const ClientCoreState& state) {
  const std::int32_t route_state = state.sessions().active_route().load()->state();
  return route_state == kActiveRouteOverlay || route_state == kActiveRouteDirect;
}

void move_activation_count(ClientCoreState& state) {
  state.probing().active_route_activation_count().send_modify([](std::uint64_t& value) { ++value; });  // wraps
}

// Waits for the write side, then lets it go at once: only the wait for the
// outstanding read permits matters.
boost::asio::awaitable<void> drain_permits(rt::RwLock& lock) {
  auto exclusive = co_await lock.write();
  exclusive.unlock();
}

}  // namespace

std::optional<std::uint64_t> background_probe_generation(const ClientCoreState& state) {
  if (state.probing().probe_exclusivity_count().load(std::memory_order_acquire) != 0) return std::nullopt;
  if (path_taken_by_active_route(state)) return std::nullopt;
  return state.probing().active_route_activation_count().borrow();
}

std::optional<std::uint64_t> background_probe_generation_locked(ClientCoreState& state) {
  auto route_state = state.sessions().route_state().lock();  // a poisoned mutex is used all the same
  return background_probe_generation(state);
}

std::optional<BackgroundProbePermit> try_background_probe_permit(ClientCoreState& state) {
  auto route_state = state.sessions().route_state().lock();
  const std::optional<std::uint64_t> generation = background_probe_generation(state);
  if (!generation) return std::nullopt;
  auto permit = state.probing().probe_exclusivity_lock().try_read();
  if (!permit) return std::nullopt;  // a pause holds or waits for the lock
  return BackgroundProbePermit(*generation, std::make_shared<rt::RwLock::ReadGuard>(std::move(*permit)));
}

boost::asio::awaitable<BackgroundProbePause> pause_background_probing(
    std::shared_ptr<ClientCoreState> state, std::chrono::steady_clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  {
    // Permits are granted under the same mutex, so none slips in between the
    // count's increment and the watch's move.
    auto route_state = state->sessions().route_state().lock();
    state->probing().probe_exclusivity_count().fetch_add(1, std::memory_order_acq_rel);
    move_activation_count(*state);
  }
  // From here the guard owns the pause: it ends even if the wait is cancelled.
  BackgroundProbePause pause(state, false);

  boost::asio::steady_timer bound(co_await boost::asio::this_coro::executor, deadline);
  auto draining = drain_permits(state->probing().probe_exclusivity_lock());
  auto bounding = bound.async_wait(boost::asio::use_awaitable);
  auto race = std::move(draining) || std::move(bounding);
  const auto first = co_await std::move(race);
  if (first.index() == 0) co_return BackgroundProbePause(std::move(pause), true);
  TOLV_WARN(kTarget, "background probe permits still held when the pause bound passed");
  co_return pause;
}

boost::asio::awaitable<MeasurementGateGuard> enter_measurement_gate(
    std::shared_ptr<ClientCoreState> state, std::chrono::steady_clock::time_point pause_deadline) {
  auto pausing = pause_background_probing(state, pause_deadline);
  BackgroundProbePause pause = co_await std::move(pausing);
  auto holding = state->probing().measurement_gate().write();
  rt::RwLock::WriteGuard hold = co_await std::move(holding);
  co_return MeasurementGateGuard(std::move(pause), std::make_shared<rt::RwLock::WriteGuard>(std::move(hold)));
}

BackgroundProbePause::~BackgroundProbePause() {
  if (!state_) return;
  auto route_state = state_->sessions().route_state().lock();
  if (state_->probing().probe_exclusivity_count().fetch_sub(1, std::memory_order_acq_rel) == 1) {
    move_activation_count(*state_);
  }
}

}  // namespace tolv::state
