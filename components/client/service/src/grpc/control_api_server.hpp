#pragma once
// The server of the local control API: listens on the control endpoint and serves
// `ClientControl` over HTTP/2 on every connection until the shutdown token is cancelled.
//
//   auto served = co_await serve_local_control_api(service, endpoint, shutdown.clone());
//   if (!served) log(util::error_chain_message(served.error()));
//
// Endpoints:
// - Tcp: bound with backlog 128 and SO_REUSEADDR (a restart is not held off by the last
//   run's connections in TIME-WAIT; a live listener on the port still refuses the bind);
//   accepted sockets get TCP_NODELAY. A connection from a socket of this machine is
//   served only when that socket belongs to the service's user or root; one from another
//   machine only on an endpoint that is not a loopback address (LocalPeerCheck).
// - Unix: the local socket of this platform. Only one server per path: a live socket
//   there refuses the start, a stale one (nobody accepts) is replaced, anything else at
//   the path is left alone and refuses the start. The socket (mode 0600) lives in a
//   directory that only the service's user may enter, and connections of other users
//   are closed at once. The socket file goes away with the server.
// - NamedPipe: not available on this platform.
//
// Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM), accepting pauses for
// 100 ms, doubling up to 1 s, until an accept succeeds again; WARN "accepting connections
// paused" (target tolv_service::grpc) once per episode. Connections wait in the backlog.
//
// Stop: cancelling the token ends accepting, sends GOAWAY on every connection and waits,
// without a time limit, until the calls in progress have answered and every connection
// has closed; then the operation succeeds. A token cancelled before the start still lets
// the listener be bound, so a bind failure is reported all the same.
//
// Abandoned (the awaiting side stops waiting, its wait is cancelled or the frame is
// destroyed): every connection is closed at once, without answers, and the listener
// with it. Await it from one task (a strand); connections run on the pool beneath.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "grpc/local_control_endpoint.hpp"
#include "grpc/os_error.hpp"
#include "rt/cancellation.hpp"
#include "util/error_chain.hpp"

namespace tolv::grpc {

class ClientControl;

class ControlServerError {
 public:
  enum class Kind : std::uint8_t { kTransport, kIo, kUnsupportedPlatform };

  // The TCP listener could not be bound or set up: "transport error", caused by `os`.
  [[nodiscard]] static ControlServerError transport(OsError os);
  // The local socket could not be created: the error's own text.
  [[nodiscard]] static ControlServerError io(OsError os);
  // `endpoint_kind` names the endpoint kind: "<kind> local control endpoints are
  // unavailable on this platform".
  [[nodiscard]] static ControlServerError unsupported_platform(std::string_view endpoint_kind);

  [[nodiscard]] Kind kind() const { return kind_; }
  // "Transport", "Io" or "UnsupportedPlatform".
  [[nodiscard]] std::string_view kind_name() const;
  // The OS error behind Transport and Io.
  [[nodiscard]] const std::optional<OsError>& os_error() const { return os_; }

  // The display text and the cause (Transport only), for util::error_chain_message.
  [[nodiscard]] const std::string& display() const { return chain_.display(); }
  [[nodiscard]] const util::ErrorChain* cause() const { return chain_.cause(); }
  [[nodiscard]] const util::ErrorChain& chain() const { return chain_; }

 private:
  ControlServerError(Kind kind, std::optional<OsError> os, util::ErrorChain chain)
      : kind_(kind), os_(std::move(os)), chain_(std::move(chain)) {}

  Kind kind_;
  std::optional<OsError> os_;
  util::ErrorChain chain_;
};

[[nodiscard]] boost::asio::awaitable<std::expected<void, ControlServerError>>
serve_local_control_api(std::shared_ptr<ClientControl> service, LocalControlEndpoint endpoint,
                        rt::CancellationToken shutdown);

}  // namespace tolv::grpc
