#pragma once

// The one way the service starts a thread of its own: it is named, and it has a signal
// stack of its own for its whole life (signal_stack.hpp), so that a stack overflow on
// it still leaves its crash record.
//
//   worker_ = rt::start_thread("tolv-log-writer", [core] { core->run(); });
//   rt::start_thread("gns-wire-stats", collect, shared).detach();
//
// Arguments are moved into the thread, as std::thread does; a thread that cannot be
// made throws std::system_error, as std::thread does.

#include <array>
#include <functional>
#include <string_view>
#include <thread>
#include <utility>

#include "rt/signal_stack.hpp"

namespace tolv::rt {

// A thread's name as Linux keeps it: the first 15 bytes. An empty one leaves the name
// the thread was born with.
class ThreadName {
 public:
  explicit ThreadName(std::string_view name) noexcept;
  // Names the calling thread.
  void apply() const noexcept;

 private:
  std::array<char, 16> text_{};
};

template <class F, class... Args>
[[nodiscard]] std::thread start_thread(std::string_view name, F&& body, Args&&... args) {
  return std::thread([name = ThreadName(name), body = std::forward<F>(body),
                      ... args = std::forward<Args>(args)]() mutable {
    const ThreadSignalStack signal_stack;
    name.apply();
    std::invoke(std::move(body), std::move(args)...);
  });
}

}  // namespace tolv::rt
