#pragma once
// The one error type of the platform layer.

#include <string>
#include <system_error>

namespace tolv::platform {

// A failed platform call: what was being done, and the operating-system status when
// there is one. Stores that wrap a platform call put their own prefix in front of
// `os_text()`, so it is kept separate from the context.
struct PlatformError {
  std::string context;   // e.g. "open named event \"Local\\X\""; may be empty
  std::error_code code;  // system category; empty when no OS call failed

  // The system's message for the status, " (os error N)"; empty without a status.
  [[nodiscard]] std::string os_text() const;
  // "<context>: <os_text>", or whichever of the two is present.
  [[nodiscard]] std::string display() const;

  // From the current errno.
  [[nodiscard]] static PlatformError from_errno(std::string context);
  [[nodiscard]] static PlatformError from_errno(std::string context, int errnum);
};

}  // namespace tolv::platform
