// Test helper: starts crash reporting from the environment, then crashes with the
// signal named by its argument, so that a test can check what the next start sends.

#include <csignal>
#include <cstdlib>
#include <string>

#include "error_monitoring/error_monitoring.hpp"

int main(int argc, char** argv) {
  auto guard = tolv::error_monitoring::init_error_monitoring(false);
  if (!guard) return 3;
  std::raise(argc > 1 ? std::atoi(argv[1]) : SIGSEGV);
  return 4;
}
