#include "rt/signal_stack.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

namespace tolv::rt {

ThreadSignalStack::ThreadSignalStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t bytes = kSignalStackBytes;
#ifdef _SC_SIGSTKSZ
  if (const long wanted = ::sysconf(_SC_SIGSTKSZ); wanted > 0) bytes = std::max(bytes, static_cast<std::size_t>(wanted));
#endif
  bytes = (bytes + page - 1) / page * page;
  void* mapping = ::mmap(nullptr, page + bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return;
  // A handler that overruns its stack stops at the guard page instead of writing
  // over whatever lies below.
  stack_t own{};
  own.ss_sp = static_cast<char*>(mapping) + page;
  own.ss_size = bytes;
  if (::mprotect(mapping, page, PROT_NONE) != 0 || ::sigaltstack(&own, nullptr) != 0) {
    ::munmap(mapping, page + bytes);
    return;
  }
  mapping_ = mapping;
  mapping_bytes_ = page + bytes;
  stack_ = own.ss_sp;
}

ThreadSignalStack::~ThreadSignalStack() {
  if (mapping_ == nullptr) return;
  stack_t current{};
  // Someone may have put another in its place meanwhile; that one stays.
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 && current.ss_sp == stack_) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
  }
  ::munmap(mapping_, mapping_bytes_);
}

}  // namespace tolv::rt
