#include "main/shutdown_event.hpp"

#include <exception>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "platform/named_event.hpp"
#include "rt/oneshot.hpp"
#include "rt/thread.hpp"

namespace tolv::main {
namespace {

constexpr std::string_view kShutdownSignalTarget = "tolv_service::core_shutdown_signal";

std::string os_error_text(const platform::PlatformError& error) {
  return error.code ? error.os_text() : error.display();
}

}  // namespace

std::string core_shutdown_event_name(std::uint32_t pid) { return fmt::format("{}.{}", kCoreShutdownEventPrefix, pid); }

void watch_core_shutdown_event(std::uint32_t pid, const rt::CancellationToken& token, std::chrono::milliseconds step) {
  auto event = platform::NamedEvent::create(core_shutdown_event_name(pid));
  if (!event) {
    TOLV_WARN(kShutdownSignalTarget, "core shutdown event create failed",
              {{"pid", pid}, {"error", os_error_text(event.error())}});
    return;
  }
  TOLV_INFO(kShutdownSignalTarget, "core shutdown event ready", {{"pid", pid}});
  for (;;) {
    // A cancellation before the event existed found nothing to set.
    if (token.is_cancelled()) return;
    auto waited = (*event)->wait_for(step);
    if (!waited) {
      TOLV_WARN(kShutdownSignalTarget, "core shutdown event wait failed",
                {{"pid", pid}, {"error", os_error_text(waited.error())}});
      return;
    }
    // A set that follows a cancellation made elsewhere only wakes the watcher.
    if (token.is_cancelled()) return;
    if (*waited == platform::WaitResult::kTimedOut) continue;
    TOLV_WARN(kShutdownSignalTarget, "core shutdown event received", {{"pid", pid}});
    token.cancel();
    return;
  }
}

rt::JoinHandle<void> spawn_core_shutdown_listener(const boost::asio::any_io_executor& ex, std::uint32_t pid,
                                                  rt::CancellationToken token) {
  // The watcher sleeps on the event alone; a cancellation made elsewhere sets
  // the event to wake it, and the watcher, finding the token cancelled, ends
  // without taking the wake-up for a stop request. `released` ends the waker
  // when the watcher has ended first.
  const auto released = token.child();
  auto waker = [](std::uint32_t pid, rt::CancellationToken released) -> boost::asio::awaitable<void> {
    co_await released.cancelled();
    if (auto event = platform::NamedEvent::open(core_shutdown_event_name(pid))) (void)(*event)->set();
  };
  (void)rt::spawn(ex, "core shutdown event waker", waker(pid, released));

  // nullopt: the watcher returned; a text: it threw.
  auto [done_tx, done_rx] = rt::oneshot::channel<std::optional<std::string>>();
  rt::start_thread("tolv-shutdown", [pid, token = std::move(token), released, done_tx = std::move(done_tx)]() mutable {
    std::optional<std::string> failure;
    try {
      watch_core_shutdown_event(pid, token, kCoreShutdownWokenWaitStep);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    released.cancel();
    (void)done_tx.send(std::move(failure));
  }).detach();

  auto await_thread = [](rt::oneshot::Receiver<std::optional<std::string>> rx) -> boost::asio::awaitable<void> {
    auto ended = co_await rx.recv();
    if (!ended) throw std::runtime_error("watcher thread ended without a result");
    if (*ended) throw std::runtime_error(**ended);
  };
  return rt::spawn(ex, "core shutdown event listener", await_thread(std::move(done_rx)));
}

}  // namespace tolv::main
