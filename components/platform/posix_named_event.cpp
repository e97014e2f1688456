// Linux implementation of NamedEvent on POSIX named semaphores.

#include "platform/named_event.hpp"

#include <cerrno>
#include <fcntl.h>
#include <semaphore.h>
#include <time.h>

#include <fmt/format.h>

#include "util/hex.hpp"

namespace tolv::platform {
namespace {

// glibc stores the semaphore as /dev/shm/sem.<name>; the file name has NAME_MAX bytes.
constexpr std::size_t kMaxSemaphoreNameBytes = 255 - 4;

// The only bytes copied straight into a semaphore name. Because '_' is not among them, every '_'
// in the result starts a two-digit escape, so two different event names never map to the same
// semaphore name.
bool kept_as_is(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '-';
}

// An absolute deadline on the monotonic clock, so changing the wall clock neither shortens nor
// stretches a wait, and a negative timeout gives a deadline already due. Example: now is 5 s +
// 900,000,000 ns and the timeout is 1250 ms, so the sum is 6 s + 1,150,000,000 ns, which carries
// to 7 s + 150,000,000 ns. Both nanosecond terms are below one second, so one carry is always
// enough.
timespec monotonic_deadline(std::chrono::milliseconds timeout) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const auto ms = timeout.count() < 0 ? 0 : timeout.count();
  timespec deadline{};
  deadline.tv_sec = now.tv_sec + static_cast<time_t>(ms / 1000);
  long nsec = now.tv_nsec + static_cast<long>(ms % 1000) * 1'000'000L;
  if (nsec >= 1'000'000'000L) {
    deadline.tv_sec += 1;
    nsec -= 1'000'000'000L;
  }
  deadline.tv_nsec = nsec;
  return deadline;
}

// owner_ is true only for an event made by create, so only that handle removes the name when it is
// destroyed.
class PosixNamedEvent final : public NamedEvent {
 public:
  PosixNamedEvent(std::string name, std::string sem_name, sem_t* sem, bool owner)
      : name_(std::move(name)), sem_name_(std::move(sem_name)), sem_(sem), owner_(owner) {}

  ~PosixNamedEvent() override {
    ::sem_close(sem_);
    if (owner_) ::sem_unlink(sem_name_.c_str());
  }

  const std::string& name() const override { return name_; }

  std::expected<void, PlatformError> set() override {
    // An event that is already set stays set once. Two setters racing past the check
    // both post, which releases one extra wait; draining after a wait instead could
    // swallow a set made just after it, and a lost set is the worse fault.
    int value = 0;
    if (::sem_getvalue(sem_, &value) != 0) return fail("set");
    if (value > 0) return {};
    if (::sem_post(sem_) != 0) return fail("set");
    return {};
  }

  // A successful sem_clockwait takes the one post, so a wait that sees the event set also clears
  // it again.
  std::expected<WaitResult, PlatformError> wait_for(std::chrono::milliseconds timeout) override {
    const timespec deadline = monotonic_deadline(timeout);
    while (::sem_clockwait(sem_, CLOCK_MONOTONIC, &deadline) != 0) {
      // A signal retries against the same absolute deadline, so interruptions never lengthen the
      // total wait.
      if (errno == EINTR) continue;
      if (errno == ETIMEDOUT) return WaitResult::kTimedOut;
      return std::unexpected(fail_error("wait on"));
    }
    return WaitResult::kSignalled;
  }

 private:
  PlatformError fail_error(std::string_view what) const {
    return PlatformError::from_errno(fmt::format("{} named event \"{}\"", what, name_));
  }
  std::unexpected<PlatformError> fail(std::string_view what) const {
    return std::unexpected(fail_error(what));
  }

  std::string name_;
  std::string sem_name_;
  sem_t* sem_;
  bool owner_;
};

}  // namespace

// Example: "a b" becomes "/a_20b", because the space is 0x20. The leading '/' is not part of the
// stored file name, so the length check leaves it out. A name of 84 spaces escapes to 252 bytes,
// which is over 251 and is refused.
std::expected<std::string, PlatformError> posix_semaphore_name(std::string_view event_name) {
  if (event_name.empty()) {
    return std::unexpected(PlatformError{"named event name is empty", {}});
  }
  std::string out = "/";
  for (unsigned char c : event_name) {
    if (kept_as_is(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += '_';
      util::append_hex_byte(out, c, util::HexCase::kUpper);
    }
  }
  if (out.size() - 1 > kMaxSemaphoreNameBytes) {
    return std::unexpected(PlatformError{
        fmt::format("named event name \"{}\" is too long ({} bytes as a semaphore name, at most {})",
                    event_name, out.size() - 1, kMaxSemaphoreNameBytes),
        {}});
  }
  return out;
}

std::expected<std::unique_ptr<NamedEvent>, PlatformError> NamedEvent::create(std::string_view name) {
  auto sem_name = posix_semaphore_name(name);
  if (!sem_name) return std::unexpected(std::move(sem_name.error()));

  // This removes a semaphore left under this name by a creator that never ran its destructor.
  // ENOENT only means there was none.
  if (::sem_unlink(sem_name->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(PlatformError::from_errno(
        fmt::format("remove leftover named event \"{}\"", name)));
  }
  // O_EXCL: if someone re-created the name in between, that is theirs, not ours to take.
  sem_t* sem = ::sem_open(sem_name->c_str(), O_CREAT | O_EXCL, 0600, 0);
  if (sem == SEM_FAILED) {
    return std::unexpected(PlatformError::from_errno(fmt::format("create named event \"{}\"", name)));
  }
  return std::make_unique<PosixNamedEvent>(std::string(name), std::move(*sem_name), sem, true);
}

// With no O_CREAT this fails unless a creator has made the name. The handle is not the owner, so
// closing it leaves the name in place.
std::expected<std::unique_ptr<NamedEvent>, PlatformError> NamedEvent::open(std::string_view name) {
  auto sem_name = posix_semaphore_name(name);
  if (!sem_name) return std::unexpected(std::move(sem_name.error()));

  sem_t* sem = ::sem_open(sem_name->c_str(), 0);
  if (sem == SEM_FAILED) {
    return std::unexpected(PlatformError::from_errno(fmt::format("open named event \"{}\"", name)));
  }
  return std::make_unique<PosixNamedEvent>(std::string(name), std::move(*sem_name), sem, false);
}

}  // namespace tolv::platform
