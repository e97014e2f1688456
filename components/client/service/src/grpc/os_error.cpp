/*
 * Turns error numbers into OsError values with display text: from_errno appends "(os error N)" to
 * the system's message, and os_error_of sends Boost system and generic codes through it.
 */
#include "grpc/os_error.hpp"

#include <utility>

#include <boost/system/error_code.hpp>
#include <fmt/format.h>

namespace tolv::grpc {

OsError OsError::from_errno(int value) {
  std::error_code code(value, std::system_category());
  std::string text = fmt::format("{} (os error {})", code.message(), value);
  return OsError{code, std::move(text)};
}

OsError OsError::with_text(std::errc code, std::string text) {
  return OsError{std::make_error_code(code), std::move(text)};
}

OsError os_error_of(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return OsError::from_errno(ec.value());
  }
  // Any other category keeps its value and its own message, filed under the generic category.
  return OsError{std::error_code(ec.value(), std::generic_category()), ec.message()};
}

}  // namespace tolv::grpc
