/*
 * Truncates a name to 15 bytes, so the zero-filled array keeps its terminator, and names the
 * calling thread with it.
 */
#include "rt/thread.hpp"

#include <pthread.h>

#include <algorithm>

namespace tolv::rt {

ThreadName::ThreadName(std::string_view name) noexcept {
  const std::size_t kept = std::min(name.size(), text_.size() - 1);
  std::copy_n(name.data(), kept, text_.data());
}

void ThreadName::apply() const noexcept {
  if (text_[0] != '\0') pthread_setname_np(pthread_self(), text_.data());
}

}  // namespace tolv::rt
