// Test helper: starts crash reporting from the environment, then crashes: with the
// signal named by its argument, through std::terminate for "terminate", or by endless
// recursion on the main thread ("overflow"), on a run-time thread ("overflow-pool") or
// on a thread started as the service starts its own ("overflow-thread"), or by two such
// threads raising SIGSEGV at the same moment ("two-threads"). Run with
// "send-pending", it is the next start instead: it sends the pending record and ends.
//
// An allocation or a mutex lock on a signal stack (that is, in the crash handler) ends
// it at once with exit code 97 instead of the signal, so a test sees the fault.

#include <dlfcn.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "error_monitoring/error_monitoring.hpp"
#include "rt/runtime.hpp"
#include "rt/signal_stack.hpp"
#include "rt/thread.hpp"

// The sanitizers bring their own allocator; these checks are for the plain build.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOLV_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOLV_SANITIZED 1
#endif

#ifndef TOLV_SANITIZED
namespace {

bool on_signal_stack() {
  stack_t current{};
  return ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_ONSTACK) != 0;
}

void refuse_in_handler(std::string_view what) {
  if (!on_signal_stack()) return;
  const std::string_view prefix = "crash helper: ";
  (void)!::write(STDERR_FILENO, prefix.data(), prefix.size());
  (void)!::write(STDERR_FILENO, what.data(), what.size());
  (void)!::write(STDERR_FILENO, " in the signal handler\n", 23);
  ::_exit(97);
}

using MutexLock = int (*)(pthread_mutex_t*);
// Looked up at the first lock, long before any crash.
std::atomic<MutexLock> real_mutex_lock{nullptr};

}  // namespace

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size) noexcept {
  refuse_in_handler("malloc");
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
  refuse_in_handler("calloc");
  return __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) noexcept {
  refuse_in_handler("realloc");
  return __libc_realloc(block, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  refuse_in_handler("aligned_alloc");
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** block, std::size_t alignment, std::size_t size) noexcept {
  refuse_in_handler("posix_memalign");
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  *block = __libc_memalign(alignment, size);
  return *block != nullptr || size == 0 ? 0 : ENOMEM;
}
void free(void* block) noexcept {
  refuse_in_handler("free");
  __libc_free(block);
}
int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
  refuse_in_handler("pthread_mutex_lock");
  MutexLock real = real_mutex_lock.load(std::memory_order_acquire);
  if (real == nullptr) {
    real = reinterpret_cast<MutexLock>(::dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    real_mutex_lock.store(real, std::memory_order_release);
  }
  return real(mutex);
}
}
#endif

namespace {

// Each frame hands its own to the next, so no call can reuse its caller's frame.
[[gnu::noinline]] char recurse(std::size_t depth, volatile char* caller) {
  volatile char frame[1024];
  frame[0] = caller[0];
  if (depth == 0) return frame[0];
  return static_cast<char>(recurse(depth - 1, frame) + frame[1]);
}

[[noreturn]] void overflow(std::size_t depth) {
  volatile char first[1] = {1};
  recurse(depth, first);
  std::_Exit(4);
}

constexpr int kTogether = 2;
std::atomic<int> arrived{0};

// Each thread spins until all are here, so their signals come within the same instant.
[[gnu::noinline]] void fault_together() {
  arrived.fetch_add(1);
  while (arrived.load() < kTogether) {
  }
  std::raise(SIGSEGV);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  // As the service's main thread does.
  const tolv::rt::ThreadSignalStack signal_stack;
  // The crash is the point: no core file, and a stack that ends within 8 MiB.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  rlimit stack{};
  if (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur > (8u << 20)) {
    stack.rlim_cur = 8u << 20;
    ::setrlimit(RLIMIT_STACK, &stack);
  }
  auto guard = tolv::error_monitoring::init_error_monitoring(false);
  if (!guard) return 3;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "send-pending") {
    tolv::error_monitoring::send_pending_crash_report();
    guard.reset();
    return 0;
  }
  // Never reached: the stack ends first.
  const std::size_t depth = std::numeric_limits<std::size_t>::max() - static_cast<std::size_t>(argc);
  if (mode == "terminate") {
    try {
      throw std::logic_error("invariant broken for alice@example.com");
    } catch (...) {
      std::terminate();
    }
  }
  if (mode == "overflow") overflow(depth);
  if (mode == "overflow-pool") {
    tolv::rt::Runtime pool(1, "tolv-overflow");
    pool.start();
    boost::asio::post(pool.context(), [depth] { overflow(depth); });
    for (;;) ::pause();
  }
  if (mode == "two-threads") {
    for (int i = 0; i < kTogether; ++i) tolv::rt::start_thread("tolv-fault", [] { fault_together(); }).detach();
    for (;;) ::pause();
  }
  if (mode == "overflow-thread") {
    tolv::rt::start_thread("tolv-overflow", [depth] { overflow(depth); }).detach();
    for (;;) ::pause();
  }
  std::raise(argc > 1 ? std::atoi(argv[1]) : SIGSEGV);
  return 4;
}
