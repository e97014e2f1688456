/*
 * Implements the waiting measurement runner and the calls that drive it. A caller normalises a
 * target list or takes a rebound generation, wraps it in a command carrying a oneshot sender,
 * queues it on the mpsc channel and awaits the acknowledgement. The runner task takes commands one
 * at a time, records them in the shared WaitingRunnerView under its lock, then acknowledges.
 * WaitingMeasurementRuntimeSource separately copies the current binding out of the cell and hands
 * it to the measure function.
 */
#include "runtime/waiting_measurement.hpp"

#include <stdexcept>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "logging/log.hpp"
#include "rt/select.hpp"
#include "util/text_trim.hpp"

namespace tolv::runtime {

namespace {

constexpr std::string_view kTarget = "tolv_service::runtime";

// Returned in place of a real measurement so the caller still gets an awaitable to run.
boost::asio::awaitable<void> unbound_measurement() {
  TOLV_WARN(kTarget, "waiting measurement runtime unavailable");
  co_return;
}

// A failed send or a missing acknowledgement both mean the runner can no longer take the command,
// so both map to kWaitingRunnerStopped.
template <class Command>
boost::asio::awaitable<std::expected<void, std::string>> send_and_wait(WaitingMeasurementSender sender,
                                                                       Command command,
                                                                       rt::oneshot::Receiver<std::monostate> ack) {
  // Locals, not temporaries, across co_await: GCC 12 destroys such temporaries twice.
  WaitingMeasurementCommand queued(std::move(command));
  if (!co_await sender.async_send(std::move(queued))) {
    co_return std::unexpected(std::string(kWaitingRunnerStopped));
  }
  if (!co_await ack.recv()) co_return std::unexpected(std::string(kWaitingRunnerStopped));
  co_return std::expected<void, std::string>{};
}

}  // namespace

WaitingMeasurementRuntimeSource::WaitingMeasurementRuntimeSource(std::shared_ptr<WaitingMeasurementCell> cell,
                                                                 Measure measure)
    : cell_(std::move(cell)), measure_(std::move(measure)) {}

boost::asio::awaitable<void> WaitingMeasurementRuntimeSource::operator()(WaitingMeasurementTarget target,
                                                                         rt::CancellationToken token) const {
  // The binding is copied under the read lock, and the lock is released at the end of the block
  // before measure_ runs, so the cell is never held during a measurement.
  std::optional<WaitingMeasurementRuntime> binding;
  {
    auto cell = cell_->read();
    if (cell.poisoned()) throw std::logic_error("waiting measurement runtime lock poisoned");
    binding = *cell;
  }
  // Either an empty cell or an empty measure function yields the warning-only measurement.
  if (!binding || !measure_) return unbound_measurement();
  return measure_(std::move(*binding), std::move(target), std::move(token));
}

// Fields are checked in the order destination_pop_id, game_id, provider, and the first empty one
// rejects the whole list. Duplicates by trimmed destination_pop_id drop later entries even when
// provider or game differ. The limit is applied after that: five targets where two share a POP
// keep four and pass. An empty list passes as empty.
std::expected<std::vector<WaitingMeasurementTarget>, std::string> validate_measurement_targets(
    std::vector<WaitingMeasurementTarget> targets) {
  std::vector<WaitingMeasurementTarget> kept;
  for (const WaitingMeasurementTarget& target : targets) {
    WaitingMeasurementTarget trimmed{
        .destination_pop_id = std::string(util::trim_white_space(target.destination_pop_id)),
        .provider = std::string(util::trim_white_space(target.provider)),
        .game_id = std::string(util::trim_white_space(target.game_id)),
    };
    if (trimmed.destination_pop_id.empty()) return std::unexpected(std::string("destination_pop_id must not be empty"));
    if (trimmed.game_id.empty()) return std::unexpected(std::string("game_id must not be empty"));
    if (trimmed.provider.empty()) return std::unexpected(std::string("provider must not be empty"));
    const bool seen = std::any_of(kept.begin(), kept.end(), [&](const WaitingMeasurementTarget& k) {
      return k.destination_pop_id == trimmed.destination_pop_id;
    });
    if (!seen) kept.push_back(std::move(trimmed));
  }
  if (kept.size() > kMaxWaitingMeasurementTargets) {
    return std::unexpected(
        fmt::format("at most {} waiting measurement targets are allowed", kMaxWaitingMeasurementTargets));
  }
  return kept;
}

boost::asio::awaitable<std::expected<void, std::string>> send_waiting_measurement_targets(
    WaitingMeasurementSender sender, std::vector<WaitingMeasurementTarget> targets, std::uint64_t generation) {
  auto normalised = validate_measurement_targets(std::move(targets));
  if (!normalised) co_return std::unexpected(std::move(normalised.error()));
  // first is the sender travelling in the command; second is the receiver this call awaits.
  auto ack = rt::oneshot::channel<std::monostate>();
  SetTargets command{std::move(*normalised), generation, std::move(ack.first)};
  co_return co_await send_and_wait(std::move(sender), std::move(command), std::move(ack.second));
}

boost::asio::awaitable<std::expected<void, std::string>> send_runtime_rebound(WaitingMeasurementSender sender,
                                                                              std::uint64_t generation) {
  auto ack = rt::oneshot::channel<std::monostate>();
  RuntimeRebound command{generation, std::move(ack.first)};
  co_return co_await send_and_wait(std::move(sender), std::move(command), std::move(ack.second));
}

namespace {

boost::asio::awaitable<void> waiting_runner(rt::mpsc::Receiver<WaitingMeasurementCommand> commands,
                                            rt::CancellationToken token,
                                            std::shared_ptr<rt::PoisonLock<WaitingRunnerView>> view) {
  // Biased order with the token added first means cancellation wins over commands that are already
  // queued.
  rt::Select select(co_await boost::asio::this_coro::executor, rt::Select::Order::biased);
  const std::size_t cancelled = select.add(token);
  select.add(commands);
  for (;;) {
    if (co_await select.wait() == cancelled) co_return;
    // A wake-up can find the queue empty, which just loops. Any other receive error means the
    // channel is closed.
    auto next = commands.try_recv();
    if (!next) {
      if (next.error() == rt::mpsc::TryRecvError::empty) continue;
      co_return;  // every sender is gone
    }
    std::optional<WaitingMeasurementCommand> command = std::move(*next);
    // The view is updated and its lock released before the acknowledgement, so a caller that has
    // been acknowledged finds the new values. The acknowledgement's send result is ignored,
    // because the caller may already be gone.
    if (auto* set = std::get_if<SetTargets>(&*command)) {
      {
        auto v = view->lock();
        v->targets = std::move(set->targets);
        v->targets_generation = set->generation;
        ++v->commands;
      }
      (void)set->ack.send(std::monostate{});
    } else {
      auto& rebound = std::get<RuntimeRebound>(*command);
      {
        auto v = view->lock();
        v->bound_generation = rebound.generation;
        ++v->commands;
      }
      (void)rebound.ack.send(std::monostate{});
    }
  }
}

}  // namespace

rt::JoinHandle<void> spawn_waiting_measurement_runner(const boost::asio::any_io_executor& ex,
                                                      rt::mpsc::Receiver<WaitingMeasurementCommand> commands,
                                                      rt::CancellationToken token,
                                                      std::shared_ptr<rt::PoisonLock<WaitingRunnerView>> view) {
  // The runner receives a child of `token`, not `token` itself.
  return rt::spawn(ex, "waiting_measurement", waiting_runner(std::move(commands), token.child(), std::move(view)));
}

}  // namespace tolv::runtime
