/*
 * Turns SIGINT, SIGTERM and SIGHUP into bytes on a non-blocking pipe. The handler is installed
 * once per process and writes each signal's number to the pipe's write end. Each StopSignals reads
 * those numbers back asynchronously from its own duplicate of the read end. Because the pipe
 * exists from installation on, a signal that arrives before anyone waits stays in it and ends the
 * next wait at once. restore_default_action hands one signal back to the system and raises it
 * again if it had already been caught.
 */
#include "main/ctrl_c.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolv::main {
namespace {

// Read inside the signal handler, so it is atomic; -1 means no pipe yet, and the handler then only
// marks the signal as arrived.
std::atomic<int> g_write_fd{-1};
int g_read_fd = -1;
std::mutex g_install_mutex;

// The only signals install_stop_signal_handler catches; a failed install puts all of them back to
// their default action.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kMaxSignal = 64;
// Which signals arrived, for the one whose default action comes back later.
std::atomic<bool> g_arrived[kMaxSignal + 1];

// Saves and restores errno around the write, so the interrupted code never sees errno changed by
// the handler.
extern "C" void on_stop_signal(int signo) {
  const int saved = errno;
  if (signo > 0 && signo <= kMaxSignal) g_arrived[signo].store(true, std::memory_order_relaxed);
  const int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    // Every signal number up to kMaxSignal fits in one byte; wait reads it back as unsigned char,
    // so the number comes back unchanged.
    const char byte = static_cast<char>(signo);
    // A full pipe already holds a pending stop; losing this one changes nothing.
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<void, std::error_code> install_stop_signal_handler() {
  std::lock_guard lock(g_install_mutex);
  // The read end is set only after a complete install, so a later call returns success without
  // making a second pipe.
  if (g_read_fd >= 0) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(last_error());
  g_write_fd.store(fds[1], std::memory_order_relaxed);
  struct sigaction action {};
  action.sa_handler = &on_stop_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART makes system calls interrupted by one of these signals resume instead of failing
  // with EINTR.
  action.sa_flags = SA_RESTART;
  for (const int signo : kStopSignals) {
    if (::sigaction(signo, &action, nullptr) == 0) continue;
    const std::error_code error = last_error();
    // When any sigaction fails, all three signals go back to their default action and both pipe
    // ends are closed, so no half-installed handler is left writing to a closed descriptor.
    for (const int installed : kStopSignals) std::signal(installed, SIG_DFL);
    g_write_fd.store(-1, std::memory_order_relaxed);
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(error);
  }
  g_read_fd = fds[0];
  return {};
}

void restore_default_action(int signo) {
  std::lock_guard lock(g_install_mutex);
  std::signal(signo, SIG_DFL);
  // If the signal had already arrived while it was caught, raising it now applies the default
  // action it was kept from, for example ending the process on SIGHUP.
  if (signo > 0 && signo <= kMaxSignal && g_arrived[signo].load(std::memory_order_relaxed)) std::raise(signo);
}

std::string signal_name(int signo) {
  switch (signo) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return fmt::format("signal {}", signo);
  }
}

struct StopSignals::Impl {
  explicit Impl(const boost::asio::any_io_executor& ex, int fd) : pipe(ex, fd) {}
  boost::asio::posix::stream_descriptor pipe;
};

// Installs first, so register_on also works when process entry did not install the handler.
std::expected<StopSignals, std::error_code> StopSignals::register_on(const boost::asio::any_io_executor& ex) {
  if (auto installed = install_stop_signal_handler(); !installed) return std::unexpected(installed.error());
  // A descriptor of our own: the kept pipe end stays with the process.
  const int fd = ::fcntl(g_read_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  return StopSignals(std::make_unique<Impl>(ex, fd));
}

StopSignals::StopSignals(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StopSignals::StopSignals(StopSignals&&) noexcept = default;
StopSignals& StopSignals::operator=(StopSignals&&) noexcept = default;
StopSignals::~StopSignals() = default;

// Reads one byte at a time, so each caught signal ends exactly one wait, and bytes still in the
// pipe serve later waits.
boost::asio::awaitable<std::expected<int, std::error_code>> StopSignals::wait() {
  for (;;) {
    char byte = 0;
    boost::system::error_code ec;
    const std::size_t n = co_await impl_->pipe.async_read_some(
        boost::asio::buffer(&byte, 1), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (n == 1) co_return static_cast<int>(static_cast<unsigned char>(byte));
    // The descriptor is non-blocking, so a wake-up with nothing to read is not an error; the loop
    // reads again.
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) continue;
    if (ec) co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
    co_return std::unexpected(std::make_error_code(std::errc::broken_pipe));  // the handler's end is gone
  }
}

}  // namespace tolv::main
