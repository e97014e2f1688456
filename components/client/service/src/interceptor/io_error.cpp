/*
 * Builds IoError values from driver-binding errors and from std::error_code, keeping the source
 * error beside its display text.
 */
#include "interceptor/io_error.hpp"

#include <fmt/format.h>

namespace tolv::interceptor {

IoError IoError::from_netfilter(nf_ffi::NetFilterError error) {
  IoError e(IoErrorKind::Other, error.display());
  e.netfilter_ = std::move(error);
  return e;
}

IoError IoError::from_error_code(const std::error_code& code) {
  // Only system or generic codes get the "(os error N)" suffix; codes of any other category show
  // their message alone.
  std::string text = code.category() == std::system_category() || code.category() == std::generic_category()
                         ? fmt::format("{} (os error {})", code.message(), code.value())
                         : code.message();
  IoError e(IoErrorKind::Os, std::move(text));
  e.os_code_ = code;
  return e;
}

}  // namespace tolv::interceptor
