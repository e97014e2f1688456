#include "grpc/local_control_endpoint.hpp"

#include <fmt/format.h>

#include "util/debug_quoted.hpp"
#include "util/text_trim.hpp"

namespace tolv::grpc {
namespace {

// Accepts 1 to 200 characters from ASCII letters, digits, '-', '.' and '_'. Bytes of multi-byte
// UTF-8 characters fall outside these ranges, so "café" is refused.
bool valid_pipe_name(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Accepts an absolute path with no NUL byte and at most 103 bytes. Example: "/" followed by 102
// characters is exactly 103 and passes.
bool valid_unix_path(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos &&
         path.size() <= 103;
}

std::expected<LocalControlEndpoint, LocalControlEndpointError> tcp_endpoint(std::string_view rest) {
  if (auto address = util::parse_socket_address(rest)) {
    return LocalControlEndpoint{LocalControlEndpoint::Tcp{*address}};
  }
  return std::unexpected(
      LocalControlEndpointError{LocalControlEndpointError::Kind::kInvalidTcp, std::string(rest)});
}

}  // namespace

std::string LocalControlEndpointError::message() const {
  switch (kind) {
    case Kind::kEmpty:
      return "local control endpoint must not be empty";
    case Kind::kInvalidTcp:
      return "invalid TCP local control endpoint: " + payload;
    case Kind::kInvalidNamedPipe:
      return "invalid Windows named-pipe local control endpoint: " + payload;
    case Kind::kInvalidUnixSocket:
      return "invalid Unix-socket local control endpoint: " + payload;
    case Kind::kUnsupportedScheme:
      return "unsupported local control endpoint scheme: " + payload;
  }
  // Only reached for a Kind value outside the listed enumerators.
  return {};
}

std::string LocalControlEndpointError::debug() const {
  std::string_view name;
  switch (kind) {
    case Kind::kEmpty:
      // The empty kind has no payload, so its debug form has no parentheses.
      return "Empty";
    case Kind::kInvalidTcp:
      name = "InvalidTcp";
      break;
    case Kind::kInvalidNamedPipe:
      name = "InvalidNamedPipe";
      break;
    case Kind::kInvalidUnixSocket:
      name = "InvalidUnixSocket";
      break;
    case Kind::kUnsupportedScheme:
      name = "UnsupportedScheme";
      break;
  }
  return fmt::format("{}({})", name, util::debug_quoted(payload));
}

std::expected<LocalControlEndpoint, LocalControlEndpointError> parse_local_control_endpoint(
    std::string_view text) {
  using Kind = LocalControlEndpointError::Kind;
  const std::string_view trimmed = util::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(LocalControlEndpointError{Kind::kEmpty, {}});

  if (trimmed.starts_with("tcp://")) return tcp_endpoint(trimmed.substr(6));
  if (trimmed.starts_with("http://")) return tcp_endpoint(trimmed.substr(7));
  if (trimmed.starts_with("npipe://")) {
    const std::string_view name = trimmed.substr(8);
    if (valid_pipe_name(name)) {
      return LocalControlEndpoint{LocalControlEndpoint::NamedPipe{std::string(name)}};
    }
    return std::unexpected(LocalControlEndpointError{Kind::kInvalidNamedPipe, std::string(name)});
  }
  if (trimmed.starts_with("unix://")) {
    const std::string_view path = trimmed.substr(7);
    if (valid_unix_path(path)) return LocalControlEndpoint{LocalControlEndpoint::Unix{std::string(path)}};
    return std::unexpected(LocalControlEndpointError{Kind::kInvalidUnixSocket, std::string(path)});
  }
  if (trimmed.find("://") != std::string_view::npos) {
    return std::unexpected(LocalControlEndpointError{Kind::kUnsupportedScheme, std::string(trimmed)});
  }
  return tcp_endpoint(trimmed);
}

std::string format_local_control_endpoint(const LocalControlEndpoint& endpoint) {
  if (const auto* tcp = endpoint.tcp()) return "tcp://" + tcp->address.to_string();
  if (const auto* pipe = endpoint.named_pipe()) return "npipe://" + pipe->name;
  // The variant always holds one of the three forms, so reaching this line means it is Unix.
  return "unix://" + endpoint.unix_socket()->path;
}

}  // namespace tolv::grpc
