#include "grpc/control_api_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "grpc/asio_byte_stream.hpp"
#include "grpc/client_control_server.hpp"
#include "grpc/http2_server.hpp"
#include "logging/log.hpp"

namespace tolv::grpc {

namespace asio = boost::asio;

OsError OsError::from_errno(int value) {
  std::error_code code(value, std::system_category());
  std::string text = fmt::format("{} (os error {})", code.message(), value);
  return OsError{code, std::move(text)};
}

OsError OsError::with_text(std::errc code, std::string text) {
  return OsError{std::make_error_code(code), std::move(text)};
}

ControlServerError ControlServerError::transport(OsError os) {
  util::ErrorChain chain("transport error", util::ErrorChain(os.text));
  return ControlServerError(Kind::kTransport, std::move(os), std::move(chain));
}

ControlServerError ControlServerError::io(OsError os) {
  util::ErrorChain chain(os.text);
  return ControlServerError(Kind::kIo, std::move(os), std::move(chain));
}

ControlServerError ControlServerError::unsupported_platform(std::string_view endpoint_kind) {
  return ControlServerError(
      Kind::kUnsupportedPlatform, std::nullopt,
      util::ErrorChain(fmt::format("{} local control endpoints are unavailable on this platform",
                                   endpoint_kind)));
}

std::string_view ControlServerError::kind_name() const {
  switch (kind_) {
    case Kind::kTransport:
      return "Transport";
    case Kind::kIo:
      return "Io";
    case Kind::kUnsupportedPlatform:
      return "UnsupportedPlatform";
  }
  return "Io";
}

namespace {

// The facility's own events; the service's targets stay quiet.
constexpr std::string_view kLogTarget = "tolv_grpc::server";
constexpr int kListenBacklog = 128;

using Accepted = std::expected<std::unique_ptr<ByteStream>, boost::system::error_code>;

std::optional<uid_t> unix_peer_uid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials) {
    return std::nullopt;
  }
  return credentials.uid;
}

OsError os_error_of(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return OsError::from_errno(ec.value());
  }
  return OsError{std::error_code(ec.value(), std::generic_category()), ec.message()};
}

std::string accept_error_text(const boost::system::error_code& ec) {
  return os_error_of(ec).text;
}

bool is_transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::would_block ||
         ec == asio::error::try_again || ec == asio::error::timed_out ||
         ec == asio::error::interrupted;
}

void note_accept_failure(const boost::system::error_code& ec) {
  const std::string text = accept_error_text(ec);
  TOLV_DEBUG(kLogTarget, "accept error", {{"error", text}});
  if (!is_transient_accept_error(ec)) {
    TOLV_TRACE(kLogTarget, fmt::format("error accepting connection: {}", text));
  }
}

// Connections run on the pool beneath the caller's strand, one strand each.
asio::any_io_executor pool_executor(const asio::any_io_executor& ex) {
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* strand = ex.target<asio::strand<IoExecutor>>()) {
    return strand->get_inner_executor();
  }
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) {
    return strand->get_inner_executor();
  }
  return ex;
}

asio::ip::tcp::endpoint tcp_endpoint(const util::SocketAddress& address) {
  if (address.is_v4()) return {asio::ip::address_v4(address.v4_octets()), address.port()};
  return {asio::ip::address_v6(address.v6_octets(), address.scope_id()), address.port()};
}

class TcpListener {
 public:
  TcpListener(asio::ip::tcp::acceptor acceptor, asio::any_io_executor pool)
      : acceptor_(std::move(acceptor)), pool_(std::move(pool)) {}

  asio::awaitable<Accepted> accept() {
    auto [ec, socket] =
        co_await acceptor_.async_accept(pool_, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec);
    boost::system::error_code nodelay;
    socket.set_option(asio::ip::tcp::no_delay(true), nodelay);
    if (nodelay) {
      TOLV_WARN(kLogTarget, "error setting TCP_NODELAY", {{"error", accept_error_text(nodelay)}});
    }
    std::unique_ptr<ByteStream> stream = make_tcp_byte_stream(std::move(socket));
    TOLV_TRACE(kLogTarget, "connection accepted", {{"peer", stream->peer()}});
    co_return stream;
  }

  void close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  asio::ip::tcp::acceptor acceptor_;
  asio::any_io_executor pool_;
};

std::expected<asio::ip::tcp::acceptor, OsError> bind_tcp(const asio::any_io_executor& ex,
                                                         const util::SocketAddress& address) {
  const asio::ip::tcp::endpoint where = tcp_endpoint(address);
  asio::ip::tcp::acceptor acceptor(ex);
  // No address reuse: a port that another socket holds must refuse us.
  boost::system::error_code ec;
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) return std::unexpected(os_error_of(ec));
  return acceptor;
}

// --- the Unix socket ---

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::expected<sockaddr_un, OsError> unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return std::unexpected(OsError::from_errno(ENAMETOOLONG));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// The directory must be one that only the service's user can enter: created 0700 when
// missing, and never loosened or taken over when it exists.
std::expected<void, OsError> ensure_private_directory(const std::filesystem::path& dir) {
  const std::string text = dir.string();
  if (::mkdir(text.c_str(), 0700) != 0 && errno != EEXIST) {
    const OsError os = OsError::from_errno(errno);
    return std::unexpected(OsError{
        os.code, fmt::format("cannot create control socket directory {}: {}", text, os.text)});
  }
  struct stat st {};
  if (::stat(text.c_str(), &st) != 0) {
    const OsError os = OsError::from_errno(errno);
    return std::unexpected(OsError{
        os.code, fmt::format("cannot inspect control socket directory {}: {}", text, os.text)});
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(OsError::with_text(
        std::errc::not_a_directory,
        fmt::format("control socket directory {} is not a directory", text)));
  }
  const uid_t owner = ::geteuid();
  if (st.st_uid != owner || (st.st_mode & 077) != 0) {
    return std::unexpected(OsError::with_text(
        std::errc::permission_denied,
        fmt::format("control socket directory {} must belong to uid {} and be closed to group "
                    "and others (it has owner uid {} and mode {:04o})",
                    text, owner, st.st_uid, st.st_mode & 07777)));
  }
  return {};
}

// Clears the way for our socket at `path`: nothing there, or a socket nobody accepts on
// (left by a server that died). A live server, or anything that is not a socket, stays.
std::expected<void, OsError> claim_socket_path(const std::string& path,
                                               const sockaddr_un& address) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(OsError::from_errno(errno));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return std::unexpected(OsError::with_text(
        std::errc::file_exists,
        fmt::format("control socket path {} exists and is not a socket", path)));
  }
  FileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) return std::unexpected(OsError::from_errno(errno));
  const int rc =
      ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int err = rc == 0 ? 0 : errno;
  // Connected, or a full backlog: someone serves there.
  if (rc == 0 || err == EAGAIN || err == EINPROGRESS) {
    return std::unexpected(OsError::from_errno(EADDRINUSE));
  }
  if (err == ENOENT) return {};
  if (err != ECONNREFUSED) return std::unexpected(OsError::from_errno(err));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(OsError::from_errno(errno));
  }
  return {};
}

// Tells our socket file from one put at its path later, even when the later one reuses
// the inode number.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t type = 0;
  timespec changed{};

  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode && a.type == b.type &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
  }
};

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, static_cast<mode_t>(st.st_mode & S_IFMT), st.st_ctim};
}

class UnixListener {
 public:
  UnixListener(asio::local::stream_protocol::acceptor acceptor, asio::any_io_executor pool,
               std::string path, FileIdentity file)
      : acceptor_(std::move(acceptor)),
        pool_(std::move(pool)),
        path_(std::move(path)),
        file_(file) {}

  ~UnixListener() { close(); }

  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  asio::awaitable<Accepted> accept() {
    auto [ec, socket] =
        co_await acceptor_.async_accept(pool_, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec);
    if (const auto uid = unix_peer_uid(socket.native_handle()); uid != owner_) {
      TOLV_DEBUG(kLogTarget, "closed connection from another user",
                 {{"peer_uid", static_cast<std::int64_t>(uid ? *uid : -1)}});
      boost::system::error_code ignored;
      socket.close(ignored);
      co_return std::unique_ptr<ByteStream>();
    }
    TOLV_TRACE(kLogTarget, "connection accepted", {{"peer", path_}});
    co_return make_unix_byte_stream(std::move(socket));
  }

  // Closes the socket and removes its file, unless the file has been replaced since.
  void close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (removed_) return;
    removed_ = true;
    if (const auto now = identity_of(path_); now && *now == file_) ::unlink(path_.c_str());
  }

 private:
  asio::local::stream_protocol::acceptor acceptor_;
  asio::any_io_executor pool_;
  std::string path_;
  FileIdentity file_;
  uid_t owner_ = ::geteuid();
  bool removed_ = false;
};

std::expected<std::unique_ptr<UnixListener>, OsError> bind_unix(const asio::any_io_executor& ex,
                                                                const asio::any_io_executor& pool,
                                                                const std::string& path) {
  const auto address = unix_address(path);
  if (!address) return std::unexpected(address.error());
  if (auto dir = ensure_private_directory(std::filesystem::path(path).parent_path()); !dir) {
    return std::unexpected(dir.error());
  }
  if (auto claimed = claim_socket_path(path, *address); !claimed) {
    return std::unexpected(claimed.error());
  }

  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(OsError::from_errno(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return std::unexpected(OsError::from_errno(errno));
  }
  // The directory keeps others out while the mode is still the umask's.
  std::optional<FileIdentity> file;
  if (::chmod(path.c_str(), 0600) != 0 || !(file = identity_of(path)) ||
      ::listen(fd.get(), kListenBacklog) != 0) {
    const OsError os = OsError::from_errno(errno);
    ::unlink(path.c_str());
    return std::unexpected(os);
  }
  asio::local::stream_protocol::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) {
    ::unlink(path.c_str());
    return std::unexpected(os_error_of(ec));
  }
  fd.release();
  return std::make_unique<UnixListener>(std::move(acceptor), pool, path, *file);
}

// --- serving ---

[[noreturn]] void abandon(Http2Server& server) {
  server.close();
  throw boost::system::system_error(asio::error::operation_aborted);
}

template <class Listener>
asio::awaitable<void> serve_connections(Listener& listener, std::shared_ptr<ClientControl> service,
                                        const rt::CancellationToken& shutdown,
                                        const asio::any_io_executor& pool) {
  using namespace asio::experimental::awaitable_operators;
  ClientControlServer router(std::move(service));
  // Declared after the router and the listener: on any way out, every connection is
  // closed at once before the listener goes.
  Http2Server server(pool);
  server.mount(std::string(ClientControlServer::kServicePrefix), router.handler());

  while (!shutdown.is_cancelled()) {
    auto next = co_await (listener.accept() || shutdown.cancelled());
    // The caller no longer waits for us: no drain.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      listener.close();
      abandon(server);
    }
    if (next.index() == 1) break;
    Accepted& accepted = std::get<0>(next);
    if (!accepted) {
      note_accept_failure(accepted.error());
      continue;
    }
    if (*accepted) server.serve(std::move(*accepted));
  }

  listener.close();
  server.shutdown();
  co_await server.wait_idle();
}

}  // namespace

bool unix_peer_is(int fd, uid_t owner) { return unix_peer_uid(fd) == owner; }

asio::awaitable<std::expected<void, ControlServerError>> serve_local_control_api(
    std::shared_ptr<ClientControl> service, LocalControlEndpoint endpoint,
    rt::CancellationToken shutdown) {
  if (endpoint.named_pipe() != nullptr) {
    co_return std::unexpected(ControlServerError::unsupported_platform("Windows named-pipe"));
  }
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const asio::any_io_executor pool = pool_executor(ex);

  if (const auto* tcp = endpoint.tcp()) {
    auto acceptor = bind_tcp(ex, tcp->address);
    if (!acceptor) co_return std::unexpected(ControlServerError::transport(acceptor.error()));
    TcpListener listener(std::move(*acceptor), pool);
    co_await serve_connections(listener, std::move(service), shutdown, pool);
    co_return std::expected<void, ControlServerError>{};
  }

  auto listener = bind_unix(ex, pool, endpoint.unix_socket()->path);
  if (!listener) co_return std::unexpected(ControlServerError::io(listener.error()));
  co_await serve_connections(**listener, std::move(service), shutdown, pool);
  co_return std::expected<void, ControlServerError>{};
}

}  // namespace tolv::grpc
