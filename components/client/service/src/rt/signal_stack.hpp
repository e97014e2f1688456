#pragma once

// A stack of its own for the calling thread's signal handlers: a handler installed
// with SA_ONSTACK still runs when the thread has overflowed its own stack (the crash
// record of a stack overflow is written from there). One per thread, made on the
// thread and dropped on it before it ends; rt::start_thread (thread.hpp) gives every
// thread it starts one, and a thread the service did not start makes its own:
//
//   rt::ThreadSignalStack signal_stack;  // first line of main()
//
// A thread that has one already (a sanitizer's) keeps it. Never fails the thread:
// without one the handlers run on the thread's stack, as before.

#include <cstddef>

namespace tolv::rt {

// Room for a crash handler's few calls and the signal frame of the widest registers.
inline constexpr std::size_t kSignalStackBytes = 64 * 1024;

class ThreadSignalStack {
 public:
  ThreadSignalStack();
  ~ThreadSignalStack();
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

  // This object's stack is the thread's signal stack.
  bool installed() const noexcept { return mapping_ != nullptr; }

 private:
  void* mapping_ = nullptr;  // a guard page, then the stack
  std::size_t mapping_bytes_ = 0;
  void* stack_ = nullptr;
};

}  // namespace tolv::rt
