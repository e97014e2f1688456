#pragma once
// The local control endpoint: where the desktop app reaches the control API.
//
// Three forms: a TCP socket address ("tcp://", "http://" or bare), a Windows named
// pipe ("npipe://name") and a Unix-domain socket ("unix:///abs/path"). The parse is
// pure; loopback rules belong to the command-line validation, not here.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "util/socket_address.hpp"

namespace tolv::grpc {

struct LocalControlEndpoint {
  struct Tcp {
    util::SocketAddress address;
    friend bool operator==(const Tcp&, const Tcp&) = default;
  };
  struct NamedPipe {
    std::string name;  // without the "\\.\pipe\" prefix
    friend bool operator==(const NamedPipe&, const NamedPipe&) = default;
  };
  struct Unix {
    std::string path;
    friend bool operator==(const Unix&, const Unix&) = default;
  };

  std::variant<Tcp, NamedPipe, Unix> value;

  [[nodiscard]] const Tcp* tcp() const { return std::get_if<Tcp>(&value); }
  [[nodiscard]] const NamedPipe* named_pipe() const { return std::get_if<NamedPipe>(&value); }
  [[nodiscard]] const Unix* unix_socket() const { return std::get_if<Unix>(&value); }

  friend bool operator==(const LocalControlEndpoint&, const LocalControlEndpoint&) = default;
};

struct LocalControlEndpointError {
  enum class Kind : std::uint8_t {
    kEmpty,
    kInvalidTcp,
    kInvalidNamedPipe,
    kInvalidUnixSocket,
    kUnsupportedScheme,
  };

  Kind kind = Kind::kEmpty;
  std::string payload;  // the offending part of the input; empty for kEmpty

  // The display text, e.g. "invalid TCP local control endpoint: ::1:50051".
  [[nodiscard]] std::string message() const;
  // The kind's name, with the payload as an escaped quoted string: InvalidTcp("abc").
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const LocalControlEndpointError&,
                         const LocalControlEndpointError&) = default;
};

[[nodiscard]] std::expected<LocalControlEndpoint, LocalControlEndpointError>
parse_local_control_endpoint(std::string_view text);

// "tcp://" + address, "npipe://" + name or "unix://" + path. Parsing the result gives
// the same endpoint back.
[[nodiscard]] std::string format_local_control_endpoint(const LocalControlEndpoint& endpoint);

// The default endpoint of the `core` subcommand's option.
inline constexpr std::string_view kDefaultControlEndpointText = "tcp://127.0.0.1:50051";

}  // namespace tolv::grpc
