#pragma once
// The Unix-domain socket of the local control endpoint.
//
// Only one listener per path: a live socket there refuses the bind, a stale one (nobody
// accepts) is replaced, anything else at the path is left alone and refuses the bind.
// The socket (mode 0600) lives in a directory that only the service's user may enter:
// created 0700 when missing, never loosened or taken over when it exists. Connections
// of other users are closed at once (LocalPeerCheck). Closing the listener removes its
// socket file, unless something else has been put at the path since.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "grpc/h2/byte_stream.hpp"
#include "grpc/os_error.hpp"

namespace tolv::grpc {

class UnixListener {
 public:
  // A connection, null when it came from another user and has been closed; or the
  // accept's error.
  using Accepted = std::expected<std::unique_ptr<h2::ByteStream>, boost::system::error_code>;

  // The acceptor runs on `executor`, accepted sockets on `pool`.
  [[nodiscard]] static std::expected<std::unique_ptr<UnixListener>, OsError> bind(
      const boost::asio::any_io_executor& executor, const boost::asio::any_io_executor& pool,
      const std::string& path, int backlog);

  // Closes as close().
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  boost::asio::awaitable<Accepted> accept();

  // Closes the socket and removes its file, unless the file has been replaced since.
  void close();

  struct State;

 private:
  explicit UnixListener(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace tolv::grpc
