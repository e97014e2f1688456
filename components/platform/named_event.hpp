#pragma once
// Named kernel events: one process waits, another sets the event by its name.
//
// The event is auto-reset: a set releases one successful wait and the event is then
// clear again; sets made while it is already set do not add up (two sets racing each
// other exactly may release two waits; a set is never lost). On Linux it is a POSIX
// named semaphore (posix_semaphore_name), and "Local\" has no meaning of its own: the
// name is just mapped byte for byte.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tolv::platform {

enum class WaitResult {
  kSignalled,  // the event was set; it is clear again now
  kTimedOut,
};

class NamedEvent {
 public:
  // Creates the event, clear. A leftover of the same name (a crashed creator leaves its
  // semaphore behind) is removed first, so a new event never starts out set. The
  // creator's object removes the name again when it is destroyed, on every exit path.
  [[nodiscard]] static std::expected<std::unique_ptr<NamedEvent>, PlatformError> create(
      std::string_view name);

  // Opens an existing event, e.g. to set it from another process. Fails when no event
  // of that name exists. Destroying an opened event leaves the name in place.
  [[nodiscard]] static std::expected<std::unique_ptr<NamedEvent>, PlatformError> open(
      std::string_view name);

  virtual ~NamedEvent() = default;
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // The event name as given (Windows form).
  [[nodiscard]] virtual const std::string& name() const = 0;

  // Sets the event. Safe from any thread or process.
  [[nodiscard]] virtual std::expected<void, PlatformError> set() = 0;

  // Waits at most `timeout` (zero polls) for the event to be set, and clears it.
  [[nodiscard]] virtual std::expected<WaitResult, PlatformError> wait_for(
      std::chrono::milliseconds timeout) = 0;

 protected:
  NamedEvent() = default;
};

// The POSIX semaphore name for an event name: "/" followed by the name with every byte
// outside [A-Za-z0-9.-] written as "_" and two upper-case hex digits, so distinct event
// names never share a semaphore ("Local\TOLV.X.42" -> "/Local_5CTOLV.X.42"). Fails for
// an empty name or a result too long for the system.
[[nodiscard]] std::expected<std::string, PlatformError> posix_semaphore_name(
    std::string_view event_name);

}  // namespace tolv::platform
