// Test helper: starts crash reporting from the environment, then crashes: with the
// signal named by its argument, through std::terminate for "terminate", or by endless
// recursion on the main thread ("overflow") or on a run-time thread ("overflow-pool").

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "error_monitoring/error_monitoring.hpp"
#include "rt/runtime.hpp"
#include "rt/signal_stack.hpp"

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
  std::raise(argc > 1 ? std::atoi(argv[1]) : SIGSEGV);
  return 4;
}
