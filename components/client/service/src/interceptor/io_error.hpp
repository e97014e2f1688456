#pragma once
// The error of interceptor operations: a kind, the display text, and the driver
// binding's error when one caused it.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "nf_ffi/nf_ffi.hpp"

namespace tolv::interceptor {

enum class IoErrorKind : std::uint8_t {
  Other,
  NotConnected,
  InvalidInput,
  InvalidData,
  NotFound,
  BrokenPipe,
  Os,  // a socket call failed; see os_code()
  // The packet-filter driver's service does not exist; capture can wait for
  // its setup. The display text says so for people.
  DriverNotInstalled,
};

class IoError {
 public:
  IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // Kind Other; the display text is the binding error's.
  static IoError from_netfilter(nf_ffi::NetFilterError error);
  // Kind Os: "<system message> (os error N)".
  static IoError from_error_code(const std::error_code& code);

  IoErrorKind kind() const { return kind_; }
  const std::optional<nf_ffi::NetFilterError>& netfilter() const { return netfilter_; }
  std::error_code os_code() const { return os_code_; }

  const std::string& display() const { return message_; }
  const IoError* cause() const { return nullptr; }

 private:
  IoErrorKind kind_;
  std::string message_;
  std::optional<nf_ffi::NetFilterError> netfilter_;
  std::error_code os_code_;
};

}  // namespace tolv::interceptor
