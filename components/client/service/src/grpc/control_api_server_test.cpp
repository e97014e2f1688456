// The control API server on its endpoints: binding and refusals, serving, the stop on the
// token and abandonment.

#include "grpc/control_api_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "grpc/h2/tests/h2_bench_client.hpp"
#include "grpc/tests/fake_control.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "util/temp_dir.hpp"

namespace tolv::grpc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using h2::testing::H2BenchClient;
using ServeResult = std::expected<void, ControlServerError>;

// Full gRPC paths: one call that answers at once, and Start, which the fake keeps waiting.
const std::string kGetCoreInfo = "/corvan.client.control.v1.ClientControl/GetCoreInfo";
const std::string kStart = "/corvan.client.control.v1.ClientControl/Start";
// A gRPC length-prefixed message with an empty body: a zero compression flag and a zero four-byte
// length.
const std::string kEmptyFrame(5, '\0');

// Polls every 2 ms until done() holds or the budget, 10 s by default, runs out. It returns false
// only on timeout.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds budget = 10s) {
  const auto until = std::chrono::steady_clock::now() + budget;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

LocalControlEndpoint unix_endpoint(const fs::path& path) {
  return LocalControlEndpoint{LocalControlEndpoint::Unix{path.string()}};
}

LocalControlEndpoint tcp_endpoint(std::uint16_t port) {
  return LocalControlEndpoint{LocalControlEndpoint::Tcp{util::SocketAddress::v4({127, 0, 0, 1}, port)}};
}

// lstat does not follow symlinks, so a symlink to a socket is not reported as a socket.
bool is_unix_socket(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Returns 0 when lstat fails, so a missing path compares as inode 0.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Keeps only the permission, setuid, setgid and sticky bits, and returns 0 for a missing path.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A client once the server accepts; null while it refuses.
template <class Where>
std::unique_ptr<H2BenchClient> connect(const Where& where) {
  try {
    return std::make_unique<H2BenchClient>(where);
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

// Whether a server accepts at `path` (its socket is set up by then).
bool accepting(const fs::path& path) {
  // A connect succeeds only once a server has bound and is listening at the path. A stale socket
  // file refuses the connect, so this returns false for it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.string().size());
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// A socket file that nobody accepts on, as a server that died leaves it.
void leave_stale_socket(const fs::path& path) {
  // bind creates the socket file; closing without listen or unlink leaves a file that refuses
  // every connect.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.string().size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  ASSERT_TRUE(is_unix_socket(path));
}

class ControlApiServer : public ::testing::Test {
 protected:
  // The runtime starts in the constructor, before fake_ and the tests that spawn onto its executor
  // use it.
  ControlApiServer() { runtime_.start(); }

  // A loopback port nobody listens on (for a moment).
  static std::uint16_t free_port() {
    // Port 0 lets the OS pick the port. The probe closes on return, so the port is free until
    // someone else takes it.
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
  }

  // Both tokens are cancelled before the runtime stops. This ends any server still running and any
  // Start call the fake holds, so stop and join are not left waiting on them.
  ~ControlApiServer() override {
    token_.cancel();
    fake_->shutdown_token().cancel();
    runtime_.stop();
    runtime_.join();
  }

  // Gives the server a clone of token_, so cancelling token_ stops every server that this fixture
  // spawned.
  rt::JoinHandle<ServeResult> serve(LocalControlEndpoint endpoint) {
    return rt::spawn(runtime_.executor(), "control api server",
                     serve_local_control_api(fake_, std::move(endpoint), token_.clone()));
  }

  // Throws when the handle has not finished after the wait, so blocking_join is called only on a
  // finished task and cannot hang the test.
  template <class T>
  std::expected<T, rt::JoinError> join(rt::JoinHandle<T>& handle) {
    EXPECT_TRUE(eventually([&] { return handle.is_finished(); })) << "the server did not end";
    if (!handle.is_finished()) throw std::runtime_error("the server did not end");
    return handle.blocking_join();
  }

  // A JoinError becomes an exception; only the server's own ServeResult is returned.
  ServeResult serve_to_end(LocalControlEndpoint endpoint) {
    auto handle = serve(std::move(endpoint));
    auto joined = join(handle);
    if (!joined) throw std::runtime_error(joined.error().reason);
    return std::move(*joined);
  }

  // A Start call that only the fake's token (or a dropped connection) ends.
  std::int32_t start_waiting_call(H2BenchClient& client) {
    const std::int32_t id = client.open(kStart, kEmptyFrame);
    EXPECT_TRUE(eventually([&] { return fake_->waiting() == 1; }));
    return id;
  }

  // Two worker threads.
  rt::Runtime runtime_{2};
  std::shared_ptr<testing::FakeControl> fake_ =
      std::make_shared<testing::FakeControl>(runtime_.executor());
  rt::CancellationToken token_;
  util::TempDir dir_{"tolv-ctl", "/tmp"};  // a Unix socket's path must stay short
  fs::path socket_ = dir_ / "ctl.sock";
};

// --- refusals ---

TEST_F(ControlApiServer, TcpPortInUseIsATransportErrorEvenWithTheTokenCancelled) {
  // The holder keeps the port bound and listening for the whole test, so every bind by the server
  // fails.
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = holder.local_endpoint().port();

  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled);
    // Once cancelled, token_ stays cancelled, so the second pass shows the bind is still tried and
    // reported.
    if (cancelled) token_.cancel();
    const ServeResult result = serve_to_end(tcp_endpoint(port));
    ASSERT_FALSE(result.has_value());
    const ControlServerError& error = result.error();
    EXPECT_EQ(error.kind(), ControlServerError::Kind::kTransport);
    EXPECT_EQ(error.kind_name(), "Transport");
    EXPECT_EQ(error.display(), "transport error");
    ASSERT_NE(error.cause(), nullptr);
    // The text and number are the OS's own rendering of EADDRINUSE, carried as the cause under
    // "transport error".
    EXPECT_EQ(error.cause()->display(), "Address already in use (os error 98)");
    ASSERT_TRUE(error.os_error().has_value());
    EXPECT_EQ(error.os_error()->code, std::error_code(EADDRINUSE, std::system_category()));
    EXPECT_EQ(util::error_chain_message(error), "transport error: Address already in use (os error 98)");
    // The chain and the error itself render the same message.
    EXPECT_EQ(util::error_chain_message(error.chain()), util::error_chain_message(error));
  }
}

TEST_F(ControlApiServer, NamedPipeEndpointsAreUnsupportedHere) {
  token_.cancel();  // changes nothing: nothing is bound
  const ServeResult result = serve_to_end(LocalControlEndpoint{LocalControlEndpoint::NamedPipe{"ctl"}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ControlServerError::Kind::kUnsupportedPlatform);
  EXPECT_EQ(result.error().kind_name(), "UnsupportedPlatform");
  EXPECT_EQ(util::error_chain_message(result.error()),
            "Windows named-pipe local control endpoints are unavailable on this platform");
  EXPECT_EQ(result.error().cause(), nullptr);
  EXPECT_FALSE(result.error().os_error().has_value());
}

TEST_F(ControlApiServer, SecondServerOnALiveSocketFailsAndTheFirstServesOn) {
  auto first = serve(unix_endpoint(socket_));
  ASSERT_TRUE(eventually([&] { return accepting(socket_); }));
  // Recorded so the check below can show that the second server did not replace the first one's
  // socket file.
  const ino_t inode = inode_of(socket_);

  const ServeResult second = serve_to_end(unix_endpoint(socket_));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), ControlServerError::Kind::kIo);
  // A Unix bind failure is kIo with the OS text alone, without the "transport error" prefix.
  EXPECT_EQ(util::error_chain_message(second.error()), "Address already in use (os error 98)");

  EXPECT_EQ(inode_of(socket_), inode);
  H2BenchClient client(socket_.string());
  // "0" is the gRPC OK status, showing the first server still answers after the refused second
  // start.
  EXPECT_EQ(client.unary(kGetCoreInfo, kEmptyFrame), "0");

  token_.cancel();
  auto done = join(first);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->has_value());
}

TEST_F(ControlApiServer, WhatIsNotASocketAtThePathIsLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"regular file", [](const fs::path& p) { std::ofstream(p) << "keep me"; }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"symlink to a socket",
       [this](const fs::path& p) {
         // The symlink's target is a real socket. The server must refuse the link itself and leave
         // the target in place, as the check after the loop shows.
         leave_stale_socket(dir_ / "elsewhere.sock");
         fs::create_symlink(dir_ / "elsewhere.sock", p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(socket_);
    const ino_t inode = inode_of(socket_);

    const ServeResult result = serve_to_end(unix_endpoint(socket_));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ControlServerError::Kind::kIo);
    EXPECT_EQ(result.error().display(),
              "control socket path " + socket_.string() + " exists and is not a socket");
    // The same inode shows the path was neither removed nor replaced.
    EXPECT_EQ(inode_of(socket_), inode);
    // remove_all also handles the directory case, so the next case starts with the path empty.
    fs::remove_all(socket_);
  }
  EXPECT_TRUE(is_unix_socket(dir_ / "elsewhere.sock"));
}

TEST_F(ControlApiServer, SocketDirectoryMustBeTheUsersAlone) {
  struct Case {
    const char* name;
    fs::perms perms;
  };
  const Case cases[] = {
      {"group may enter", fs::perms::owner_all | fs::perms::group_exec},
      {"group may read", fs::perms::owner_all | fs::perms::group_read},
      {"others may enter", fs::perms::owner_all | fs::perms::others_exec},
      {"world-writable, sticky", fs::perms::all | fs::perms::sticky_bit},
  };
  const fs::path shared = dir_ / "shared";
  fs::create_directory(shared);
  const fs::path path = shared / "ctl.sock";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gives the directory one more permission than the owner's alone. The sticky,
    // world-writable case is the usual shape of a shared temporary directory.
    fs::permissions(shared, c.perms);
    const mode_t before = mode_of(shared);

    const ServeResult result = serve_to_end(unix_endpoint(path));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ControlServerError::Kind::kIo);
    // Only the start of the message is fixed: the directory and the effective uid it must belong
    // to.
    EXPECT_TRUE(result.error().display().starts_with("control socket directory " + shared.string() +
                                                     " must belong to uid " +
                                                     std::to_string(::geteuid())))
        << result.error().display();
    EXPECT_EQ(mode_of(shared), before);  // never loosened or tightened for us
    // A refused directory gets no socket file at all.
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST_F(ControlApiServer, SocketDirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  const fs::path theirs = dir_ / "theirs";
  fs::create_directory(theirs);
  fs::permissions(theirs, fs::perms::owner_all);
  // A uid that is not the test's: the directory keeps private permissions but has another owner.
  ASSERT_EQ(::chown(theirs.c_str(), 4321, 4321), 0);

  const ServeResult result = serve_to_end(unix_endpoint(theirs / "ctl.sock"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ControlServerError::Kind::kIo);
  EXPECT_NE(result.error().display().find("owner uid 4321"), std::string::npos)
      << result.error().display();
}

TEST_F(ControlApiServer, MissingSocketDirectoryIsCreatedPrivate) {
  const fs::path fresh = dir_ / "fresh";
  auto handle = serve(unix_endpoint(fresh / "ctl.sock"));
  ASSERT_TRUE(eventually([&] { return accepting(fresh / "ctl.sock"); }));
  // A directory the server creates is given mode 0700, which is private to the owner.
  EXPECT_EQ(mode_of(fresh), 0700u);
  token_.cancel();
  auto done = join(handle);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->has_value());
}

// --- serving ---

TEST_F(ControlApiServer, UnixSocketServesCallsWithAPrivateSocketAndRemovesItAtTheEnd) {
  auto handle = serve(unix_endpoint(socket_));
  ASSERT_TRUE(eventually([&] { return accepting(socket_); }));
  // The socket itself is mode 0600.
  EXPECT_EQ(mode_of(socket_), 0600u);

  {
    H2BenchClient client(socket_.string());
    EXPECT_EQ(client.unary(kGetCoreInfo, kEmptyFrame), "0");
    EXPECT_EQ(client.unary(kGetCoreInfo, kEmptyFrame), "0");
  }
  H2BenchClient other(socket_.string());
  EXPECT_EQ(other.unary(kGetCoreInfo, kEmptyFrame), "0");
  EXPECT_EQ(fake_->calls(), 3u);

  token_.cancel();
  auto done = join(handle);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->has_value());
  // symlink_status also catches a dangling symlink, so nothing at all may remain at the path.
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_)));
}

TEST_F(ControlApiServer, StaleSocketFileIsReplaced) {
  leave_stale_socket(socket_);

  auto handle = serve(unix_endpoint(socket_));
  std::unique_ptr<H2BenchClient> client;
  // The server replaces the stale file, so connects are retried until one succeeds instead of
  // waiting on accepting().
  ASSERT_TRUE(eventually([&] { return (client = connect(socket_.string())) != nullptr; }));
  EXPECT_EQ(client->unary(kGetCoreInfo, kEmptyFrame), "0");

  token_.cancel();
  auto done = join(handle);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->has_value());
}

TEST_F(ControlApiServer, SocketFileReplacedByOthersIsNotRemovedAtTheEnd) {
  // The newcomer may well get the inode number that ours had.
  for (const bool by_socket : {false, true}) {
    SCOPED_TRACE(by_socket ? "by a socket" : "by a file");
    // This test uses its own token instead of token_, so each pass gets a fresh server that can be
    // stopped by itself.
    rt::CancellationToken token;
    auto handle = rt::spawn(runtime_.executor(), "control api server",
                            serve_local_control_api(fake_, unix_endpoint(socket_), token));
    ASSERT_TRUE(eventually([&] { return accepting(socket_); }));
    // Our socket file is swapped for another's before the server ends; the end of the loop checks
    // that the stranger survives.
    fs::remove(socket_);
    if (by_socket) {
      leave_stale_socket(socket_);
    } else {
      std::ofstream(socket_) << "someone else's";
    }

    token.cancel();
    auto done = join(handle);
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(done->has_value());
    if (by_socket) {
      EXPECT_TRUE(is_unix_socket(socket_));
    } else {
      std::string text;
      std::getline(std::ifstream(socket_), text);
      EXPECT_EQ(text, "someone else's");
    }
    // Clears the stranger so the next pass can bind again.
    fs::remove(socket_);
  }
}

TEST_F(ControlApiServer, TcpServesCalls) {
  const std::uint16_t port = free_port();
  auto handle = serve(tcp_endpoint(port));
  std::unique_ptr<H2BenchClient> client;
  ASSERT_TRUE(eventually([&] { return (client = connect(port)) != nullptr; }));
  EXPECT_EQ(client->unary(kGetCoreInfo, kEmptyFrame), "0");

  token_.cancel();
  auto done = join(handle);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->has_value());
}

TEST_F(ControlApiServer, TcpPortIsBoundAgainWhileTheLastRunsConnectionLingers) {
  const std::uint16_t port = free_port();
  auto first = serve(tcp_endpoint(port));
  std::unique_ptr<H2BenchClient> client;
  ASSERT_TRUE(eventually([&] { return (client = connect(port)) != nullptr; }));
  EXPECT_EQ(client->unary(kGetCoreInfo, kEmptyFrame), "0");
  // The server closes first after its GOAWAY, so its end of the connection stays in
  // TIME-WAIT on the port.
  token_.cancel();
  // The read takes the GOAWAY and then waits for the close, which puts the server's end of the
  // connection into TIME-WAIT.
  client->read_for(5s);
  ASSERT_TRUE(client->connection_closed());
  client.reset();
  auto done = join(first);
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(done->has_value());

  rt::CancellationToken again;
  auto second = rt::spawn(runtime_.executor(), "control api server",
                          serve_local_control_api(fake_, tcp_endpoint(port), again.clone()));
  // The wait also stops when the second server finishes, which is what happens if its bind failed,
  // so the assert below reports that case rather than a timeout.
  ASSERT_TRUE(eventually([&] { return (client = connect(port)) != nullptr || second.is_finished(); }));
  ASSERT_NE(client, nullptr) << "the second server did not bind";
  EXPECT_EQ(client->unary(kGetCoreInfo, kEmptyFrame), "0");
  again.cancel();
  // Reads until the connection closes, so the second server can finish its drain before the join.
  client->read_for(5s);
  auto ended = join(second);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->has_value());
}

TEST_F(ControlApiServer, AlreadyCancelledTokenBindsThenEndsWithSuccess) {
  token_.cancel();
  // Port 0 lets the OS choose, so the TCP case binds without a free_port probe.
  for (const LocalControlEndpoint& endpoint : {tcp_endpoint(0), unix_endpoint(socket_)}) {
    SCOPED_TRACE(format_local_control_endpoint(endpoint));
    const ServeResult result = serve_to_end(endpoint);
    EXPECT_TRUE(result.has_value());
  }
  // Even a server that never accepted removes its socket file.
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_)));
}

// --- stopping ---

TEST_F(ControlApiServer, CancellingTheTokenLetsTheCallInProgressAnswerFirst) {
  auto handle = serve(unix_endpoint(socket_));
  ASSERT_TRUE(eventually([&] { return accepting(socket_); }));
  H2BenchClient client(socket_.string());
  const std::int32_t id = start_waiting_call(client);

  token_.cancel();
  // Nothing more is accepted; the drain waits for the call.
  ASSERT_TRUE(eventually([&] { return !fs::exists(fs::symlink_status(socket_)); }));
  // A new connection is refused during the drain.
  EXPECT_THROW(H2BenchClient late(socket_.string()), std::runtime_error);
  client.read_for(50ms);  // takes the GOAWAY; the call stays open
  EXPECT_FALSE(client.connection_closed());
  // The server is still waiting for the call in progress.
  EXPECT_FALSE(handle.is_finished());

  fake_->shutdown_token().cancel();  // the call may now answer
  std::string status;
  // The held call ends with OK status "0" before the server finishes.
  ASSERT_TRUE(client.wait_closed(id, 10s, &status));
  EXPECT_EQ(status, "0");
  auto done = join(handle);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->has_value());
  client.read_for(2s);
  // Once its last call has answered, the connection is closed by the server.
  EXPECT_TRUE(client.connection_closed());
}

// The orchestrator's ways of leaving the server: a race it loses, or its task aborted;
// while accepting, or while draining after the token.
struct Abandon {
  // True: the orchestrator's race is lost to its leave token. False: the spawned task is aborted.
  bool lost_race;
  // True: token_ is cancelled first, so abandonment hits during the drain rather than during
  // accepting.
  bool while_draining;
};

class ControlApiServerAbandoned : public ControlApiServer,
                                  public ::testing::WithParamInterface<Abandon> {};

TEST_P(ControlApiServerAbandoned, ClosesConnectionsAndTheSocketAtOnce) {
  const Abandon how = GetParam();
  rt::CancellationToken leave;
  rt::JoinHandle<bool> raced;
  rt::JoinHandle<ServeResult> aborted;
  if (how.lost_race) {
    // When leave wins the race, the || operator cancels the server coroutine, which is the
    // abandonment under test.
    auto race = [](std::shared_ptr<ClientControl> service, LocalControlEndpoint endpoint,
                   rt::CancellationToken shutdown,
                   rt::CancellationToken leave) -> asio::awaitable<bool> {
      using namespace asio::experimental::awaitable_operators;
      auto winner = co_await (serve_local_control_api(std::move(service), std::move(endpoint),
                                                      std::move(shutdown)) ||
                              leave.cancelled());
      // Index 1 means leave won; the test expects true.
      co_return winner.index() == 1;
    };
    raced = rt::spawn(runtime_.executor(), "orchestrator",
                      race(fake_, unix_endpoint(socket_), token_.clone(), leave));
  } else {
    aborted = serve(unix_endpoint(socket_));
  }
  ASSERT_TRUE(eventually([&] { return accepting(socket_); }));
  H2BenchClient client(socket_.string());
  const std::int32_t id = start_waiting_call(client);
  if (how.while_draining) {
    token_.cancel();
    // Once the socket file is gone, the drain has begun and the listener is closed.
    ASSERT_TRUE(eventually([&] { return !fs::exists(fs::symlink_status(socket_)); }));
    client.read_for(50ms);  // the GOAWAY
    // After the GOAWAY the connection must still be open, so the close checked later comes from
    // the abandonment.
    ASSERT_FALSE(client.connection_closed());
  }

  if (how.lost_race) {
    leave.cancel();
    auto done = join(raced);
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(*done);
  } else {
    // Aborting the task destroys or cancels the server's frame; the join then reports cancelled
    // rather than a ServeResult.
    aborted.abort();
    auto done = join(aborted);
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().cancelled);
  }

  // No answer: the connection is gone, and the call with it.
  EXPECT_FALSE(client.wait_closed(id, 10s));
  // A wait_closed that returned early may leave the close unread; reading on lets
  // connection_closed() see it.
  client.read_for(2s);  // a send into the closed socket may have ended the wait first
  EXPECT_TRUE(client.connection_closed());
  // The fake's held call is released once the connection is gone.
  EXPECT_TRUE(eventually([&] { return fake_->waiting() == 0; }));
  // Abandonment also removes the socket file.
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_)));
}

// Runs all four combinations of race versus abort and accepting versus draining, with each named
// after its combination.
INSTANTIATE_TEST_SUITE_P(Ways, ControlApiServerAbandoned,
                         ::testing::Values(Abandon{true, false}, Abandon{false, false},
                                           Abandon{true, true}, Abandon{false, true}),
                         [](const auto& info) {
                           return std::string(info.param.lost_race ? "LostRace" : "TaskAborted") +
                                  (info.param.while_draining ? "WhileDraining" : "WhileAccepting");
                         });

}  // namespace
}  // namespace tolv::grpc
