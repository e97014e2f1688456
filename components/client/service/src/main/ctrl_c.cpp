#include "main/ctrl_c.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolv::main {
namespace {

std::atomic<int> g_write_fd{-1};
int g_read_fd = -1;
std::mutex g_install_mutex;

extern "C" void on_sigint(int) {
  const int saved = errno;
  const int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 1;
    // A full pipe already holds a pending Ctrl-C; losing this one changes nothing.
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<void, std::error_code> install_ctrl_c_handler() {
  std::lock_guard lock(g_install_mutex);
  if (g_read_fd >= 0) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(last_error());
  g_write_fd.store(fds[1], std::memory_order_relaxed);
  struct sigaction action {};
  action.sa_handler = &on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, nullptr) != 0) {
    const std::error_code error = last_error();
    g_write_fd.store(-1, std::memory_order_relaxed);
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(error);
  }
  g_read_fd = fds[0];
  return {};
}

void restore_default_ctrl_c() {
  std::lock_guard lock(g_install_mutex);
  std::signal(SIGINT, SIG_DFL);
  if (g_read_fd < 0) return;
  pollfd pending{g_read_fd, POLLIN, 0};
  if (::poll(&pending, 1, 0) == 1 && (pending.revents & POLLIN) != 0) std::raise(SIGINT);
}

struct CtrlC::Impl {
  explicit Impl(const boost::asio::any_io_executor& ex, int fd) : pipe(ex, fd) {}
  boost::asio::posix::stream_descriptor pipe;
};

std::expected<CtrlC, std::error_code> CtrlC::register_on(const boost::asio::any_io_executor& ex) {
  if (auto installed = install_ctrl_c_handler(); !installed) return std::unexpected(installed.error());
  // A descriptor of our own: the kept pipe end stays with the process.
  const int fd = ::fcntl(g_read_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  return CtrlC(std::make_unique<Impl>(ex, fd));
}

CtrlC::CtrlC(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CtrlC::CtrlC(CtrlC&&) noexcept = default;
CtrlC& CtrlC::operator=(CtrlC&&) noexcept = default;
CtrlC::~CtrlC() = default;

boost::asio::awaitable<std::expected<void, std::error_code>> CtrlC::wait() {
  for (;;) {
    char byte = 0;
    boost::system::error_code ec;
    const std::size_t n = co_await impl_->pipe.async_read_some(
        boost::asio::buffer(&byte, 1), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (n == 1) co_return std::expected<void, std::error_code>();
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) continue;
    if (ec) co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
    co_return std::unexpected(std::make_error_code(std::errc::broken_pipe));  // the handler's end is gone
  }
}

}  // namespace tolv::main
