#pragma once

// What a probe flow measures towards, and how a failed socket call is told
// to the flow: the error's kind and, for an operating-system error, its code.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <variant>

#include "util/duration.hpp"
#include "util/socket_address.hpp"

namespace tolv::runtime_transport {

// A node answering node-echo requests on its own address.
struct NodeEchoTarget {
  util::SocketAddress address;
  friend bool operator==(const NodeEchoTarget&, const NodeEchoTarget&) = default;
};

// An overlay route: copies go to its entry node, which is also the only
// source their replies are accepted from.
struct OverlayTarget {
  util::SocketAddress entry;
  std::uint64_t route_id = 0;
  std::array<std::uint8_t, 4> target_tag{};
  friend bool operator==(const OverlayTarget&, const OverlayTarget&) = default;
};

using ProbeTarget = std::variant<NodeEchoTarget, OverlayTarget>;

enum class IoErrorKind : std::uint32_t {
  Other = 0,
  WouldBlock,
  TimedOut,
  WriteZero,
  ConnectionRefused,
  ConnectionReset,
  PermissionDenied,
  AddrNotAvailable,
  NetworkUnreachable,
  HostUnreachable,
  Interrupted,
  InvalidInput,
};
std::string_view io_error_kind_name(IoErrorKind kind);

struct IoErrorParts {
  IoErrorKind kind = IoErrorKind::Other;
  std::optional<std::int64_t> raw_os_error;
};
// The kind, and the raw code only for an error from the operating system.
IoErrorParts io_error_parts(const std::error_code& error);

// Twice the response timeout; none when the double does not fit (2^63 s and more).
std::optional<util::Duration> attempt_lifetime(util::Duration response_timeout);

}  // namespace tolv::runtime_transport
