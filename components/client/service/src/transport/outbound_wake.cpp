#include "transport/outbound_wake.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "logging/log.hpp"

namespace tolv::transport {

namespace {
constexpr std::string_view kTarget = "tolv_service::transport::outbound_wake";
}  // namespace

OutboundWake::OutboundWake(std::shared_ptr<const state::StateClock> clock, platform::HiresTimerFactory* hires_timers)
    : clock_(std::move(clock)) {
  if (hires_timers == nullptr) {
    TOLV_WARN(kTarget, "outbound delay timer unavailable; using the runtime timer instead",
              {{"error", "no high-resolution timer on this platform"}});
    return;
  }
  // The callback holds its own reference to the notifier.
  auto created = hires_timers->create([wake = wake_] { wake->notify_one(); });
  if (!created) {
    TOLV_WARN(kTarget, "outbound delay timer unavailable; using the runtime timer instead",
              {{"error", created.error().display()}});
    return;
  }
  hires_ = std::move(*created);
}

OutboundWake::~OutboundWake() {
  if (hires_) hires_->close();
}

void OutboundWake::arm(std::optional<Deadline> deadline) {
  if (deadline == deadline_) return;
  deadline_ = deadline;
  if (!hires_) return;
  if (auto armed = hires_->arm(deadline); !armed) {
    TOLV_WARN(kTarget, "outbound delay timer failed; using the runtime timer instead",
              {{"error", armed.error().display()}});
    hires_->close();
    hires_.reset();
  }
}

boost::asio::awaitable<void> OutboundWake::poll() {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!deadline_) {
    rt::Notify never;
    co_await never.notified();
    co_return;
  }
  const Deadline deadline = *deadline_;
  std::shared_ptr<rt::Notify> wake = wake_;
  while (clock_->now() < deadline) {
    co_await (wake->notified() || clock_->sleep_until(deadline));
  }
}

}  // namespace tolv::transport
