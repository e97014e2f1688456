#include "error_monitoring/symbolize.hpp"

#include <cstdint>

#include <boost/core/demangle.hpp>

// GCC's libbacktrace; its header sits among the compiler's own, which clang does not read.
#include TOLV_BACKTRACE_HEADER

namespace tolv::error_monitoring {
namespace {

// A module without debug information is no error here: its symbol table still names.
void ignore_error(void*, const char*, int) {}

backtrace_state* symbol_state() {
  // One for the process, safe to share between threads; libbacktrace never frees it.
  static backtrace_state* const state = backtrace_create_state(nullptr, 1, &ignore_error, nullptr);
  return state;
}

int take_function(void* data, std::uintptr_t, const char*, int, const char* function) {
  if (function == nullptr) return 0;
  *static_cast<std::string*>(data) = function;
  return 1;  // the innermost (inlined) function is the one the address is in
}

void take_symbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
  if (symbol != nullptr) *static_cast<std::string*>(data) = symbol;
}

}  // namespace

std::string function_name_at(std::uint64_t address) {
  backtrace_state* state = symbol_state();
  if (state == nullptr) return {};
  std::string name;
  const auto pc = static_cast<std::uintptr_t>(address);
  backtrace_pcinfo(state, pc, &take_function, &ignore_error, &name);
  if (name.empty()) backtrace_syminfo(state, pc, &take_symbol, &ignore_error, &name);
  return name.empty() ? name : boost::core::demangle(name.c_str());
}

}  // namespace tolv::error_monitoring
