#pragma once
// A high-resolution one-shot timer whose expiry runs a callback on another
// thread (the stand-in for a waitable timer with a thread-pool wait). Callers
// keep the callback tiny: it only signals.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "platform/error.hpp"

namespace tolv::platform {

class HiresTimer {
 public:
  virtual ~HiresTimer() = default;
  // Any earlier arming is dropped first. A deadline strictly ahead is armed
  // as relative time (rounded up, at least 1 ns); none, or one already
  // reached, only cancels.
  virtual std::expected<void, PlatformError> arm(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
  // Stops the timer for good: once close() returns, the callback never runs
  // again and no running callback is left.
  virtual void close() = 0;
};

class HiresTimerFactory {
 public:
  virtual ~HiresTimerFactory() = default;
  virtual std::expected<std::unique_ptr<HiresTimer>, PlatformError> create(std::function<void()> on_expiry) = 0;
};

}  // namespace tolv::platform
