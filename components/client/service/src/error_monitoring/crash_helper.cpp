// Test helper: starts crash reporting from the environment, then crashes: with the
// signal named by its argument, or through std::terminate for "terminate".

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "error_monitoring/error_monitoring.hpp"

int main(int argc, char** argv) {
  // The crash is the point: no core file.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  auto guard = tolv::error_monitoring::init_error_monitoring(false);
  if (!guard) return 3;
  if (argc > 1 && std::string(argv[1]) == "terminate") {
    try {
      throw std::logic_error("invariant broken for alice@example.com");
    } catch (...) {
      std::terminate();
    }
  }
  std::raise(argc > 1 ? std::atoi(argv[1]) : SIGSEGV);
  return 4;
}
