/*
 * Binds the local control socket, hands out accepted connections and removes the socket file
 * again. bind checks that the path fits a sockaddr_un, makes the parent directory private, and
 * clears a stale socket left at the path. It then binds, sets the mode to 0600, records the file's
 * identity and listens; a failure after the bind unlinks the path. accept runs each accepted
 * socket on the pool executor and closes connections that LocalPeerCheck refuses. close stops the
 * acceptor and unlinks the file once, and only while the path still holds the file with the
 * recorded identity.
 */
#include "grpc/unix_listener.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "grpc/h2/asio_byte_stream.hpp"
#include "grpc/peer_check.hpp"
#include "logging/log.hpp"

namespace tolv::grpc {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "tolv_grpc::server";

// Owns a descriptor so that each early return in claim_socket_path and bind closes it; release
// gives up ownership once the acceptor has taken the descriptor.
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
  // The value-initialised address supplies the terminating zero, so the path must be strictly
  // shorter than sun_path; with a 108-byte sun_path, 107 characters is the longest path accepted.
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
  // EEXIST is accepted so that an existing directory is checked below as it stands; its owner and
  // mode are never changed here.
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
  // The 077 mask keeps the group and other bits: mode 0750 gives 0050 and is refused, while 0700
  // gives 0 and passes.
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
  // lstat reports a symbolic link at the path as a link, so the S_ISSOCK check below refuses it
  // rather than following it.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(OsError::from_errno(errno));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return std::unexpected(OsError::with_text(
        std::errc::file_exists,
        fmt::format("control socket path {} exists and is not a socket", path)));
  }
  // The probe is nonblocking, so connecting to a live server whose backlog is full returns at once
  // with an error instead of waiting.
  FileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) return std::unexpected(OsError::from_errno(errno));
  const int rc =
      ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int err = rc == 0 ? 0 : errno;
  // Connected, or a full backlog: someone serves there.
  if (rc == 0 || err == EAGAIN || err == EINPROGRESS) {
    return std::unexpected(OsError::from_errno(EADDRINUSE));
  }
  // ENOENT means the file went away between the lstat and the connect, which leaves the path free.
  if (err == ENOENT) return {};
  // Only ECONNREFUSED, a socket file with no listener behind it, leads to the unlink; any other
  // error is returned and the file stays.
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
  // Only the S_IFMT type bits are kept, so permission bits take no part in the comparison.
  return FileIdentity{st.st_dev, st.st_ino, static_cast<mode_t>(st.st_mode & S_IFMT), st.st_ctim};
}

}  // namespace

struct UnixListener::State {
  asio::local::stream_protocol::acceptor acceptor;
  asio::any_io_executor pool;
  std::string path;
  FileIdentity file;
  LocalPeerCheck peers;
  // close runs both when called explicitly and from the destructor; this flag limits the unlink to
  // the first call.
  bool removed = false;
};

std::expected<std::unique_ptr<UnixListener>, OsError> UnixListener::bind(
    const asio::any_io_executor& executor, const asio::any_io_executor& pool,
    const std::string& path, int backlog) {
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
  // The identity is recorded after the chmod because chmod changes the file's ctime; a value taken
  // earlier would never match in close, and the file would be left behind.
  if (::chmod(path.c_str(), 0600) != 0 || !(file = identity_of(path)) ||
      ::listen(fd.get(), backlog) != 0) {
    const OsError os = OsError::from_errno(errno);
    ::unlink(path.c_str());
    return std::unexpected(os);
  }
  asio::local::stream_protocol::acceptor acceptor(executor);
  boost::system::error_code ec;
  // If assign fails, the FileDescriptor still owns the descriptor and closes it on return.
  acceptor.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) {
    ::unlink(path.c_str());
    return std::unexpected(os_error_of(ec));
  }
  // Ownership passes to the acceptor only now that assign has succeeded.
  fd.release();
  return std::unique_ptr<UnixListener>(
      new UnixListener(std::make_unique<State>(State{std::move(acceptor), pool, path, *file, {}, false})));
}

UnixListener::UnixListener(std::unique_ptr<State> state) : state_(std::move(state)) {}

UnixListener::~UnixListener() { close(); }

asio::awaitable<UnixListener::Accepted> UnixListener::accept() {
  auto [ec, socket] =
      co_await state_->acceptor.async_accept(state_->pool, asio::as_tuple(asio::use_awaitable));
  // Accept errors are returned to the caller, including the abort that follows close().
  if (ec) co_return std::unexpected(ec);
  if (!state_->peers.admit_unix(socket.native_handle(), state_->path)) {
    boost::system::error_code ignored;
    socket.close(ignored);
    // A refused peer yields a null stream rather than an error, so an accept loop can skip it and
    // keep accepting.
    co_return std::unique_ptr<h2::ByteStream>();
  }
  TOLV_TRACE(kLogTarget, "connection accepted", {{"peer", state_->path}});
  co_return h2::make_unix_byte_stream(std::move(socket));
}

void UnixListener::close() {
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
  if (state_->removed) return;
  state_->removed = true;
  // If another listener has bound a new socket at the path since, its identity differs and its
  // file is kept.
  if (const auto now = identity_of(state_->path); now && *now == state_->file) {
    ::unlink(state_->path.c_str());
  }
}

}  // namespace tolv::grpc
