/*
 * Maps socket errors to a small set of kinds with printable names, and derives an attempt's
 * lifetime as twice the response timeout. `io_error_parts` keeps the raw code only for system and
 * generic categories.
 */
#include "transport/probe/runtime_transport/probe_target.hpp"

#include <cerrno>

namespace tolv::runtime_transport {

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::Other: return "Other";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoErrorKind::NetworkUnreachable: return "NetworkUnreachable";
    case IoErrorKind::HostUnreachable: return "HostUnreachable";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::InvalidInput: return "InvalidInput";
  }
  // Reached only for a value outside the enumerators, such as one cast from an unchecked integer.
  return "Other";
}

IoErrorParts io_error_parts(const std::error_code& error) {
  // Errors from any other category give no OS code, because their values are not errno numbers.
  if (error.category() != std::system_category() && error.category() != std::generic_category()) {
    return {IoErrorKind::Other, std::nullopt};
  }
  const int code = error.value();
  IoErrorKind kind = IoErrorKind::Other;
  switch (code) {
    case EAGAIN: kind = IoErrorKind::WouldBlock; break;
    case ETIMEDOUT: kind = IoErrorKind::TimedOut; break;
    case ECONNREFUSED: kind = IoErrorKind::ConnectionRefused; break;
    case ECONNRESET: kind = IoErrorKind::ConnectionReset; break;
    // EACCES and EPERM both become PermissionDenied. Unlisted codes stay Other but keep their raw
    // code. WriteZero is never produced here.
    case EACCES:
    case EPERM: kind = IoErrorKind::PermissionDenied; break;
    case EADDRNOTAVAIL: kind = IoErrorKind::AddrNotAvailable; break;
    case ENETUNREACH: kind = IoErrorKind::NetworkUnreachable; break;
    case EHOSTUNREACH: kind = IoErrorKind::HostUnreachable; break;
    case EINTR: kind = IoErrorKind::Interrupted; break;
    case EINVAL: kind = IoErrorKind::InvalidInput; break;
    default: break;
  }
  return {kind, code};
}

std::optional<util::Duration> attempt_lifetime(util::Duration response_timeout) {
  // Doubling 2^63 seconds or more would overflow the 64-bit seconds field.
  if (response_timeout.secs >= (std::uint64_t{1} << 63)) return std::nullopt;
  // Nanoseconds are below one second, so doubling fits and carries at most one second: 1.6 s gives
  // nanos 1.2e9, which becomes 3 s and 200,000,000 ns.
  const std::uint64_t nanos = std::uint64_t{response_timeout.nanos} * 2;
  return util::Duration{response_timeout.secs * 2 + nanos / util::kNanosPerSecond,
                        static_cast<std::uint32_t>(nanos % util::kNanosPerSecond)};
}

}  // namespace tolv::runtime_transport
