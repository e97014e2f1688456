/*
 * Implements high-resolution timers on Linux timerfd descriptors watched through a Boost.Asio
 * strand. The factory creates a non-blocking monotonic timerfd for each timer, wraps it in shared
 * state and posts the first wait onto a new strand. Each readiness drains the expiry count, runs
 * the callback under the shared mutex unless the timer is closed, and waits again. arm()
 * reprograms the descriptor under that mutex. close() marks the state closed and disarms it, then
 * posts the descriptor's close to the strand, so the pending wait keeps the state alive until it
 * ends.
 */
#include "platform/timerfd_timer.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

namespace tolv::platform {

namespace {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// What the descriptor wait and the owner share. The callback runs under
// `mu`, so close() returning means no callback is running or will run.
struct TimerShared : std::enable_shared_from_this<TimerShared> {
  TimerShared(Strand strand, int fd, std::function<void()> on_expiry)
      : strand(strand), descriptor(strand, fd), raw_fd(fd), on_expiry(std::move(on_expiry)) {}

  // Runs on the strand.
  void wait() {
    descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this()](const boost::system::error_code& ec) {
                            if (ec) return;  // closed
                            std::uint64_t expirations = 0;
                            // Consumes the expiry; EAGAIN after a re-arm is harmless.
                            [[maybe_unused]] const auto n = ::read(self->raw_fd, &expirations, sizeof expirations);
                            {
                              std::lock_guard lock(self->mu);
                              if (self->closed) return;
                              self->on_expiry();
                            }
                            // Waits again only after the lock is released, so arm() and close()
                            // are not blocked while the next wait is queued.
                            self->wait();
                          });
  }

  Strand strand;
  boost::asio::posix::stream_descriptor descriptor;
  int raw_fd;
  std::mutex mu;
  bool closed = false;
  std::function<void()> on_expiry;
};

class TimerfdTimer final : public HiresTimer {
 public:
  explicit TimerfdTimer(std::shared_ptr<TimerShared> shared) : shared_(std::move(shared)) {}
  ~TimerfdTimer() override { close(); }

  std::expected<void, PlatformError> arm(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    std::lock_guard lock(shared_->mu);
    if (shared_->closed) return std::unexpected(PlatformError{"arm closed timer", {}});
    itimerspec spec{};
    if (deadline) {
      const auto now = std::chrono::steady_clock::now();
      if (*deadline > now) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now).count();
        // Keeps the value non-zero, because an all-zero it_value would disarm instead of arming.
        const std::int64_t remaining = ns < 1 ? 1 : ns;
        // For example, 1,500,000,000 ns splits into 1 s and 500,000,000 ns.
        spec.it_value.tv_sec = static_cast<time_t>(remaining / 1'000'000'000);
        spec.it_value.tv_nsec = static_cast<long>(remaining % 1'000'000'000);
      }
    }
    // An all-zero value disarms.
    if (::timerfd_settime(shared_->raw_fd, 0, &spec, nullptr) != 0) {
      return std::unexpected(PlatformError::from_errno("timerfd_settime"));
    }
    return {};
  }

  void close() override {
    {
      std::lock_guard lock(shared_->mu);
      // A second call, such as the destructor's after an explicit close, returns here.
      if (shared_->closed) return;
      shared_->closed = true;
      itimerspec off{};
      ::timerfd_settime(shared_->raw_fd, 0, &off, nullptr);
    }
    // The descriptor belongs to the strand; it closes the fd there.
    boost::asio::post(shared_->strand, [shared = shared_] {
      boost::system::error_code ignored;
      // Closing cancels the pending async_wait, which then completes with an error and ends the
      // wait chain.
      shared->descriptor.close(ignored);
    });
  }

 private:
  std::shared_ptr<TimerShared> shared_;
};

class TimerfdFactory final : public HiresTimerFactory {
 public:
  explicit TimerfdFactory(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  std::expected<std::unique_ptr<HiresTimer>, PlatformError> create(std::function<void()> on_expiry) override {
    // With TFD_NONBLOCK, a read after readiness that a re-arm has already cleared returns EAGAIN
    // instead of stalling the strand.
    const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) return std::unexpected(PlatformError::from_errno("timerfd_create"));
    // A strand of its own for each timer serialises the wait and the close on that timer's
    // descriptor.
    auto shared = std::make_shared<TimerShared>(boost::asio::make_strand(executor_), fd, std::move(on_expiry));
    boost::asio::post(shared->strand, [shared] { shared->wait(); });
    return std::make_unique<TimerfdTimer>(std::move(shared));
  }

 private:
  boost::asio::any_io_executor executor_;
};

}  // namespace

std::shared_ptr<HiresTimerFactory> timerfd_timer_factory(boost::asio::any_io_executor executor) {
  return std::make_shared<TimerfdFactory>(std::move(executor));
}

}  // namespace tolv::platform
