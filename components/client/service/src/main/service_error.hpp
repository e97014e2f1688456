#pragma once
// The error that ends the service: a display text with its causes, and the diagnostic
// form the process entry prints after "Error: ".

#include <string>
#include <system_error>

#include "util/error_chain.hpp"

namespace tolv::main {

class ServiceError {
 public:
  // A plain message; its diagnostic form is the message quoted.
  [[nodiscard]] static ServiceError message(std::string text);
  // An input-output error of kind "other" carrying `text`.
  [[nodiscard]] static ServiceError io_other(std::string text);
  // An operating-system error: "<system message> (os error N)".
  [[nodiscard]] static ServiceError os(std::error_code code);
  // An error with causes; the diagnostic form lists them.
  [[nodiscard]] static ServiceError chain(util::ErrorChain chain);

  [[nodiscard]] const std::string& display() const { return chain_.display(); }
  [[nodiscard]] const util::ErrorChain* cause() const { return chain_.cause(); }
  [[nodiscard]] const util::ErrorChain& error_chain() const { return chain_; }
  [[nodiscard]] const std::string& debug_string() const { return debug_; }

 private:
  ServiceError(util::ErrorChain chain, std::string debug) : chain_(std::move(chain)), debug_(std::move(debug)) {}

  util::ErrorChain chain_;
  std::string debug_;
};

}  // namespace tolv::main
