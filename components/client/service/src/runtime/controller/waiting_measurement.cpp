/*
 * Starts each waiting-measurement loop from the run binding currently stored in the shared cell.
 * The call copies the binding out under a read lock, makes a new arm tracker, and then either
 * hands both to the measure function or returns a loop that only warns.
 */
#include "runtime/controller/waiting_measurement.hpp"

#include <stdexcept>

#include "logging/log.hpp"
#include "runtime/log_target.hpp"

namespace tolv::runtime {

namespace {

boost::asio::awaitable<void> unbound_measurement() {
  TOLV_WARN(kTarget, "waiting measurement runtime unavailable");
  co_return;
}

}  // namespace

WaitingMeasurementRuntimeSource::WaitingMeasurementRuntimeSource(std::shared_ptr<WaitingMeasurementCell> cell,
                                                                 Measure measure)
    : cell_(std::move(cell)), measure_(std::move(measure)) {}

WaitingGenerationStart WaitingMeasurementRuntimeSource::operator()(WaitingMeasurementTarget target,
                                                                   WaitingStatusSender status,
                                                                   rt::CancellationToken token) const {
  std::optional<WaitingMeasurementRuntime> binding;
  {
    auto cell = cell_->read();
    if (cell.poisoned()) throw std::logic_error("waiting measurement runtime lock poisoned");
    // The copy is made before the read lock is released, so a loop keeps this binding even if the
    // cell is reset afterwards.
    binding = *cell;
  }
  auto arms = std::make_shared<WaitingArmTracker>();
  // An empty cell and an empty measure function both give the warning loop. Its coroutine body,
  // and so the warning, runs only when the loop is awaited.
  if (!binding || !measure_) return WaitingGenerationStart{unbound_measurement(), std::move(arms)};
  auto loop = measure_(std::move(*binding), std::move(target), std::move(status), std::move(token), arms);
  return WaitingGenerationStart{std::move(loop), std::move(arms)};
}

}  // namespace tolv::runtime
