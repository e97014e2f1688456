#pragma once
// The local control endpoint: where the desktop app reaches the control API.
//
// Three forms: a TCP socket address ("tcp://", "http://" or bare), a Windows named
// pipe ("npipe://name") and a Unix-domain socket ("unix:///abs/path"). The parse is
// pure; loopback rules belong to the command-line validation, not here.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolv::grpc {

// An IPv4 or IPv6 socket address. IPv4 uses the first four octets.
struct SocketAddress {
  enum class Family : std::uint8_t { kV4, kV6 };

  Family family = Family::kV4;
  std::array<std::uint8_t, 16> octets{};
  std::uint16_t port = 0;
  std::uint32_t flow_info = 0;  // IPv6 only; always 0 from the parser
  std::uint32_t scope_id = 0;   // IPv6 only

  [[nodiscard]] static SocketAddress v4(std::array<std::uint8_t, 4> address, std::uint16_t port);
  [[nodiscard]] static SocketAddress v6(std::array<std::uint8_t, 16> address, std::uint16_t port,
                                        std::uint32_t scope_id = 0);

  [[nodiscard]] bool is_v4() const { return family == Family::kV4; }
  // 127.0.0.0/8 for IPv4; exactly ::1 for IPv6 (IPv4-mapped forms do not count).
  [[nodiscard]] bool is_loopback() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// "a.b.c.d:port" or "[v6%scope]:port". No host names, nothing resolved; the port is
// required. Returns nullopt for anything else.
[[nodiscard]] std::optional<SocketAddress> parse_socket_address(std::string_view text);

// Dotted decimal with ":port" for IPv4; "[" RFC 5952 text ("%scope" when non-zero) "]:port"
// for IPv6.
[[nodiscard]] std::string format_socket_address(const SocketAddress& address);

struct LocalControlEndpoint {
  struct Tcp {
    SocketAddress address;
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
