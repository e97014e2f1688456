/*
 * Builds the error that ends the service from a plain message, an input-output "other" error, an
 * operating-system error code or an error chain. Each factory pairs the chain's display text with
 * a diagnostic string worked out at construction.
 */
#include "main/service_error.hpp"

#include <fmt/format.h>

#include "util/debug_quoted.hpp"

namespace tolv::main {

ServiceError ServiceError::message(std::string text) {
  std::string debug = util::debug_quoted(text);
  return ServiceError(util::ErrorChain(std::move(text)), std::move(debug));
}

ServiceError ServiceError::io_other(std::string text) {
  std::string debug = fmt::format("Custom {{ kind: Other, error: {} }}", util::debug_quoted(text));
  return ServiceError(util::ErrorChain(std::move(text)), std::move(debug));
}

ServiceError ServiceError::os(std::error_code code) {
  std::string text = fmt::format("{} (os error {})", code.message(), code.value());
  std::string debug = fmt::format("Os {{ code: {}, message: {} }}", code.value(), util::debug_quoted(code.message()));
  return ServiceError(util::ErrorChain(std::move(text)), std::move(debug));
}

ServiceError ServiceError::chain(util::ErrorChain chain) {
  std::string debug = chain.display();
  // Only a chain with causes gets the list: "a" caused by "b" caused by "c" gives "a", a blank
  // line, "Caused by:", then "    0: b" and "    1: c", numbered from zero.
  if (chain.cause() != nullptr) {
    debug += "\n\nCaused by:";
    int n = 0;
    for (const util::ErrorChain* c = chain.cause(); c != nullptr; c = c->cause()) {
      debug += fmt::format("\n    {}: {}", n++, c->display());
    }
  }
  return ServiceError(std::move(chain), std::move(debug));
}

}  // namespace tolv::main
