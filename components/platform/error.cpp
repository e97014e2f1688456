/*
 * Formats platform errors as context plus OS message and builds them from errno values; display()
 * joins the two parts and drops whichever is empty.
 */
#include "platform/error.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace tolv::platform {

std::string PlatformError::os_text() const {
  if (!code) return {};
  return fmt::format("{} (os error {})", code.message(), code.value());
}

std::string PlatformError::display() const {
  auto os = os_text();
  if (context.empty()) return os;
  if (os.empty()) return context;
  return fmt::format("{}: {}", context, os);
}

PlatformError PlatformError::from_errno(std::string context) {
  // errno is read here, so this must run before any later call can overwrite it.
  return from_errno(std::move(context), errno);
}

PlatformError PlatformError::from_errno(std::string context, int errnum) {
  return PlatformError{std::move(context), std::error_code(errnum, std::system_category())};
}

}  // namespace tolv::platform
