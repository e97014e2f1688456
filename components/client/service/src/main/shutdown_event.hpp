#pragma once
// The named shutdown event of `core` mode: another process stops the service by
// setting the event named after the service's process id. A blocking thread watches
// it and cancels the token it was given.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "rt/cancellation.hpp"
#include "rt/spawn.hpp"

namespace tolv::main {

inline constexpr std::string_view kCoreShutdownEventPrefix = "Local\\TOLV.TolvServiceCore.Shutdown";
// Bounds how long the watcher outlives a cancellation made elsewhere.
inline constexpr std::chrono::milliseconds kCoreShutdownWaitStep{250};
// The listener's watcher is woken by the cancellation itself; its wait step
// is only a last resort.
inline constexpr std::chrono::milliseconds kCoreShutdownWokenWaitStep{3'600'000};

// "Local\TOLV.TolvServiceCore.Shutdown." followed by the decimal process id.
[[nodiscard]] std::string core_shutdown_event_name(std::uint32_t pid);

// Blocks until the event is set (then cancels `token`), `token` is cancelled
// elsewhere, or the event fails. The event's name is released before it returns.
void watch_core_shutdown_event(std::uint32_t pid, const rt::CancellationToken& token,
                               std::chrono::milliseconds step = kCoreShutdownWaitStep);

// Runs the watcher on a thread of its own; the handle ends when the watcher does.
[[nodiscard]] rt::JoinHandle<void> spawn_core_shutdown_listener(const boost::asio::any_io_executor& ex,
                                                                std::uint32_t pid, rt::CancellationToken token);

}  // namespace tolv::main
